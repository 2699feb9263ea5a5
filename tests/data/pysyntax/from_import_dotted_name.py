import os
from sys import getrefcount.x as grc
