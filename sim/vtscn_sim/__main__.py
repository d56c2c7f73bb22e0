import sys

from vtscn_sim import main

sys.exit(main(sys.argv[1:]))
