import sys
print >>sys.stderr, 'x', 'y'
print 'z'
