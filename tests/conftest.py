import os
import sys

# Tests import the modules from the python/ package trees, where the build
# places the compiled extensions beside the host stand-ins.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
