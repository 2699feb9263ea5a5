for i in x:
# one
# two