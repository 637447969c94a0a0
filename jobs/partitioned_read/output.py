"""The job's output: what was read, written to a staging directory beside
the target and moved into place only when the write and its checks succeed.

Spark writes one file per partition (``part-NNNNN-...``, NNNNN the
partition); an empty partition writes none.  The rows of each file are
counted in the driver from the written files themselves (never from a
second read of the database, nor through Spark): Parquet and ORC from
their footers, CSV record by record (pyarrow), JSON by its lines, Avro from
its block headers.  The move into place is one rename on the target's filesystem:

- ``error`` (the default): the target must not exist (the rename refuses to
  replace anything);
- ``overwrite``: the new directory and the old one trade places in one
  atomic exchange, then the old one is deleted, so a reader sees the old
  output or the new one, and a failed run leaves the old one as it was;
- ``append``: each new file is linked into the existing directory under its
  own (unique) name; a reader may see some of them before the last one is in.
- ``incremental``: one new batch directory per run, moved in by one rename
  (``jobs/partitioned_read/incremental.py``).
"""

from __future__ import annotations

import ctypes
import errno
import importlib.util
import os
import re
import secrets
import shutil
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable

from jobs.partitioned_read.errors import JobError, UsageError

# The suffix Spark gives each format's data files (after the codec, if any).
SUFFIXES = {"parquet": ".parquet", "orc": ".orc", "json": ".json", "csv": ".csv", "avro": ".avro"}
# Timestamps to the microsecond (Spark's text formats keep milliseconds by
# default), with the offset where there is one.
_MICROSECONDS = {"timestampFormat": "yyyy-MM-dd'T'HH:mm:ss.SSSSSSXXX",
                 "timestampNTZFormat": "yyyy-MM-dd'T'HH:mm:ss.SSSSSS"}
# CSV as PostgreSQL's COPY ... CSV writes it: a header, RFC 4180 quoting (a
# quote inside a value doubled, never backslash-escaped), values kept with
# their edge whitespace, a NULL an empty field, an empty string "".
WRITE_OPTIONS = {
    "csv": {"header": "true", "escape": '"', "ignoreLeadingWhiteSpace": "false",
            "ignoreTrailingWhiteSpace": "false", **_MICROSECONDS},
    "json": _MICROSECONDS,
}
# What Spark needs to read those files back as they were written: CSV
# records across lines, and a NULL told from "" (Spark takes a field equal
# to nullValue for a NULL: an empty field reads as nullValue, "" as "", so
# nullValue is a string no text column of PostgreSQL can hold).
READ_OPTIONS = {
    "csv": {**WRITE_OPTIONS["csv"], "multiLine": "true", "nullValue": "\u0000"},
    "json": _MICROSECONDS,
}
# Spark types CSV has no form for.
_NOT_IN_CSV = ("binary", "array", "map", "struct")

# The state file of an --incremental output (jobs/partitioned_read/incremental.py).
INCREMENTAL_STATE = "_vyn_incremental.json"

_PART = re.compile(r"part-(\d+)-")
_STAGING = ".vyn-staging-"

# renameat2(2) flags.
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _renameat2(src: str, dst: str, flags: int) -> None:
    """rename(2) with ``flags``; OSError(ENOSYS) where the C library or the
    filesystem lacks it."""
    try:
        fn = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        raise OSError(errno.ENOSYS, "renameat2 not available") from None
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), dst)


def rename_no_replace(src: str, dst: str) -> None:
    """Rename ``src`` to ``dst``; FileExistsError when ``dst`` exists.  Where
    the kernel cannot refuse in the rename itself, a check comes first."""
    try:
        _renameat2(src, dst, _RENAME_NOREPLACE)
    except OSError as e:
        if e.errno == errno.EEXIST:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst) from e
        if e.errno not in (errno.ENOSYS, errno.EINVAL):
            raise
        if os.path.lexists(dst):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst) from e
        os.rename(src, dst)


def data_files(directory: str) -> list[str]:
    """The data files of a Spark output directory (no markers, no checksums)."""
    return sorted(f for f in os.listdir(directory) if not f.startswith((".", "_")))


@dataclass(frozen=True)
class OutputTarget:
    path: str    # absolute
    format: str
    mode: str

    @classmethod
    def checked(cls, path: str, fmt: str, mode: str) -> OutputTarget:
        """The target, refused before anything starts if it cannot be written."""
        if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", path):
            raise UsageError(f"--output {path}: a local directory path is needed (the output is moved into "
                             "place with a rename on its filesystem)")
        absolute = os.path.abspath(path)
        parent = os.path.dirname(absolute)
        if not os.path.isdir(parent):
            raise UsageError(f"--output {path}: the directory {parent} does not exist")
        if os.path.lexists(absolute) and mode != "incremental":
            if mode == "append" and os.path.lexists(os.path.join(absolute, INCREMENTAL_STATE)):
                raise UsageError(f"--output {path} is the output of incremental runs ({INCREMENTAL_STATE}); "
                                 "add to it with --incremental COLUMN")
            if mode == "error":
                raise UsageError(f"--output {path} exists: pass --mode overwrite to replace it, or --mode append "
                                 "to add to it")
            if not os.path.isdir(absolute) or os.path.islink(absolute):
                raise UsageError(f"--output {path} exists and is not a directory; it is left alone")
            if mode == "append":
                other = [f for f in data_files(absolute) if not f.endswith(SUFFIXES[fmt])]
                if other:
                    raise UsageError(f"--output {path} holds files of another format ({other[0]}); "
                                     f"--mode append adds {fmt} files to {fmt} output only")
        return cls(absolute, fmt, mode)

    def staging(self) -> str:
        """A fresh staging directory beside the target (same filesystem);
        Spark writes into ``<staging>/data``."""
        parent, name = os.path.split(self.path)
        directory = os.path.join(parent, f".{name}{_STAGING}{secrets.token_hex(4)}")
        os.mkdir(directory, 0o755)
        return directory

    def commit(self, written: str) -> None:
        """Move the written directory into place, per ``mode``."""
        if self.mode == "append" and os.path.isdir(self.path):
            self._append(written)
        elif self.mode == "overwrite" and os.path.lexists(self.path):
            self._exchange(written)
        else:
            try:
                rename_no_replace(written, self.path)
            except FileExistsError as e:
                raise JobError(f"{self.path} appeared while the job ran; the output is not moved there") from e

    def _exchange(self, written: str) -> None:
        try:
            _renameat2(written, self.path, _RENAME_EXCHANGE)
        except OSError as e:
            if e.errno not in (errno.ENOSYS, errno.EINVAL):
                raise
            # No atomic exchange here: the old output steps aside first, and
            # comes back if the new one cannot take its place.
            aside = written + "-old"
            os.rename(self.path, aside)
            try:
                os.rename(written, self.path)
            except BaseException:
                os.rename(aside, self.path)
                raise
            written = aside
        shutil.rmtree(written, ignore_errors=True)  # now the old output

    def _append(self, written: str) -> None:
        names = os.listdir(written)
        # The data files first, each linked under its own name (link refuses
        # to replace one), then Spark's markers.
        for name in sorted(names, key=lambda n: n.startswith(("_", "._"))):
            source, target = os.path.join(written, name), os.path.join(self.path, name)
            if name.startswith(("_", "._")):
                os.replace(source, target)
            else:
                os.link(source, target)


def check_format(fmt: str, schema: Any, table: str, has_null: Callable[[str], bool]) -> None:
    """Refuse, before anything is written, a table whose rows ``fmt`` cannot
    hold as they are (``schema``: the read's Spark schema; ``has_null``:
    whether a column of the table holds a NULL)."""
    if fmt in _WITH_PYARROW and importlib.util.find_spec("pyarrow") is None:
        raise JobError(f"--format {fmt}: the job counts the rows written with pyarrow, which is not installed: "
                       "pip install pyarrow")
    if fmt != "csv":
        return
    for field in schema.fields:
        kind = field.dataType.simpleString()
        if kind.startswith(_NOT_IN_CSV):
            raise UsageError(f"--format csv cannot hold the column {field.name} of {table} ({kind}): CSV has no "
                             "form for binary, array, map or struct values; use --format parquet, orc or json")
    # Such a row would be an empty line, which Spark's CSV writer leaves out.
    # Spark's JDBC schema makes every column nullable, so the table is asked.
    if len(schema.fields) == 1 and has_null(schema.fields[0].name):
        raise UsageError(f"--format csv cannot hold {table}: its one column {schema.fields[0].name} holds NULLs, "
                         "and a NULL row of a one-column CSV file is a blank line, which Spark's CSV writer "
                         "leaves out; use --format parquet, orc or json")


def write(df: Any, target: OutputTarget, staging: str) -> str:
    """Write ``df`` into ``staging``; returns the directory written."""
    written = os.path.join(staging, "data")
    writer = df.write.format(target.format).mode("errorifexists")
    for key, value in WRITE_OPTIONS.get(target.format, {}).items():
        writer = writer.option(key, value)
    writer.save(written)
    return written


def _parquet_rows(path: str) -> int:
    import pyarrow.parquet  # type: ignore[import-untyped]  # no type information shipped

    return int(pyarrow.parquet.ParquetFile(path).metadata.num_rows)


def _orc_rows(path: str) -> int:
    import pyarrow.orc  # type: ignore[import-untyped]

    return int(pyarrow.orc.ORCFile(path).nrows)


def _csv_rows(path: str) -> int:
    """Records less the header (each file Spark writes has one), parsed by
    pyarrow's CSV reader, which keeps a quoted line break inside its record
    (only the first field is converted, as text)."""
    import pyarrow
    import pyarrow.csv as pa_csv  # type: ignore[import-untyped]

    if os.path.getsize(path) == 0:
        return 0
    reader = pa_csv.open_csv(path, read_options=pa_csv.ReadOptions(autogenerate_column_names=True),
                             parse_options=pa_csv.ParseOptions(newlines_in_values=True),
                             convert_options=pa_csv.ConvertOptions(include_columns=["f0"],
                                                                   column_types={"f0": pyarrow.string()}))
    return max(sum(batch.num_rows for batch in reader) - 1, 0)


def _json_rows(path: str) -> int:
    """Lines: a JSON writer escapes every line break inside a value, and
    writes a row of NULLs as ``{}``."""
    lines, last = 0, b"\n"
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            lines += chunk.count(b"\n")
            last = chunk[-1:]
    return lines + (last != b"\n")


def _varint(f: BinaryIO) -> int:
    """An Avro long: a zig-zag varint."""
    shift = value = 0
    while True:
        byte = f.read(1)
        if not byte:
            raise EOFError("truncated Avro file")
        value |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            return (value >> 1) ^ -(value & 1)


def _avro_rows(path: str) -> int:
    """The object counts of an Avro container's block headers; the blocks
    themselves are skipped, not decoded."""
    with open(path, "rb") as f:
        if f.read(4) != b"Obj\x01":
            raise JobError(f"{path} is not an Avro container file")
        while (entries := _varint(f)) != 0:  # the metadata map, in blocks
            if entries < 0:
                _varint(f)  # the block's size in bytes
            for _ in range(abs(entries) * 2):  # each key and value
                f.seek(_varint(f), os.SEEK_CUR)
        sync = f.read(16)
        rows = 0
        while f.read(1):
            f.seek(-1, os.SEEK_CUR)
            rows += _varint(f)
            f.seek(_varint(f), os.SEEK_CUR)
            if f.read(16) != sync:
                raise JobError(f"{path}: an Avro block does not end with the file's sync marker")
        return rows


_ROWS = {"parquet": _parquet_rows, "orc": _orc_rows, "csv": _csv_rows, "json": _json_rows, "avro": _avro_rows}
_WITH_PYARROW = ("parquet", "orc", "csv")


def rows_per_partition(written: str, fmt: str, partitions: int) -> list[int]:
    """Rows in each partition's file, counted in the driver from the files
    written, side by side.  Partitions without a file wrote no rows."""
    counts = [0] * partitions
    files = data_files(written)
    indexes = []
    for name in files:
        m = _PART.match(name)
        index = int(m.group(1)) if m else -1
        if not 0 <= index < partitions:
            raise JobError(f"the output holds a file the read did not write: {name}")
        indexes.append(index)
    with ThreadPoolExecutor(max_workers=max(1, min(len(files), os.cpu_count() or 1))) as pool:
        for index, rows in zip(indexes, pool.map(_ROWS[fmt], (os.path.join(written, n) for n in files))):
            counts[index] += rows
    return counts
