def f(x: int: str):
    pass
