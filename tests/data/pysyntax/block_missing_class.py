class C:
# nothing
x = 1
