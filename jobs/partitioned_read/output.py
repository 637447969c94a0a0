"""The job's output: what was read, written to a staging directory beside
the target and moved into place only when the write and its checks succeed.

Spark writes one file per partition (``part-NNNNN-...``, NNNNN the
partition); an empty partition writes none.  The rows of each file are
counted in the driver from the written files themselves (never from a
second read of the database, nor through Spark): Parquet and ORC from
their footers, CSV record by record (pyarrow), JSON by its lines, Avro from
its block headers (fastavro).  The move into place is one rename on the
target's filesystem:

- ``error`` (the default): the target must not exist (the rename refuses to
  replace anything);
- ``overwrite``: the new directory and the old one trade places in one
  atomic exchange, then the old one is deleted, so a reader sees the old
  output or the new one, and a failed run leaves the old one as it was;
- ``append``: each new file is linked into the existing directory under its
  own (unique) name; a reader may see some of them before the last one is in.
- ``incremental``: one new batch directory per run, moved in by one rename
  (``jobs/partitioned_read/incremental.py``).

The job replaces or adds to only what it wrote itself: each output carries
its record (``_vyn_output.json``), written last before the move, and an
existing target without it (or an incremental state) is refused, as are
places whose files are never the job's (the root, the working and home
directories and what holds them, the job's source tree).  A staging
directory carries a record too, and its run holds its flock: the next run
on the target removes the staging of runs that were killed, and no other.
"""

from __future__ import annotations

import ctypes
import datetime
import errno
import fcntl
import importlib.util
import json
import os
import re
import secrets
import shutil
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Iterator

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

# The record every output of the job carries, written last, before the
# commit: what overwrite and append require of an existing PATH.
OUTPUT_RECORD = "_vyn_output.json"
# The record of a staging directory: what lets a later run remove it once
# its run is gone (it then holds no flock).
STAGING_RECORD = "_vyn_staging.json"
RECORD_VERSION = 1
JOB = "jobs.partitioned_read"
STAGING_TAG = ".vyn-staging-"

_PART = re.compile(r"part-(\d+)-")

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


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def _write_record(path: str, fields: dict[str, Any]) -> None:
    # Not synced: a record lost in a crash only makes the job refuse PATH.
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"job": JOB, "version": RECORD_VERSION, **fields}, f, indent=1, sort_keys=True)
        f.write("\n")


def _read_record(path: str) -> dict[str, Any] | None:
    """The job's record at ``path``, or None where there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if isinstance(record, dict) and record.get("job") == JOB and record.get("version") == RECORD_VERSION:
        return record
    return None


def write_record(directory: str, fmt: str) -> None:
    """Mark ``directory`` as an output of the job, of format ``fmt``."""
    _write_record(os.path.join(directory, OUTPUT_RECORD), {"format": fmt, "written_at": _utc_now()})


def locked_directory(path: str) -> int | None:
    """A descriptor of the directory ``path`` holding its exclusive flock, or
    None when another process holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def make_staging(path: str, tag: str) -> tuple[str, int]:
    """A fresh staging directory beside the output ``path`` (on its
    filesystem), ``.NAME<tag>XXXX``, and the descriptor that holds its flock
    while the run lives.  Its record is written once the flock is held."""
    parent, name = os.path.split(path)
    directory = os.path.join(parent, f".{name}{tag}{secrets.token_hex(4)}")
    os.mkdir(directory, 0o755)
    fd = locked_directory(directory)
    assert fd is not None  # just made, by this process
    _write_record(os.path.join(directory, STAGING_RECORD), {"staging_for": name, "pid": os.getpid(),
                                                            "started_at": _utc_now()})
    return directory, fd


def remove_dead_staging(path: str, tag: str) -> None:
    """Remove the staging directories of ``path`` whose runs are gone: those
    carrying the job's record for ``path`` whose flock is free.  Anything
    else beside ``path`` is left alone."""
    parent, name = os.path.split(path)
    for entry in os.listdir(parent):
        stale = os.path.join(parent, entry)
        if not entry.startswith(f".{name}{tag}") or os.path.islink(stale) or not os.path.isdir(stale):
            continue
        record = _read_record(os.path.join(stale, STAGING_RECORD))
        if record is None or record.get("staging_for") != name:
            continue
        fd = locked_directory(stale)
        if fd is None:  # its run is alive
            continue
        try:
            shutil.rmtree(stale, ignore_errors=True)
        finally:
            os.close(fd)


def data_files(directory: str) -> list[str]:
    """The data files of a Spark output directory (no markers, no checksums)."""
    return sorted(f for f in os.listdir(directory) if not f.startswith((".", "_")))


def is_output(directory: str) -> bool:
    """Whether ``directory`` is an output the job committed: it carries the
    job's record, or the state file of incremental runs."""
    if _read_record(os.path.join(directory, OUTPUT_RECORD)) is not None:
        return True
    from jobs.partitioned_read.incremental import read_state  # it builds on this module

    try:
        read_state(directory)
    except UsageError:
        return False
    return True


def _source_tree() -> str:
    """The tree holding the job's package (``jobs/``)."""
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def _protected(target: str) -> str:
    """What the resolved path ``target`` is, when it is a place whose files
    are not the job's: the filesystem root, the working directory, the home
    directory, what holds one of them, or the job's source tree; else ""."""
    if target == os.path.dirname(target):
        return "is the filesystem root"
    try:
        cwd = os.path.realpath(os.getcwd())
    except OSError:  # the working directory is gone
        cwd = ""
    tree = _source_tree()
    places = [("the working directory", cwd), ("the home directory", os.path.realpath(os.path.expanduser("~"))),
              ("the job's source tree", tree)]
    for what, place in places:
        if target == place:
            return f"is {what} {place}"
    for what, place in places:
        if place and os.path.commonpath([target, place]) == target:
            return f"holds {what} {place}"
    if os.path.commonpath([target, tree]) == tree:
        return f"is inside the job's source tree {tree}"
    return ""


def _check_writable(path: str, directory: str) -> None:
    """Refuse a ``directory`` the job would write into but cannot."""
    if os.access(directory, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids):
        return
    try:
        read_only = bool(os.statvfs(directory).f_flag & os.ST_RDONLY)
    except OSError:
        read_only = False
    why = "a read-only filesystem" if read_only else "permission denied"
    raise UsageError(f"--output {path}: the directory {directory} cannot be written ({why}); name a place the "
                     "job can write")


@dataclass(frozen=True)
class OutputTarget:
    path: str    # absolute
    format: str
    mode: str

    @classmethod
    def checked(cls, path: str, fmt: str, mode: str) -> OutputTarget:
        """The target, refused before anything starts if it cannot be written,
        or if writing it could replace or add to anything but the job's own
        earlier output."""
        if not path:
            raise UsageError("--output is an empty path (an unset variable?): it would be the working directory; "
                             "name a new directory for the output")
        if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", path):
            raise UsageError(f"--output {path}: a local directory path is needed (the output is moved into "
                             "place with a rename on its filesystem)")
        absolute = os.path.abspath(path)
        where = _protected(os.path.realpath(absolute))
        if where:
            raise UsageError(f"--output {path} {where}; name a new directory for the output")
        parent = os.path.dirname(absolute)
        if not os.path.isdir(parent):
            raise UsageError(f"--output {path}: the directory {parent} does not exist")
        _check_writable(path, parent)
        if os.path.lexists(absolute) and mode != "incremental":
            if mode == "append" and os.path.lexists(os.path.join(absolute, INCREMENTAL_STATE)):
                raise UsageError(f"--output {path} is the output of incremental runs ({INCREMENTAL_STATE}); "
                                 "add to it with --incremental COLUMN")
            if not os.path.isdir(absolute) or os.path.islink(absolute):
                raise UsageError(f"--output {path} exists and is not a directory; it is left alone")
            if not is_output(absolute):
                raise UsageError(f"--output {path} exists and is not an output of this job (it has no "
                                 f"{OUTPUT_RECORD} of the job): it is left alone; name a new directory, or remove "
                                 "it yourself")
            if mode == "error":
                raise UsageError(f"--output {path} exists: pass --mode overwrite to replace it, or --mode append "
                                 "to add to it")
            if mode == "append":
                other = [f for f in data_files(absolute) if not f.endswith(SUFFIXES[fmt])]
                if other:
                    raise UsageError(f"--output {path} holds files of another format ({other[0]}); "
                                     f"--mode append adds {fmt} files to {fmt} output only")
        if os.path.isdir(absolute) and mode in ("append", "incremental"):
            _check_writable(path, absolute)  # the new files go into it
        return cls(absolute, fmt, mode)

    @contextmanager
    def staging(self) -> Iterator[str]:
        """This run's staging directory beside the target, removed at the
        end; Spark writes into ``<staging>/data``.  The staging of runs that
        are gone goes first."""
        remove_dead_staging(self.path, STAGING_TAG)
        directory, fd = make_staging(self.path, STAGING_TAG)
        try:
            yield directory
        finally:
            shutil.rmtree(directory, ignore_errors=True)
            os.close(fd)

    def commit(self, written: str) -> None:
        """Mark the written directory as the job's, then move it into place,
        per ``mode``."""
        write_record(written, self.format)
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
        if not is_output(self.path):  # replaced since the check
            raise JobError(f"{self.path} is no longer an output of this job; the output is not moved there")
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
    library = _COUNTED_WITH.get(fmt)
    if library is not None and importlib.util.find_spec(library) is None:
        raise JobError(f"--format {fmt}: the job counts the rows written with {library}, which is not installed: "
                       f"pip install {library}")
    if fmt != "csv":
        return
    for field in schema.fields:
        kind = field.dataType.simpleString()
        if kind.startswith(_NOT_IN_CSV):
            raise UsageError(f"--format csv cannot hold the column {field.name} of {table} ({kind}): CSV has no "
                             "form for binary, array, map or struct values; use --format parquet or orc")
    # Such a row would be an empty line, which Spark's CSV writer leaves out
    # and readers skip.
    # Spark's JDBC schema makes every column nullable, so the table is asked.
    if len(schema.fields) == 1 and has_null(schema.fields[0].name):
        raise UsageError(f"--format csv cannot hold {table}: its one column {schema.fields[0].name} holds NULLs, "
                         "and a NULL row of a one-column CSV file is a blank line, which CSV writers and readers "
                         "leave out; use --format parquet or orc")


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


def _avro_rows(path: str) -> int:
    """The object counts of an Avro container's block headers (fastavro's
    block reader: no record is decoded)."""
    import fastavro

    with open(path, "rb") as f:
        try:
            return sum(block.num_records for block in fastavro.block_reader(f))
        except ValueError as e:  # not an Avro container, or a broken one
            raise JobError(f"{path} is not an Avro container file that can be counted ({e})") from e


_ROWS = {"parquet": _parquet_rows, "orc": _orc_rows, "csv": _csv_rows, "json": _json_rows, "avro": _avro_rows}
# The library each format's count needs, where it needs one.
_COUNTED_WITH = {"parquet": "pyarrow", "orc": "pyarrow", "csv": "pyarrow", "avro": "fastavro"}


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
