"""plan_read over a scripted adapter: the column rules, the size, errors,
arguments, the ReadPlan object and jdbc_kwargs."""

from __future__ import annotations

import pickle
import subprocess
import sys
import textwrap

import pytest

from vyn_testing.fakes import FakeAdapter, FakeTable, answer
from plan_catalog import Catalog, kind_of
from vyn.compute.read_plan import ReadPlan, plan_read
from vyn_common.exceptions import VynRuntimeError

BIG = 5_000_000  # rows: 5 partitions at the default rows_per_partition


def plan(catalog: Catalog, adapter_type: str = "postgres", **options):
    adapter = FakeAdapter(adapter_type, catalog)
    return plan_read(adapter, "public", "t", **options), adapter


class TestColumnChoice:
    @pytest.mark.parametrize("columns, key, expected", [
        # The key wins over an *_id column.
        ([("label", "text"), ("k", "integer"), ("customer_id", "integer")], ("k",),
         ("k", "primary key", "integer")),
        # A text key is split in its collation; a composite one leads with
        # its first column.
        ([("code", "character varying"), ("account_id", "bigint")], ("code",),
         ("code", "primary key", "key")),
        ([("b", "integer"), ("a", "integer"), ("ID", "integer")], ("a", "b"), ("a", "primary key", "integer")),
        # *_id must be an integer; then dates and timestamps come first.
        ([("note_id", "text"), ("qty", "integer"), ("created", "timestamp without time zone")], (),
         ("created", "date/timestamp", "timestamp")),
        ([("qty", "smallint"), ("day", "date")], (), ("day", "date/timestamp", "date")),
        ([("at", "datetime"), ("n", "tinyint")], (), ("at", "date/timestamp", "timestamp")),
        ([("label", "text"), ("price", "numeric(10,2)"), ("qty", "integer")], (), ("qty", "integer", "integer")),
        # Types whose names hold a marker but whose values cannot be split.
        ([("span", "interval"), ("p", "point"), ("r", "int4range"), ("d", "daterange"), ("a", "integer[]"),
          ("s", "STRUCT<x INT64>"), ("t", "time without time zone"), ("n", "bigint")], (),
         ("n", "integer", "integer")),
        # Text and decimals no index serves are never chosen, nor binary
        # keys.
        ([("label", "text"), ("price", "numeric")], (), (None, None, None)),
        ([("raw", "bytea"), ("doc", "jsonb")], ("raw",), (None, None, None)),
        # A name the catalog gives as no text is never chosen.
        ([(5, "integer"), ("n", "bigint")], (5,), ("n", "integer", "integer")),
        # A column computed on each read (the fourth cell: PostgreSQL 18's
        # virtual generated column) comes after every stored one.
        ([("order_id", "integer", "integer", True), ("seq", "integer", "integer", False)], (),
         ("seq", "integer", "integer")),
        ([("order_id", "integer", "integer", True), ("label", "text", "text", False)], (),
         ("order_id", "identifier name", "integer")),
    ], ids=["key", "text-key", "composite-key", "timestamp", "date", "datetime", "integer", "look-alikes",
            "none", "binary-key", "name-not-text", "computed-last", "computed-alone"])
    def test_rules(self, columns, key, expected):
        p, _ = plan(Catalog(columns, key=key))
        assert (p.column, p.rule, p.kind) == expected
        assert p.column_type == ({c[0]: c[1] for c in columns}[p.column] if p.column else None)
        assert p.method == "single" and p.num_partitions == 1

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    @pytest.mark.parametrize("columns, key, indexes, expected", [
        # An index on the column outranks every rule of unindexed columns.
        ([("created", "timestamp"), ("customer_id", "integer"), ("code", "integer")], (), [("code", 1, 1)],
         ("code", "unique index")),
        ([("created", "timestamp"), ("n", "integer")], (), [("n", 2, 3)], ("n", "index")),
        # The primary key's leading column, then a unique index, then any.
        ([("n", "integer"), ("m", "integer"), ("k", "bigint")], ("k", "n"), [("n", 2, 1), ("m", 1, 2)],
         ("k", "primary key")),
        ([("n", "integer"), ("m", "integer")], (), [("n", 2, 1), ("m", 1, 2)], ("m", "unique index")),
        # Among indexes of one rank the rules decide: a date before an integer.
        ([("qty", "integer"), ("at", "date")], (), [("qty", 2, 1), ("at", 2, 1)], ("at", "index")),
        # An index on a column that cannot be split is passed over.
        ([("label", "varbinary"), ("qty", "integer"), ("day", "date")], ("label",),
         [("label", 1, 1), ("qty", 2, 1)], ("qty", "index")),
        # An indexed key of text, uuid or decimal outranks unindexed
        # integers and dates; within one rank they come first.
        ([("created", "timestamp"), ("n", "integer"), ("id", "uuid")], ("id",), [("id", 0, 1)],
         ("id", "primary key")),
        ([("created", "date"), ("amount", "decimal(20,0)")], (), [("amount", 1, 1)], ("amount", "unique index")),
        ([("code", "varchar(20)"), ("at", "date")], (), [("code", 2, 1), ("at", 2, 1)], ("at", "index")),
    ], ids=["unique", "other", "key-first", "unique-first", "rules-within", "unsplittable", "uuid-key",
            "decimal-unique", "dates-before-keys"])
    def test_indexes_rank_first(self, adapter_type, columns, key, indexes, expected):
        p, _ = plan(Catalog(columns, key=key, indexes=tuple(indexes)), adapter_type)
        assert (p.column, p.rule) == expected

    def test_kind_from_the_base_type_where_the_listing_gives_one(self):
        # PostgreSQL's listing adds a domain's base type (None: no known one).
        columns = [("e", "created_timestamp", None), ("d", "mydate", "integer"), ("t", "tsint", "timestamp with time zone")]
        p, _ = plan(Catalog(columns))
        assert (p.column, p.column_type, p.kind, p.rule) == ("t", "tsint", "timestamp", "date/timestamp")
        p, _ = plan(Catalog(columns[:2]))
        assert (p.column, p.column_type, p.kind, p.rule) == ("d", "mydate", "integer", "integer")
        with pytest.raises(VynRuntimeError, match="cannot be partitioned: type 'created_timestamp'"):
            plan(Catalog(columns), column="e")

    def test_given_column(self):
        p, _ = plan(Catalog([("id", "integer"), ("at", "date")], key=("id",)), column="".join(["a", "t"]))
        assert (p.column, p.rule, p.kind) == ("at", "given", "date")

    @pytest.mark.parametrize("adapter_type", ["mysql", "sqlserver", "bigquery", "databricks"])
    def test_given_column_in_another_case_where_names_fold(self, adapter_type):
        catalog = Catalog([("Id", "int"), ("id2", "int")])
        assert plan(catalog, adapter_type, column="ID")[0].column == "Id"
        assert plan(catalog, adapter_type, column="id2")[0].column == "id2"

    @pytest.mark.parametrize("column, message", [
        ("nope", "Column 'nope' not found in public.t"),
        ("AT", "Column 'AT' not found in public.t"),  # PostgreSQL's names are exact
        ("label", "Column 'label' of public.t cannot be partitioned: type 'jsonb'"),
    ])
    def test_given_column_errors(self, column, message):
        with pytest.raises(VynRuntimeError) as caught:
            plan(Catalog([("label", "jsonb"), ("at", "date")]), column=column)
        assert str(caught.value) == message


class TestSize:
    @pytest.mark.parametrize("rows, options, expected", [
        ((BIG, 0), {}, 5),
        ((BIG + 1, 0), {}, 6),
        ((10.0**12, 0), {}, 256),
        ((BIG, 0), {"max_partitions": 3}, 3),
        ((BIG, 0), {"rows_per_partition": 100_000}, 50),
        ((BIG, 0), {"num_partitions": 7}, 7),
        ((10, 0), {"num_partitions": 7}, 7),
        # Never analyzed (-1): sized by the bytes on disk, 64 per row.
        ((-1, 3 * 64 * 1_000_000), {}, 3),
        ((0, 3 * 64 * 1_000_000), {}, 3),  # as PostgreSQL 13 and older say it
        ((None, None), {"num_partitions": 4}, 4),
        # Estimates that are no numbers of rows are none.
        ((float("inf"), 0), {"num_partitions": 4}, 4),
        ((float("nan"), 0), {"num_partitions": 4}, 4),
    ])
    def test_partition_count(self, rows, options, expected):
        p, _ = plan(Catalog([("id", "bigint")], rows=rows, bounds=(1, 10**9)), **options)
        assert (p.method, p.num_partitions) == ("stride", expected)
        assert p.estimated_rows == (None if rows[0] is None or not 0 < rows[0] < float("inf") else int(rows[0]))

    @pytest.mark.parametrize("stats", [None, (0.0, [-2**63, 0, 2**63 - 1], [], [])], ids=["even", "histogram"])
    def test_the_widest_range(self, stats):
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(-2**63, 2**63 - 1), stats=stats)
        p, _ = plan(catalog)
        assert (p.method, p.num_partitions) == ("stride", 5)

    @pytest.mark.parametrize("rows", [(0, 0), (-1, 8192), None])
    def test_small_or_unknown_table_is_one_partition_without_bounds(self, rows):
        p, adapter = plan(Catalog([("id", "bigint")], key=("id",), rows=rows, bounds=(1, 10**9)))
        assert (p.method, p.num_partitions, p.lower_bound, p.predicates) == ("single", 1, None, None)
        assert [kind_of(s) for s in adapter.statements] == ["relation", "columns", "key", "size"]

    @pytest.mark.parametrize("bounds", [(None, None), (7, 7), (2**63, 2**64)], ids=["empty", "one-value", "beyond-64-bits"])
    def test_bounds_without_a_range_are_single(self, bounds):
        p, _ = plan(Catalog([("id", "numeric(20)"), ("n", "bigint")], rows=(BIG, 0), bounds=bounds))
        assert (p.column, p.method, p.num_partitions, p.estimated_skew) == ("n", "single", 1, None)


class TestErrors:
    def test_adapter_failure_names_the_table_and_keeps_the_cause(self):
        boom = ConnectionError("server closed the connection")
        with pytest.raises(VynRuntimeError) as caught:
            plan(Catalog([("id", "bigint")], rows=(BIG, 0), fail={"bounds": boom}))
        assert str(caught.value) == "Failed to plan the read of public.t: server closed the connection"
        assert caught.value.__cause__ is boom

    @pytest.mark.parametrize("reply, message", [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ((None, object()), "'object' object has no attribute 'rows'"),
        ((None, FakeTable(rows=5)), "the result's rows must be a sequence"),
        ((None, FakeTable(rows=[("id",)])), "tuple index out of range"),
    ], ids=["pair", "no-rows", "rows-not-a-sequence", "short-row"])
    def test_malformed_results_are_wrapped(self, reply, message):
        with pytest.raises(VynRuntimeError) as caught:
            plan_read(FakeAdapter("postgres", reply), "public", "t")
        assert str(caught.value) == f"Failed to plan the read of public.t: {message}"

    def test_type_failure_is_wrapped_too(self):
        adapter = FakeAdapter("postgres", Catalog([]), type_error=RuntimeError("no type"))
        with pytest.raises(VynRuntimeError) as caught:
            plan_read(adapter, "s", "t")
        assert str(caught.value) == "Failed to plan the read of s.t: no type"
        assert isinstance(caught.value.__cause__, RuntimeError)

    def test_interrupt_is_not_wrapped(self):
        with pytest.raises(KeyboardInterrupt):
            plan(Catalog([("id", "bigint")], fail={"key": KeyboardInterrupt()}))

    @pytest.mark.parametrize("adapter_type, stats", [
        ("mysql", PermissionError("SELECT command denied to user for table 'table_stats'")),
        ("postgres", ("a third", [1, 2], [], [])),  # a row the planner cannot read
        ("mysql", (None, 0.0, "JSON_HB", b"{not json", b"1", b"9")),
    ], ids=["denied", "unreadable", "bad-json"])
    def test_statistics_failure_plans_without_them(self, adapter_type, stats):
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9), stats=stats)
        p, _ = plan(catalog, adapter_type)
        assert (p.method, p.num_partitions, p.estimated_skew) == ("stride", 5, None)

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    def test_values_the_driver_cannot_load_are_one_partition_with_a_note(self, adapter_type):
        # The bounds fail as the driver loads them; the same statement, its
        # values not loaded, runs: the plan is one partition, and says why.
        unloadable = ValueError("year 10000 is out of range")
        catalog = Catalog([("at", "timestamp")], rows=(BIG, 0), fail={"bounds": unloadable})
        adapter = FakeAdapter(adapter_type, lambda sql: answer((1,)) if sql.startswith("SELECT 1 FROM (") else catalog(sql))
        p = plan_read(adapter, "public", "t")
        assert (p.column, p.method, p.num_partitions, p.predicates) == ("at", "single", 1, None)
        assert p.notes == ("The driver cannot load the values of column 'at' (year 10000 is out of range): "
                           "planned as one partition.",)
        probe = adapter.statements[-1]
        assert probe == f"SELECT 1 FROM ({adapter.statements[-2]}) AS b"

    @pytest.mark.parametrize("column_type, probe", [("timestamp", ConnectionError("gone")), ("bigint", None)],
                             ids=["server-fails-too", "integers-always-load"])
    def test_other_bounds_failures_still_raise(self, column_type, probe):
        boom = ValueError("boom")

        def route(sql):
            if sql.startswith("SELECT 1 FROM ("):
                return probe
            return catalog(sql)

        catalog = Catalog([("at", column_type)], rows=(BIG, 0), fail={"bounds": boom})
        adapter = FakeAdapter("postgres", route)
        with pytest.raises(VynRuntimeError) as caught:
            plan_read(adapter, "public", "t")
        assert caught.value.__cause__ is boom
        assert sum(s.startswith("SELECT 1 FROM (") for s in adapter.statements) == (column_type != "bigint")

    @pytest.mark.parametrize("catalog, adapter_type, message", [
        (Catalog([]), "postgres", "Table public.t not found"),
        (Catalog([]), "Teradata", "Read planning not supported for adapter type 'teradata'"),
    ])
    def test_refusals(self, catalog, adapter_type, message):
        with pytest.raises(VynRuntimeError) as caught:
            plan(catalog, adapter_type)
        assert str(caught.value) == message


class TestArguments:
    @pytest.mark.parametrize("args, kwargs, error, message", [
        ((None, 1, "t"), {}, TypeError, "plan_read() argument 'schema' must be str, not int"),
        ((None, "s", ""), {}, ValueError, "plan_read() argument 'table' must not be empty"),
        ((None, "s", "t"), {"column": 3}, TypeError, "plan_read() argument 'column' must be str or None, not int"),
        ((None, "s", "t"), {"num_partitions": 0}, ValueError,
         "plan_read() argument 'num_partitions' must be at least 1, not 0"),
        ((None, "s", "t"), {"num_partitions": True}, TypeError,
         "plan_read() argument 'num_partitions' must be int or None, not bool"),
        ((None, "s", "t"), {"rows_per_partition": None}, TypeError,
         "plan_read() argument 'rows_per_partition' must be int, not NoneType"),
        ((None, "s", "t"), {"max_partitions": -2}, ValueError,
         "plan_read() argument 'max_partitions' must be at least 1, not -2"),
        ((None, "s", "t", "c"), {}, TypeError, "plan_read() takes at most 3 positional arguments (4 given)"),
        # The interpreter's own argument parser words this one.
        ((None, "s", "t"), {"partitions": 2}, TypeError,
         "plan_read() got an unexpected keyword argument 'partitions'. Did you mean 'num_partitions'?"
         if sys.version_info >= (3, 13) else "'partitions' is an invalid keyword argument for plan_read()"),
    ])
    def test_bad_arguments(self, args, kwargs, error, message):
        with pytest.raises(error) as caught:
            plan_read(*args, **kwargs)
        assert str(caught.value) == message

    def test_keywords_built_at_run_time(self):
        adapter = FakeAdapter("postgres", Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9)))
        p = plan_read(adapter=adapter, schema="public", table="t", **{"".join(["num_", "partitions"]): 3})
        assert p.num_partitions == 3


STRIDE = dict(table='"public"."t"', column="id", column_type="bigint", kind="integer", rule="primary key",
              method="stride", lower_bound=1, upper_bound=1000, num_partitions=4, predicates=None,
              estimated_rows=1000, estimated_skew=1.0)
PREDICATES = dict(STRIDE, method="predicates", predicates=('"id" < 5 OR "id" IS NULL', '"id" >= 5'),
                  num_partitions=2)
SINGLE = dict(STRIDE, method="single", lower_bound=None, upper_bound=None, num_partitions=1, estimated_skew=None)


class TestReadPlan:
    def test_fields_repr_equality_and_pickling(self):
        p = ReadPlan(**STRIDE)
        assert {name: getattr(p, name) for name in STRIDE} == STRIDE
        assert repr(p) == ("ReadPlan(table='\"public\".\"t\"', column='id', column_type='bigint', kind='integer', "
                           "rule='primary key', method='stride', lower_bound=1, upper_bound=1000, num_partitions=4, "
                           "predicates=None, estimated_rows=1000, estimated_skew=1.0, notes=(), "
                           "session_statement=None, custom_schema=None)")
        same = ReadPlan(*STRIDE.values())
        assert p == same and hash(p) == hash(same) and p != ReadPlan(**SINGLE) and p != STRIDE
        assert pickle.loads(pickle.dumps(p)) == p
        noted = ReadPlan(**STRIDE, notes=("Fewer partitions.",))
        assert noted.notes == ("Fewer partitions.",) and noted != p and repr(noted).endswith(
            "notes=('Fewer partitions.',), session_statement=None, custom_schema=None)")
        assert pickle.loads(pickle.dumps(noted)) == noted and hash(noted) == hash(ReadPlan(*STRIDE.values(), noted.notes))
        typed = ReadPlan(**STRIDE, custom_schema="`n` STRING")
        assert typed.custom_schema == "`n` STRING" and typed != p and repr(typed).endswith(
            "session_statement=None, custom_schema='`n` STRING')")
        assert pickle.loads(pickle.dumps(typed)) == typed and hash(typed) == hash(
            ReadPlan(*STRIDE.values(), (), None, "`n` STRING"))

    @pytest.mark.parametrize("name", ["session_statement", "custom_schema"])
    def test_statements_are_str_or_none(self, name):
        with pytest.raises(TypeError, match=f"argument '{name}' must be str or None, not bytes"):
            ReadPlan(**STRIDE, **{name: b"x"})

    @pytest.mark.parametrize("notes", [["a list"], ("a", 1), None])
    def test_notes_are_a_tuple_of_str(self, notes):
        with pytest.raises(TypeError, match="argument 'notes' must be a tuple of str"):
            ReadPlan(**STRIDE, notes=notes)

    def test_immutable(self):
        p = ReadPlan(**STRIDE)
        for name in ("table", "num_partitions", "predicates"):
            with pytest.raises(AttributeError):
                setattr(p, name, None)
        with pytest.raises(AttributeError):
            p.extra = 1

    @pytest.mark.parametrize("fields, expected", [
        (STRIDE, {"column": "id", "lowerBound": 1, "upperBound": 1000, "numPartitions": 4}),
        (PREDICATES, {"predicates": ['"id" < 5 OR "id" IS NULL', '"id" >= 5']}),
        (SINGLE, {}),
    ], ids=["stride", "predicates", "single"])
    def test_jdbc_kwargs_shapes(self, fields, expected):
        properties = {"user": "u", "driver": "org.postgresql.Driver"}
        kwargs = ReadPlan(**fields).jdbc_kwargs(properties)
        assert kwargs == {**expected, "properties": {**properties, "fetchsize": "10000"}}
        assert properties == {"user": "u", "driver": "org.postgresql.Driver"}  # not changed

    @pytest.mark.parametrize("properties, expected", [
        ({"fetchSize": "500"}, {"fetchSize": "500"}),
        ({"FETCHSIZE": 1}, {"FETCHSIZE": 1}),
        (None, {"fetchsize": "10000"}),
    ])
    def test_a_callers_fetchsize_is_kept(self, properties, expected):
        assert ReadPlan(**SINGLE).jdbc_kwargs(properties)["properties"] == expected

    @pytest.mark.parametrize("properties, expected", [
        (None, {"fetchsize": "10000", "customSchema": "`n` STRING"}),
        # The caller's own, in any letter case, is kept whole.
        ({"customSchema": "`n` DOUBLE"}, {"fetchsize": "10000", "customSchema": "`n` DOUBLE"}),
        ({"CUSTOMSCHEMA": "`m` INT"}, {"fetchsize": "10000", "CUSTOMSCHEMA": "`m` INT"}),
    ])
    def test_custom_schema_is_passed_unless_the_caller_sets_one(self, properties, expected):
        plan = ReadPlan(**PREDICATES, custom_schema="`n` STRING",
                        session_statement="SET TRANSACTION SNAPSHOT '1'")
        kwargs = plan.jdbc_kwargs(properties)
        assert kwargs["properties"] == {**expected, "sessionInitStatement": "SET TRANSACTION SNAPSHOT '1'"}
        assert kwargs["predicates"] == list(PREDICATES["predicates"])


# (adapter type, column listing rows, the plan's custom_schema): the types
# Spark's own mapping fails on or changes, and neighbours that it loads.
# PostgreSQL rows are (name, type, base type, computed); MySQL's (name,
# DATA_TYPE, DATA_TYPE, 0, COLUMN_TYPE).
LOAD_CASES = [
    ("postgres", [("id", "bigint", "bigint", False), ("n", "numeric", "numeric", False),
                  ("p38", "numeric(38,0)", "numeric(38,0)", False), ("p39", "numeric(39,2)", "numeric(39,2)", False),
                  ("money_like", "amount", "numeric", False), ("arr", "numeric[]", "numeric[]", False),
                  ("narrow", "numeric(10,2)[]", "numeric(10,2)[]", False),
                  ("t", "time(3) without time zone", "time(3) without time zone", False),
                  ("tz", "time with time zone", "time with time zone", False),
                  ("ts", "timestamp without time zone", "timestamp without time zone", False),
                  ("e", "mood", None, False), ("`odd`", "numeric", "numeric", False)],
     "`n` STRING, `p39` STRING, `money_like` STRING, `arr` STRING, `t` STRING, `tz` STRING, "
     "```odd``` STRING"),
    ("mysql", [("id", "bigint", "bigint", 0, "bigint(20) unsigned"), ("w", "decimal", "decimal", 0, "decimal(65,30)"),
               ("d", "decimal", "decimal", 0, "decimal(38,10) unsigned"), ("y", "year", "year", 0, "year(4)"),
               ("b1", "bit", "bit", 0, "bit(1)"), ("b9", "bit", "bit", 0, "bit(9)"),
               ("t", "time", "time", 0, "time(6)"), ("ts", "timestamp", "timestamp", 0, "timestamp(6)")],
     "`w` STRING, `y` SMALLINT, `b9` BIGINT, `t` STRING"),
    # Two-cell listings (no full type) and other dialects name none.
    ("mysql", [("id", "bigint"), ("t", "time")], "`t` STRING"),
    ("postgres", [("id", "bigint"), ("m", "money")], None),
    ("snowflake", [("id", "NUMBER"), ("n", "numeric")], None),
]


class TestLoadTypes:
    @pytest.mark.parametrize("adapter_type, columns, expected", LOAD_CASES,
                             ids=["postgres", "mysql", "mysql-short", "postgres-none", "snowflake"])
    def test_custom_schema_names_the_columns_spark_cannot_load(self, adapter_type, columns, expected):
        p, _ = plan(Catalog(columns, key=("id",), rows=(BIG, 0), bounds=(1, 10**9)), adapter_type)
        assert p.custom_schema == expected
        named = [n for n in p.notes if "(customSchema)" in n]
        assert len(named) == (0 if expected is None else expected.count(",") + 1), p.notes
        if expected is not None:
            assert p.jdbc_kwargs({})["properties"]["customSchema"] == expected

    def test_notes_name_the_column_its_type_and_why_after_the_plans_own(self):
        p, _ = plan(Catalog([("id", "bigint"), ("n", "numeric", "numeric")], key=("id",), rows=(2, 0),
                            bounds=(1, 2)), num_partitions=4)
        assert p.notes[-1] == ('Column "n" (numeric) is read as STRING (customSchema): an unconstrained numeric '
                               "holds values (NaN, Infinity, more than 20 integer digits) that Spark's "
                               "DECIMAL(38,18) cannot")
        assert len(p.notes) >= 2 and "(customSchema)" not in p.notes[0]


def test_fresh_import_builds_a_new_module_and_subinterpreters_are_refused():
    code = textwrap.dedent("""
        import sys, importlib, pickle
        import vyn.compute.read_plan as first
        assert importlib.reload(first) is first
        del sys.modules["vyn.compute.read_plan"]
        import vyn.compute.read_plan as second
        assert second is not first and second.ReadPlan is not first.ReadPlan
        fields = dict(table="t", column=None, column_type=None, kind=None, rule=None, method="single",
                      lower_bound=None, upper_bound=None, num_partitions=1, predicates=None,
                      estimated_rows=None, estimated_skew=None)
        assert pickle.loads(pickle.dumps(second.ReadPlan(**fields))) == second.ReadPlan(**fields)
        # A legacy subinterpreter (the same on every version) lets the
        # module itself decide; isolated ones are refused by 3.12+ itself.
        import _testcapi
        assert _testcapi.run_in_subinterp(
            "try:\\n"
            "    import vyn.compute.read_plan\\n"
            "except ImportError as e:\\n"
            "    print(f'{type(e)}: {e}', flush=True)\\n") == 0
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("<class 'ImportError'>: vyn.compute.read_plan can only be imported in the main "
                                   "interpreter: its names are shared by the whole process")
