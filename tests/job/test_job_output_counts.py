"""Rows of written files counted in the driver
(``jobs.partitioned_read.output.rows_per_partition``) on files of another
writer than Spark: Avro, which this Spark writes only with its avro
package, from its block headers."""

from __future__ import annotations

import fastavro
import pytest

from jobs.partitioned_read.output import rows_per_partition

SCHEMA = {"type": "record", "name": "row", "fields": [{"name": "id", "type": "long"},
                                                       {"name": "note", "type": ["null", "string"]}]}


@pytest.mark.parametrize("codec", ["null", "deflate"])
def test_avro_rows_are_the_sum_of_every_blocks_count(tmp_path, codec):
    records = [{"id": i, "note": None if i % 3 else "line\n" * (i % 5)} for i in range(2_500)]
    written = tmp_path / "data"
    written.mkdir()
    for part, rows in ((0, records[:1_000]), (2, records[1_000:])):
        with open(written / f"part-{part:05d}-x.c000.avro", "wb") as f:
            # A small sync interval: many blocks per file.
            fastavro.writer(f, SCHEMA, rows, codec=codec, sync_interval=500)
    (written / "_SUCCESS").touch()
    with open(written / "part-00002-x.c000.avro", "rb") as f:
        assert len(list(fastavro.block_reader(f))) > 10
    assert rows_per_partition(str(written), "avro", 3) == [1_000, 0, 1_500]
