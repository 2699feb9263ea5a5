def f():
    return 1
# c
        z = 3
