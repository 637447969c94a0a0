import sys

from jobs.partitioned_read.cli import main

sys.exit(main())
