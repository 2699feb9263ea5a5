def f():
    for a in b:
    c = 1
