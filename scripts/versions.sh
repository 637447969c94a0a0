# The pyspark versions the project is tested on, for the scripts that
# install it (source this file).  The suite runs on the current one; a
# short smoke read runs on the older line, which many clusters still run.
PYSPARK_CURRENT="pyspark>=4.0,<5"
PYSPARK_PREVIOUS="pyspark>=3.5,<3.6"
