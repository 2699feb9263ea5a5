with open('f') as f:
