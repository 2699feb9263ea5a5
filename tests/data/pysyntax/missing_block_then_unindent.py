def f():
    if a:
  b = 1
