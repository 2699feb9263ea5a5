def func(x):
    b = x + 1    return b + 2
