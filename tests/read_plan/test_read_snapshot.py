"""read_snapshot and plan_read(..., snapshot=...) on a scripted adapter:
the statements in their order, the session statement every partition
runs, and the refusals."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import ReadPlan, plan_read, read_snapshot
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fakes import FakeAdapter, answer, snapshot_answer

SNAPSHOT_ID = "00000004-0000002A-1"
JOIN = (f"BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; SET TRANSACTION SNAPSHOT '{SNAPSHOT_ID}'; "
        "SET LOCAL lock_timeout TO 30000")


def pg_answers(export=(SNAPSHOT_ID,)):
    def route(sql: str):
        if (own := snapshot_answer(sql, export)) is not None:
            return own
        if "pg_inherits" in sql:
            # The pages a block plan would read: too few for 4 ranges.
            return answer((10, 10, 1000.0, 81920))
        if "pg_attribute" in sql:
            return answer(("id", "bigint", "bigint"))
        if "pg_index" in sql:
            # The index listing: (leading column, rank, width).
            return answer(("id", 0, 1) if "indisunique" in sql else ("id",))
        if "reltuples" in sql:
            return answer((1000.0, 81920, 1000.0))
        if "min(" in sql:
            return answer((1, 1000))
        return answer()
    return route


def mysql_answers(fail_under_lock: bool = True):
    locked = []

    def route(sql: str):
        if sql.startswith("LOCK TABLES"):
            locked.append(sql)
        elif sql.startswith("UNLOCK"):
            locked.clear()
        elif "vyn_lock_probe" in sql and locked:
            return RuntimeError(1100, "Table 'vyn_lock_probe' was not locked with LOCK TABLES")
        elif "mysql." in sql and locked and fail_under_lock:
            return RuntimeError("Table 'table_stats' was not locked with LOCK TABLES")
        if "INFORMATION_SCHEMA.COLUMNS" in sql:
            return answer(("id", "bigint"))
        if "information_schema.STATISTICS" in sql:
            return answer(("id", 0, 1))  # the primary key: (leading column, rank, width)
        if "TABLE_ROWS" in sql:
            return answer((1000, 65536))
        if "MIN(" in sql:
            return answer((1, 1000))
        if "mysql.table_stats" in sql:
            return answer((1000, None, None, None, None, None))
        return answer()
    return route


class TestPostgres:
    def test_statements_in_order_and_the_plan_joins_the_snapshot(self):
        adapter = FakeAdapter("postgres", pg_answers())
        with read_snapshot(adapter) as snapshot:
            assert snapshot.open and snapshot.snapshot_id == SNAPSHOT_ID
            assert snapshot.session_statement == JOIN and snapshot.locked_table is None
            plan = plan_read(adapter, "public", "t", num_partitions=4, snapshot=snapshot)
            assert adapter.statements[-1] != "ROLLBACK"
        assert not snapshot.open
        statements = adapter.statements
        assert statements[:6] == [
            "SELECT pg_catalog.now()",
            "SELECT pg_catalog.now()",
            "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY",
            "SET LOCAL lock_timeout TO 30000",
            "SELECT pg_catalog.pg_export_snapshot(), pg_catalog.now(), pg_catalog.pg_backend_pid()",
            "SAVEPOINT vyn_read_snapshot",
        ]
        # The table is locked once the catalog has its columns and indexes,
        # before anything reads it.
        lock = statements.index('LOCK TABLE "public"."t" IN ACCESS SHARE MODE')
        assert "pg_class" in statements[6] and "pg_attribute" in statements[7] and "pg_index" in statements[8]
        assert lock == 9
        assert all('"public"."t"' not in s for s in statements[:lock])
        # Only the transaction recorded at the start is rolled back.
        assert statements[-2:] == ["SELECT pg_catalog.now(), pg_catalog.pg_backend_pid()", "ROLLBACK"]
        assert statements.count("ROLLBACK") == 1
        assert all(c.kwargs == {"auto_begin": False, "fetch": True} for c in adapter.calls)
        assert plan.session_statement == JOIN and plan.method == "stride"
        kwargs = plan.jdbc_kwargs({"user": "u"})
        assert kwargs["properties"] == {"user": "u", "fetchsize": "10000", "sessionInitStatement": JOIN}
        # The field goes with the plan's value: equality, pickling.
        assert plan != ReadPlan(*[getattr(plan, f) for f in (
            "table", "column", "column_type", "kind", "rule", "method", "lower_bound", "upper_bound",
            "num_partitions", "predicates", "estimated_rows", "estimated_skew")])

    def test_the_transaction_ends_when_the_block_raises(self):
        adapter = FakeAdapter("postgres", pg_answers())
        with pytest.raises(KeyError):
            with read_snapshot(adapter):
                raise KeyError("x")
        assert adapter.statements[-1] == "ROLLBACK"

    @pytest.mark.parametrize("export", [
        ("00000004-0000002A-1'; DROP TABLE t; --",),
        ("0000004-0000002A-1",),
        ("00000004-0000002a-1",),
        ("00000004-0000002A-",),
        (42,),
        (None,),
    ])
    def test_an_answer_that_is_no_snapshot_id_is_refused(self, export):
        adapter = FakeAdapter("postgres", pg_answers(export))
        snapshot = read_snapshot(adapter)
        with pytest.raises(VynRuntimeError) as e:
            snapshot.__enter__()
        assert str(e.value) == f"Failed to open a read snapshot: pg_export_snapshot() answered {export[0]!r}, " \
                               "not a snapshot id"
        assert adapter.statements[-1] == "ROLLBACK" and not snapshot.open

    def test_caller_cannot_set_its_own_session_statement(self):
        adapter = FakeAdapter("postgres", pg_answers())
        with read_snapshot(adapter) as snapshot:
            plan = plan_read(adapter, "public", "t", num_partitions=4, snapshot=snapshot)
        with pytest.raises(ValueError, match="properties set 'SESSIONINITSTATEMENT', which a plan made in a "
                                             "snapshot sets itself"):
            plan.jdbc_kwargs({"SESSIONINITSTATEMENT": "SET x = 1"})


class TestMySQL:
    def test_without_lock_the_error_says_why_and_what_to_do(self):
        with pytest.raises(VynRuntimeError) as e:
            read_snapshot(FakeAdapter("mysql"))
        assert str(e.value) == (
            "MySQL and MariaDB cannot share a snapshot between sessions: read_snapshot(adapter, lock=True) holds "
            "LOCK TABLES ... READ on the planned table until the context ends instead, which makes every writer "
            "of that table wait")

    def test_lock_is_taken_after_the_statistics_and_held_until_the_end(self):
        adapter = FakeAdapter("mysql", mysql_answers())
        with read_snapshot(adapter, lock=True) as snapshot:
            assert adapter.statements == []
            plan = plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
            again = plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
            assert snapshot.locked_table == "`db`.`t`"
        statements = adapter.statements
        lock = statements.index("LOCK TABLES `db`.`t` READ")
        assert statements.count("LOCK TABLES `db`.`t` READ") == 1
        # Under the lock only the locked table and information_schema are
        # readable: the first plan reads the statistics before it.
        assert "mysql.table_stats" in statements[lock - 1]
        assert any("MIN(" in s for s in statements[lock:]) and statements[-1] == "UNLOCK TABLES"
        assert plan.session_statement is None and plan.notes == ()
        # A second plan in the lock cannot read mysql.*, and says so.
        assert (again.method, again.num_partitions, again.lower_bound, again.upper_bound) == \
            (plan.method, plan.num_partitions, plan.lower_bound, plan.upper_bound)
        assert len(again.notes) == 1 and "LOCK TABLES" in again.notes[0], again.notes
        assert "sessionInitStatement" not in plan.jdbc_kwargs(None)["properties"]

    def test_one_table_per_lock(self):
        adapter = FakeAdapter("mysql", mysql_answers())
        with read_snapshot(adapter, lock=True) as snapshot:
            plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
            with pytest.raises(VynRuntimeError) as e:
                plan_read(adapter, "db", "other", num_partitions=4, snapshot=snapshot)
        assert str(e.value) == "The read snapshot holds the lock on `db`.`t`: a snapshot locks one table"

    def test_a_lost_lock_found_by_a_plan_is_told_once(self):
        answers = mysql_answers()
        adapter = FakeAdapter("mysql", lambda sql: answer() if "vyn_lock_probe" in sql else answers(sql))
        with pytest.raises(VynRuntimeError, match="LOCK TABLES on `db`.`t` is no longer held") as e:
            with read_snapshot(adapter, lock=True) as snapshot:
                plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
                plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
        assert not hasattr(e.value, "__notes__")
        # Not ours to unlock: the session holds no lock of the snapshot's.
        assert "UNLOCK TABLES" not in adapter.statements

    def test_no_lock_statement_without_a_plan(self):
        adapter = FakeAdapter("mysql", mysql_answers())
        with read_snapshot(adapter, lock=True):
            pass
        assert adapter.statements == []


class TestRefusals:
    @pytest.mark.parametrize("adapter_type", ["snowflake", "redshift", "sqlite"])
    def test_other_databases(self, adapter_type):
        with pytest.raises(VynRuntimeError, match=f"Read snapshots not supported for adapter type '{adapter_type}'"):
            read_snapshot(FakeAdapter(adapter_type), lock=True)

    def test_snapshot_must_be_open_and_of_the_same_adapter(self):
        adapter = FakeAdapter("postgres", pg_answers())
        snapshot = read_snapshot(adapter)
        message = "The read snapshot is not open: plan inside its with block"
        with pytest.raises(VynRuntimeError, match=message):
            plan_read(adapter, "public", "t", snapshot=snapshot)
        with snapshot:
            with pytest.raises(VynRuntimeError, match="The read snapshot was taken on another adapter"):
                plan_read(FakeAdapter("postgres", pg_answers()), "public", "t", snapshot=snapshot)
            with pytest.raises(VynRuntimeError, match="entered only once"):
                snapshot.__enter__()
        with pytest.raises(VynRuntimeError, match=message):
            plan_read(adapter, "public", "t", snapshot=snapshot)
        assert snapshot.__exit__(None, None, None) is False  # a second exit does nothing
        assert adapter.statements.count("ROLLBACK") == 1

    @pytest.mark.parametrize("value", ["snap", 1, object()])
    def test_snapshot_argument_type(self, value):
        with pytest.raises(TypeError, match="argument 'snapshot' must be a ReadSnapshot or None"):
            plan_read(FakeAdapter("postgres", pg_answers()), "public", "t", snapshot=value)

    def test_not_made_directly(self):
        from vyn.compute.read_plan import ReadSnapshot

        with pytest.raises(TypeError):
            ReadSnapshot()

    @pytest.mark.parametrize("block_raises", [False, True])
    def test_failure_to_end_is_reported_with_its_cause(self, block_raises):
        def route(sql: str):
            return ConnectionError("gone") if sql == "ROLLBACK" else pg_answers()(sql)

        with pytest.raises((VynRuntimeError, KeyError)) as e:
            with read_snapshot(FakeAdapter("postgres", route)):
                if block_raises:
                    raise KeyError("the block's own")
        if block_raises:
            # The block's error is the one raised; the failure to end is
            # told beside it.
            assert isinstance(e.value, KeyError) and e.value.args == ("the block's own",)
            assert e.value.__notes__ == [
                "while leaving the read snapshot: VynRuntimeError: Failed to end the read snapshot: gone"]
        else:
            assert str(e.value) == "Failed to end the read snapshot: gone"
            assert isinstance(e.value.__cause__, ConnectionError)
