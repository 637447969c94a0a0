"""The local engine (``--engine local``): the plan's partitions read on
this machine without a JVM, each straight into Arrow record batches and
written as its own file while it streams.

- PostgreSQL through the ADBC PostgreSQL driver, which reads a query's
  rows by binary COPY and hands them over batch by batch; each session
  first runs the plan's ``session_statement`` (it joins the job's exported
  snapshot).  The connection is a libpq keyword string, so no URL carries
  the password.
- MySQL/MariaDB through ConnectorX (the binary protocol), one query per
  partition, each read whole before it is written; with ``--consistency
  lock`` the job's own session holds ``LOCK TABLES ... READ``, which other
  sessions may read under.

A worker thread per core takes the partitions one after another (on
PostgreSQL on one session of its own, opened and joined to the snapshot
once); the drivers and pyarrow's writers let go of the GIL while they
work.  Memory is held by the partitions in flight (PostgreSQL: their
batches), never by the table.  A stop (a failed partition, a stop signal)
cancels the statements still running, each on a session the read opened
itself.  Each partition's file is named as Spark names its part files
(``part-NNNNN-<run>-c000...``), so the job's count check and commit treat
both engines' output alike.  A "stride" plan's partitions are Spark's own
(``strides.py``).
"""

from __future__ import annotations

import importlib.util
import os
import queue
import re
import threading
import uuid
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from contextlib import ExitStack, closing, contextmanager
from typing import Any, Callable, Generator, Iterator
from urllib.parse import quote

from jobs.partitioned_read.demo_table import quoted
from jobs.partitioned_read.errors import JobError, UsageError
from jobs.partitioned_read.output import OutputTarget
from jobs.partitioned_read.strides import stride_conditions

FORMATS = ("parquet", "orc", "csv")
# Rows a batch written holds at most (ConnectorX).
BATCH_ROWS = 65_536
# The ADBC driver's batches (each a Parquet row group): a quarter of its
# default, measured at 10M rows in 15 workers: about half the memory (520
# against 990 MiB), no slower.
PG_BATCH_BYTES = 4 << 20
# The driver each server's reads need: (module, pip package).
DRIVERS = {"postgres": ("adbc_driver_postgresql", "adbc-driver-postgresql"), "mysql": ("connectorx", "connectorx")}
# What a part file's name ends with, per format (Spark's codecs).
_ENDINGS = {"parquet": "c000.snappy.parquet", "orc": "c000.snappy.orc", "csv": "c000.csv"}
# PostgreSQL's operators, qualified as every condition of the job's is.
_PG_LT, _PG_GE = "OPERATOR(pg_catalog.<)", "OPERATOR(pg_catalog.>=)"
# A column's dictionary in the Parquet files stops growing here (pyarrow's
# default: 1 MB) and the column goes on plainly encoded.  Each batch is a
# row group, so at the default a column of distinct values was encoded
# twice, dictionary and fallback: a third of the read's CPU time went to
# the writes (2M demo rows: 0.36 s of CPU against 0.18 s, and 47 against
# 37 MiB of files); a column of few values keeps its dictionary.
_DICTIONARY_BYTES = 64 << 10
# Seconds between the cancels of a stopped read's statements: a cancel
# that reaches a session between two statements is lost, so it is sent
# until every worker has ended.
_CANCEL_EVERY = 0.5


def check_options(fmt: str | None, master: str, jdbc: dict[str, str | None] | None = None) -> None:
    """Usage errors of ``--engine local``, before anything starts
    (``jdbc``: the command line's JDBC flags, by name, that Spark alone
    uses; a profile's are for its Spark runs and left alone)."""
    for flag, value in (jdbc or {}).items():
        if value is not None:
            raise UsageError(f"{flag} names Spark's JDBC driver; --engine local reads with drivers of its own "
                             f"(ADBC for PostgreSQL, ConnectorX for MySQL/MariaDB): leave {flag} out, or use "
                             "--engine spark")
    if not master.startswith("local"):
        raise UsageError(f"--engine local reads on this machine; --master {master} is for the Spark engine: "
                         "leave --master out, or use --engine spark")
    if fmt is not None and fmt not in FORMATS:
        raise UsageError(f"--engine local writes {', '.join(FORMATS)}; --format {fmt} needs --engine spark")


def check_installed(kind: str) -> None:
    """The driver and pyarrow the reads of a server of ``kind`` need."""
    for module, package in (DRIVERS[kind], ("pyarrow", "pyarrow")):
        if importlib.util.find_spec(module) is None:
            raise JobError(f"--engine local reads {'PostgreSQL' if kind == 'postgres' else 'MySQL/MariaDB'} "
                           f"with {package}, which is not installed: pip install {package} (or use --engine spark)")


def conditions(plan: Any, predicates: list[str] | None, kind: str) -> list[str | None]:
    """Each partition's condition (None: the whole table): the window's or
    the plan's own, or Spark's for a stride."""
    if predicates is not None:
        return list(predicates)
    if plan.method == "predicates":
        return list(plan.predicates)
    if plan.method == "stride":
        ops = (_PG_LT, _PG_GE) if kind == "postgres" else ("<", ">=")
        return stride_conditions(quoted(kind, plan.column), plan.lower_bound, plan.upper_bound, plan.num_partitions,
                                 *ops)
    return [None]


def query(table: str, condition: str | None, columns: str = "*") -> str:
    return f"SELECT {columns} FROM {table}" + ("" if condition is None else f" WHERE {condition}")


def _pg_conninfo(values: dict[str, Any]) -> str:
    """A libpq keyword string of the credentials (values quoted as libpq
    reads them)."""
    keys = {"host": "host", "port": "port", "database": "dbname", "user": "user", "password": "password",
            "sslmode": "sslmode"}

    def value(v: Any) -> str:
        return "'" + str(v).replace("\\", "\\\\").replace("'", "\\'") + "'"

    return " ".join(f"{keys[k]}={value(v)}" for k, v in values.items() if k in keys and v not in (None, ""))


def _mysql_url(values: dict[str, Any]) -> str:
    user, password = quote(str(values.get("user", "")), safe=""), quote(str(values.get("password") or ""), safe="")
    auth = f"{user}:{password}" if password else user
    return (f"mysql://{auth}@{values.get('host', 'localhost')}:{values.get('port', 3306)}/"
            f"{quote(str(values.get('database', '')), safe='')}")


class LocalReadError(Exception):
    """A driver's failure in its own words, the password taken out."""


def _connectorx() -> Any:
    """ConnectorX, set up for the job before its first read."""
    # It logs each retry of a failing connection on stderr; the job's error
    # line says it once.
    os.environ.setdefault("RUST_LOG", "off")
    # Its MySQL client shares one pool of packet buffers among all sessions
    # of the process, which parallel reads fight over: 15 partitions of 10M
    # demo rows took 4.5 s (47 s of CPU, most spinning on the pool) against
    # 0.8 s with none (4 s).
    os.environ.setdefault("RUST_MYSQL_BUFFER_POOL_CAP", "0")
    import connectorx as cx

    return cx


class _Field:
    """An Arrow field as ``output.check_format`` reads a Spark field."""

    def __init__(self, field: Any) -> None:
        import pyarrow as pa  # type: ignore[import-untyped]  # no type information shipped

        t = field.type
        kind = str(t)
        if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
            kind = "binary"
        elif pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
            kind = f"array<{t.value_type}>"
        elif pa.types.is_map(t):
            kind = f"map<{t.key_type},{t.item_type}>"
        elif pa.types.is_struct(t):
            kind = f"struct<{kind}>"
        self.name, self._kind = field.name, kind
        self.dataType = self

    def simpleString(self) -> str:  # noqa: N802  # Spark's name
        return self._kind


class SchemaView:
    """An Arrow schema with the ``fields`` of a Spark schema."""

    def __init__(self, schema: Any) -> None:
        self.fields = [_Field(f) for f in schema]


def _is_numeric(field: Any) -> bool:
    """A PostgreSQL ``numeric`` column, as the ADBC driver types it."""
    return bool((field.metadata or {}).get(b"POSTGRESQL:type") == b"numeric")


def _is_decimal(field: Any) -> bool:
    """A MySQL-family DECIMAL column, as ConnectorX types it."""
    import pyarrow as pa

    return bool(pa.types.is_decimal(field.type))


def _arrow_types(schema: Any, decimals: dict[str, Any] | None = None) -> Any:
    """The schema the files get: PostgreSQL's ``numeric(p, s)`` (text in
    an extension type) as a decimal of its precision and scale, any other
    extension type as its storage; a MySQL-family DECIMAL read as text as
    ``decimals`` types it."""
    import pyarrow as pa

    fields = []
    for f in schema:
        target = f.type
        if isinstance(f.type, pa.BaseExtensionType):
            target = f.type.storage_type
            typmod = int((f.metadata or {}).get(b"POSTGRESQL:typmod", b"-1") or -1)
            if _is_numeric(f) and typmod >= 4:
                precision, scale = ((typmod - 4) >> 16) & 0xFFFF, (typmod - 4) & 0xFFFF
                target = pa.decimal128(precision, scale) if precision <= 38 else pa.decimal256(precision, scale)
        target = (decimals or {}).get(f.name, target)
        fields.append(pa.field(f.name, target, f.nullable))
    return pa.schema(fields)


def _converter(target: Any) -> Callable[[Any], Any]:
    """Each batch as ``target`` types it (an extension type's storage, a
    numeric read as text cast to its decimal)."""
    import pyarrow as pa

    def convert(batch: Any) -> Any:
        columns = []
        for column, field in zip(batch.columns, target):
            if isinstance(column.type, pa.BaseExtensionType):
                column = column.storage
            if column.type != field.type:
                column = column.cast(field.type)
            columns.append(column)
        return pa.RecordBatch.from_arrays(columns, schema=target)

    return convert


class _Writer:
    """One partition's file, opened at its first batch (or at the end for a
    partition that must leave one)."""

    def __init__(self, path: str, fmt: str) -> None:
        self.path, self.fmt, self.file = path, fmt, None

    def write(self, batch: Any) -> None:
        if self.file is None:
            self.file = self._open(batch.schema)
        if self.fmt == "orc":
            import pyarrow as pa

            self.file.write(pa.Table.from_batches([batch]))
        else:
            self.file.write_batch(batch)

    def _open(self, schema: Any) -> Any:
        if self.fmt == "parquet":
            import pyarrow.parquet as pq  # type: ignore[import-untyped]

            return pq.ParquetWriter(self.path, schema, compression="snappy",
                                    dictionary_pagesize_limit=_DICTIONARY_BYTES)
        if self.fmt == "orc":
            import pyarrow.orc as orc  # type: ignore[import-untyped]

            return orc.ORCWriter(self.path, compression="snappy")
        import pyarrow.csv as pa_csv  # type: ignore[import-untyped]

        return pa_csv.CSVWriter(self.path, schema, write_options=pa_csv.WriteOptions(include_header=True))

    def close(self, schema: Any, keep_empty: bool) -> None:
        if self.file is None and keep_empty:
            import pyarrow as pa

            self.write(pa.RecordBatch.from_pylist([], schema=schema))
        if self.file is not None:
            self.file.close()


class LocalRead:
    """The reads of one run: the server's credentials (``values``), each
    session's first statement, the output's format and directory (None:
    the rows are counted, no column is read), and the columns it holds
    (None: all)."""

    def __init__(self, kind: str, values: dict[str, Any], session_statement: str | None, fmt: str | None,
                 directory: str | None, columns: tuple[str, ...] | None = None) -> None:
        self.kind, self.session_statement, self.fmt, self.directory = kind, session_statement, fmt, directory
        self._password = str(values.get("password") or "")
        self._values = values
        self._conninfo = _pg_conninfo(values) if kind == "postgres" else _mysql_url(values)
        self._run = uuid.uuid4()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        # What a stop cancels: PostgreSQL the workers' open cursors, MySQL
        # the statements that carry this run's tag.
        self._cursors: set[Any] = set()
        self._tag = f"vyn local read {self._run}"
        self.done, self.rows = 0, 0
        self.workers: list[str] = []  # who read each partition
        self._target: Any = None  # the files' schema (``schema``)
        # What each partition selects when it writes (``columns``: those
        # alone, each quoted).
        self.columns = "*" if columns is None else ", ".join(quoted(kind, c) for c in columns)

    def _scrubbed(self, e: Exception, where: str = "") -> LocalReadError:
        # The server's words, without the drivers' wrapping.
        text = str(e).strip()
        text = re.sub(r"^(\w+: )?\[libpq\] [^:]*: |^(timed out waiting for connection: )?\w+Error \{ |\s*\}$",
                      "", text)
        text = re.sub(r'^connection to server at "[^"]*"(, port \d+)? failed: ', "", text)
        text = re.sub(r"^(ERROR|FATAL):\s+", "", text)
        # ConnectorX's words for a session the server ended under a read.
        text = re.sub(r"^IO error: `bytes remaining on stream'$",
                      "the server ended the session midway (killed, or the server stopped); run the job again", text)
        text = f"{where}{text}"
        for secret in {self._password, quote(self._password, safe="")} - {""}:
            text = text.replace(secret, "***")
        return LocalReadError(text)

    def _mysql_connection(self) -> Any:
        """A session of the job's credentials on the MySQL-family server (for
        what ConnectorX does not say)."""
        import pymysql

        v = self._values
        return pymysql.connect(host=str(v.get("host", "localhost")), port=int(v.get("port", 3306)),
                               user=str(v.get("user", "")), password=self._password,
                               database=str(v.get("database", "")))

    def _mysql_decimals(self, sql: str) -> dict[str, Any]:
        """The DECIMAL columns ``sql`` returns, each as an Arrow decimal of
        its precision and scale (from the protocol's column definitions:
        the length counts a sign unless unsigned, and the point)."""
        import pyarrow as pa
        from pymysql.constants import FIELD_TYPE, FLAG

        connection = self._mysql_connection()
        try:
            with connection.cursor() as cur:
                cur.execute(sql)
                # The column definitions, with their flags (the description has none).
                result = getattr(cur, "_result", None)
                fields = result.fields if result is not None else []
        finally:
            connection.close()
        decimals = {}
        for f in fields:
            if f.type_code == FIELD_TYPE.NEWDECIMAL:
                unsigned = bool(f.flags & FLAG.UNSIGNED)
                precision = f.length - (1 if f.scale > 0 else 0) - (0 if unsigned else 1)
                decimals[f.name] = (pa.decimal128(precision, f.scale) if precision <= 38
                                    else pa.decimal256(precision, f.scale))
        return decimals

    @contextmanager
    def _pg_session(self) -> Iterator[Any]:
        """A cursor on a PostgreSQL session of its own, which first runs the
        plan's session statement (it joins the snapshot); while it is open
        a stop cancels its statement (``_cancel``)."""
        import adbc_driver_postgresql.dbapi as pg_dbapi  # type: ignore[import-untyped]

        with pg_dbapi.connect(self._conninfo, autocommit=True) as conn, conn.cursor() as cur:
            with self._lock:
                self._cursors.add(cur)
            try:
                if self._stop.is_set():
                    raise LocalReadError("stopped")
                if self.session_statement:
                    # Several statements in one: not as a prepared statement.
                    cur.adbc_statement.set_sql_query(self.session_statement)
                    cur.adbc_statement.execute_update()
                cur.adbc_statement.set_options(**{"adbc.postgresql.batch_size_hint_bytes": str(PG_BATCH_BYTES)})
                yield cur
            finally:
                # Not while a cancel is being sent to it.
                with self._lock:
                    self._cursors.discard(cur)

    def _batches(self, sql: str, cursor: Any = None) -> Generator[Any, None, None]:
        """The rows of ``sql`` batch by batch (the first item: the schema), on
        ``cursor`` (PostgreSQL; None: a session of its own); closed by its
        caller (``closing``), so the driver's reader goes before its
        session, also when the read stops early."""
        if self.kind == "postgres":
            if cursor is None:
                with self._pg_session() as cursor:
                    yield from self._batches(sql, cursor)
                return
            cursor.execute(sql)
            reader = cursor.fetch_record_batch()
            try:
                yield reader.schema
                yield from reader
            finally:
                reader.close()
            return
        cx = _connectorx()
        # A whole partition at a time: ConnectorX's stream holds the GIL
        # while it waits for the server (every thread of the job stalls, a
        # stop signal included) and panics where a query fails midway.
        # Tagged: a stop finds this run's statements by it (``_cancel``).
        try:
            table = cx.read_sql(self._conninfo, f"/* {self._tag} */ {sql}", return_type="arrow", protocol="binary")
        except BaseException as e:
            # A value the driver cannot decode panics in Rust, which reaches
            # Python as a BaseException: one error line, not a traceback.
            if isinstance(e, (Exception, KeyboardInterrupt, SystemExit)):
                raise
            raise LocalReadError(f"ConnectorX could not read a value: {str(e).splitlines()[0][:300]}") from None
        yield table.schema
        yield from table.to_batches(max_chunksize=BATCH_ROWS)

    def schema(self, table: str) -> Any:
        """The columns a read of ``table`` returns, as the files get them."""
        try:
            with closing(self._batches(query(table, None, self.columns) + " LIMIT 0")) as items:
                schema = next(items)
        except Exception as e:
            raise self._scrubbed(e, f"the read of {table}'s columns failed: ") from None
        decimals: dict[str, Any] = {}
        if self.kind != "postgres" and any(_is_decimal(f) for f in schema):
            # ConnectorX types every DECIMAL decimal128(38, 10) and decodes
            # it into 28 digits: places past the tenth would be cut, and a
            # larger value ends the read.  The server's text of it is exact,
            # cast here to the column's own precision and scale.
            try:
                decimals = self._mysql_decimals(query(table, None, self.columns) + " LIMIT 0")
                self.columns = ", ".join(f"CAST({quoted(self.kind, f.name)} AS CHAR) AS {quoted(self.kind, f.name)}"
                                         if f.name in decimals else quoted(self.kind, f.name) for f in schema)
                with closing(self._batches(query(table, None, self.columns) + " LIMIT 0")) as items:
                    schema = next(items)
            except Exception as e:
                raise self._scrubbed(e, f"the read of {table}'s columns failed: ") from None
        self._target = _arrow_types(schema, decimals)
        if self.kind == "postgres" and any(_is_numeric(f) for f in schema):
            # The server writes numeric as text faster than the driver
            # decodes its binary form (about 0.2 s against 0.34 s for
            # 667,000 values); the text is cast to the decimal here.
            self.columns = ", ".join(f"{quoted(self.kind, f.name)}::pg_catalog.text AS {quoted(self.kind, f.name)}"
                                     if _is_numeric(f) else quoted(self.kind, f.name) for f in schema)
        return self._target

    def _partition(self, index: int, sql: str, cursor: Callable[[], Any]) -> int:
        """One partition read and written; ``cursor()``: its worker's
        session (PostgreSQL), opened at its first partition."""
        rows = 0
        try:
            with closing(self._batches(sql, cursor())) as items:
                first = next(items)
                schema = self._target if self._target is not None else first
                convert = _converter(schema) if self._target is not None else (lambda batch: batch)
                writer = None
                if self.directory is not None and self.fmt is not None:
                    name = f"part-{index:05d}-{self._run}-{_ENDINGS[self.fmt]}"
                    writer = _Writer(os.path.join(self.directory, name), self.fmt)
                try:
                    for batch in items:
                        if self._stop.is_set():
                            raise LocalReadError("stopped")
                        if writer is not None and batch.num_rows:
                            writer.write(convert(batch))
                        rows += batch.num_rows
                        with self._lock:
                            self.rows += batch.num_rows
                finally:
                    if writer is not None:
                        # Partition 0 always leaves a file: the output's
                        # schema for its readers, even when nothing else has rows.
                        writer.close(schema, keep_empty=index == 0)
        except LocalReadError:
            raise
        except Exception as e:
            raise self._scrubbed(e, f"the read of partition {index} failed: ") from None
        with self._lock:
            self.done += 1
        return rows

    def _work(self, number: int, pending: queue.SimpleQueue[tuple[int, str]], counts: list[int]) -> None:
        """One worker: the partitions it takes, until none is left or the
        read stops; on PostgreSQL all on one session."""
        with ExitStack() as stack:
            session: list[Any] = []

            def cursor() -> Any:
                if self.kind == "postgres" and not session:
                    session.append(stack.enter_context(self._pg_session()))
                return session[0] if session else None

            while not self._stop.is_set():
                try:
                    index, sql = pending.get_nowait()
                except queue.Empty:
                    return
                counts[index] = self._partition(index, sql, cursor)
                self.workers[index] = f"local worker {number}"

    def _cancel(self) -> None:
        """Cancel the statements this read runs, on the sessions it opened
        and no other: on PostgreSQL each worker's own (libpq's cancel
        request with the session's key), on MySQL/MariaDB those whose
        statement carries this run's tag (``KILL QUERY``)."""
        try:
            if self.kind == "postgres":
                with self._lock:
                    for cur in self._cursors:
                        cur.adbc_cancel()
                return
            with closing(self._mysql_connection()) as connection, connection.cursor() as cur:
                cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE %s AND ID <> "
                            "CONNECTION_ID()", (f"%{self._tag}%",))
                for (thread,) in cur.fetchall():
                    cur.execute(f"KILL QUERY {int(thread)}")
        except Exception:
            pass  # a session that has just ended; the next round tries again

    def read(self, table: str, conditions: list[str | None], workers: int, say: Callable[[str], None],
             every: float) -> list[int]:
        """Rows read per partition, ``workers`` at a time; a line every
        ``every`` seconds says how far the read is."""
        from jobs.partitioned_read.spark_status import progress_line

        columns = self.columns if self.directory is not None else "1"
        self.workers = [""] * len(conditions)
        counts = [0] * len(conditions)
        pending: queue.SimpleQueue[tuple[int, str]] = queue.SimpleQueue()
        for i, c in enumerate(conditions):
            pending.put((i, query(table, c, columns)))
        stopped = threading.Event()

        def report() -> None:
            last = None
            while not stopped.wait(every):
                now = (self.done, self.rows)
                if now != last:
                    say(progress_line(now[0], len(conditions), now[1]))
                    last = now

        ticker = threading.Thread(target=report, name="local-read-progress", daemon=True)
        ticker.start()
        size = max(1, min(workers, len(conditions)))
        pool = ThreadPoolExecutor(max_workers=size, thread_name_prefix="local-read")
        futures = [pool.submit(self._work, w, pending, counts) for w in range(size)]
        try:
            finished, _ = wait(futures, return_when=FIRST_EXCEPTION)
            failed = next((f for f in futures if f in finished and f.exception() is not None), None)
            if failed is not None:
                error = failed.exception()
                assert error is not None
                raise error
            return counts
        finally:
            # On a failure (or a stop signal) the other partitions stop:
            # their statements cancelled, the workers waited for, so that no
            # session reads on once the snapshot (or the lock) ends.
            self._stop.set()
            stopped.set()
            _, running = wait(futures, timeout=0)
            while running:
                self._cancel()
                _, running = wait(running, timeout=_CANCEL_EVERY)
            pool.shutdown(wait=True)


def staging_for(output: OutputTarget | None, staging: str) -> str | None:
    """The directory the partitions' files go into (None: no output)."""
    if output is None:
        return None
    written = os.path.join(staging, "data")
    os.mkdir(written)
    return written


def describe(kind: str, workers: int) -> str:
    """The report's row for the engine."""
    driver = "ADBC PostgreSQL driver, binary COPY" if kind == "postgres" else "ConnectorX, binary protocol"
    return f"local: {workers} workers, no JVM ({driver}; pyarrow writes)"
