"""The SQL text of plans in every dialect: quoted names, string, date and
timestamp literals, the statements sent, and the conditions for Spark."""

from __future__ import annotations

import datetime

import pytest

from vyn_testing.fakes import FakeAdapter
from plan_catalog import Catalog, kind_of, op, pg
from vyn.compute.read_plan import ReadPlan, plan_read

SCHEMA = 'sch"e`m]a'
TABLE = "o'b\\é"
PLAIN = "o'brien $$x"
UTC_PLUS_530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

# type -> (qualified table, literal of TABLE, literal of PLAIN, statements sent)
DIALECTS = {
    "postgres": ('"sch""e`m]a"."o\'b\\é"', "E'o''b\\\\é'", "'o''brien $$x'",
                 ["relation", "columns", "key", "size", "stats", "tiles", "bounds"]),
    "redshift": ('"sch""e`m]a"."o\'b\\é"', "'o''b\\\\é'", "'o''brien $$x'", ["columns", "key", "size", "bounds"]),
    # TABLE ends in a non-ASCII character: the session's character set is read first
    "mysql": ("`sch\"e``m]a`.`o'b\\é`", "CONVERT(X'6F27625CC3A9' USING utf8mb4)", "'o''brien $$x'",
              ["charset", "relation", "columns", "key", "size", "stats", "tiles", "bounds"]),
    "snowflake": ('"sch""e`m]a"."o\'b\\é"', "'o''b\\\\é'", "'o''brien $$x'", ["columns", "size", "bounds"]),
    "sqlserver": ("[sch\"e`m]]a].[o'b\\é]", "N'o''b\\é'", "N'o''brien $$x'", ["columns", "key", "size", "bounds"]),
    "oracle": ('"sch""e`m]a"."o\'b\\é"', "'o''b\\é'", "'o''brien $$x'", ["columns", "key", "size", "bounds"]),
    # BigQuery reads escape sequences in quoted identifiers
    "bigquery": ("`sch\"e\\`m]a`.`o'b\\\\é`", "'o\\'b\\\\é'", "'o\\'brien $$x'", ["columns", "key", "size", "bounds"]),
    "databricks": ("`sch\"e``m]a`.`o'b\\é`", "'o\\'b\\\\é'", "'o\\'brien $$x'", ["columns", "key", "bounds"]),
}

# type -> (date, naive timestamp, aware timestamp) literal of the cut
TYPED = {
    "postgres": ("pg_catalog.date '2024-01-05'", "TIMESTAMP '2024-01-01 12:00:00'",
                 "TIMESTAMP WITH TIME ZONE '2024-01-01 12:00:00+05:30'"),
    "redshift": ("DATE '2024-01-05'", "TIMESTAMP '2024-01-01 12:00:00'", "TIMESTAMPTZ '2024-01-01 12:00:00+05:30'"),
    "mysql": ("DATE '2024-01-05'", "TIMESTAMP '2024-01-01 12:00:00'", "TIMESTAMP '2024-01-01 12:00:00+05:30'"),
    "snowflake": ("DATE '2024-01-05'", "'2024-01-01 12:00:00'::TIMESTAMP_NTZ",
                  "'2024-01-01 12:00:00+05:30'::TIMESTAMP_TZ"),
    "sqlserver": ("CAST(N'2024-01-05' AS date)", "CAST(N'2024-01-01 12:00:00' AS datetime2)",
                  "CAST(N'2024-01-01 12:00:00+05:30' AS datetimeoffset)"),
    "oracle": ("DATE '2024-01-05'", "TIMESTAMP '2024-01-01 12:00:00'", "TIMESTAMP '2024-01-01 12:00:00+05:30'"),
    "bigquery": ("DATE '2024-01-05'", "DATETIME '2024-01-01 12:00:00'", "TIMESTAMP '2024-01-01 12:00:00+05:30'"),
    "databricks": ("DATE '2024-01-05'", "TIMESTAMP '2024-01-01 12:00:00'", "TIMESTAMP '2024-01-01 12:00:00+05:30'"),
}
QUOTE = {"postgres": '"d"', "redshift": '"d"', "snowflake": '"d"', "oracle": '"d"', "sqlserver": "[d]"}


def plan(adapter_type, catalog, schema=SCHEMA, table=TABLE, **options):
    adapter = FakeAdapter(adapter_type, catalog)
    return plan_read(adapter, schema, table, **options), adapter.statements


@pytest.mark.parametrize("adapter_type", list(DIALECTS))
def test_names_are_quoted_and_literals_formatted(adapter_type):
    qualified, literal, plain, sent = DIALECTS[adapter_type]
    catalog = Catalog([("d", "date")], rows=(10, 0), bounds=(datetime.date(2024, 1, 1), datetime.date(2024, 1, 9)))
    p, statements = plan(adapter_type, catalog, num_partitions=2)
    assert p.table == qualified
    assert [kind_of(s) for s in statements] == sent
    listing = statements[sent.index("columns")]
    assert literal in listing and TABLE not in listing.replace(literal, "")
    loadable = {"postgres": pg(" WHERE \"d\" >= '0001-01-02' AND \"d\" < '9999-12-31'"),
                "mysql": " WHERE `d` > '0000-00-00'"}.get(adapter_type, "")
    assert statements[sent.index("bounds")].endswith(f"FROM {qualified}{loadable}")
    _, statements = plan(adapter_type, catalog, table=PLAIN, num_partitions=2)
    first = next(s for s in statements if kind_of(s) in ("columns", "relation"))
    assert kind_of(first) in ("columns", "relation") and plain in first


@pytest.mark.parametrize("adapter_type", list(TYPED))
def test_typed_literals_in_conditions(adapter_type):
    d = QUOTE.get(adapter_type, "`d`")
    date_literal, naive_literal, aware_literal = TYPED[adapter_type]
    cases = [
        ("date", (datetime.date(2024, 1, 1), datetime.date(2024, 1, 9)), date_literal),
        ("timestamp", (datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2)), naive_literal),
        ("timestamp with time zone", (datetime.datetime(2024, 1, 1, tzinfo=UTC_PLUS_530),
                                      datetime.datetime(2024, 1, 2, tzinfo=UTC_PLUS_530)), aware_literal),
    ]
    for column_type, bounds, cut in cases:
        p, _ = plan(adapter_type, Catalog([("d", column_type)], bounds=bounds), num_partitions=2)
        lt, ge = op(adapter_type, "<"), op(adapter_type, ">=")
        assert p.predicates == (f"{d}{lt}{cut} OR {d} IS NULL", f"{d}{ge}{cut}")
        assert (p.method, p.lower_bound, p.upper_bound, p.estimated_skew) == ("predicates", *bounds, None)


def test_an_aware_cut_keeps_the_instant_whatever_the_zone():
    lo = datetime.datetime(2024, 3, 31, 0, 0, tzinfo=datetime.timezone.utc)
    hi = datetime.datetime(2024, 3, 31, 4, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    p, _ = plan("postgres", Catalog([("d", "timestamptz")], bounds=(lo, hi)), num_partitions=2)
    # Two hours apart as instants: the cut is one hour after lo.
    assert p.predicates[1] == pg("\"d\" >= TIMESTAMP WITH TIME ZONE '2024-03-31 01:00:00+00:00'")


@pytest.mark.parametrize("lo, hi, cut", [
    # Instants of year 0 and 10000 in UTC, which datetime cannot hold.
    (datetime.datetime(1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
     datetime.datetime(1, 1, 1, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=5))), "0001-01-01 02:00:00+05:00"),
    (datetime.datetime(9999, 12, 31, 20, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
     datetime.datetime(9999, 12, 31, 22, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
     "9999-12-31 21:00:00-05:00"),
], ids=["year 1", "year 9999"])
def test_aware_cuts_at_the_ends_of_the_calendar(lo, hi, cut):
    p, _ = plan("postgres", Catalog([("d", "timestamptz")], bounds=(lo, hi)), num_partitions=2)
    assert p.predicates[1] == pg(f"\"d\" >= TIMESTAMP WITH TIME ZONE '{cut}'")


@pytest.mark.parametrize("adapter_type, column, method", [
    ("postgres", "id", "stride"),
    # Spark writes "..." around the column without doubling quotes inside.
    ("postgres", 'we"ird', "predicates"),
    ("sqlserver", 'we"ird', "predicates"),
    ("mysql", "we`ird", "stride"),  # Spark's MySQL dialect doubles backticks
    ("databricks", "we`ird", "stride"),
    ("bigquery", "id", "predicates"),  # no Spark dialect: "..." is a string
])
def test_stride_only_where_spark_quotes_the_column_right(adapter_type, column, method):
    p, _ = plan(adapter_type, Catalog([(column, "bigint")], bounds=(0, 999)), num_partitions=4)
    assert (p.method, p.num_partitions, p.column) == (method, 4, column)
    if method == "predicates":
        name = p.predicates[1][:p.predicates[1].index(" ")]
        ge, lt = op(adapter_type, ">="), op(adapter_type, "<")
        assert len(p.predicates) == 4 and p.predicates[1] == f"{name}{ge}249 AND {name}{lt}499"


def test_statements_of_a_postgres_plan():
    catalog = Catalog([("id", "bigint")], key=("id",), rows=(4_000_000, 0), bounds=(1, 4_000_000),
                      stats=(0.0, [1, 4_000_000], [], []))
    p, statements = plan("postgres", catalog, schema="s", table="t")
    where = "WHERE n.nspname = 's' AND c.relname = 't'"
    assert statements == [pg(s) for s in (
        "SELECT c.relkind::pg_catalog.text, pg_catalog.pg_stat_get_dead_tuples(c.oid),"
        " pg_catalog.pg_stat_get_mod_since_analyze(c.oid) FROM pg_catalog.pg_class c"
        f" JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace {where}",
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), (WITH RECURSIVE d(id, mod) AS"
        " (SELECT a.atttypid, a.atttypmod UNION ALL SELECT t.typbasetype, t.typtypmod FROM pg_catalog.pg_type t"
        " JOIN d ON t.oid = d.id WHERE t.typtype = 'd') SELECT pg_catalog.format_type(d.id, d.mod) FROM d"
        " JOIN pg_catalog.pg_type b ON b.oid = d.id JOIN pg_catalog.pg_namespace bn ON bn.oid = b.typnamespace"
        " WHERE b.typtype <> 'd' AND bn.nspname = 'pg_catalog'), a.attgenerated = 'v'"
        " FROM pg_catalog.pg_attribute a"
        " JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n"
        f" ON n.oid = c.relnamespace {where} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        "SELECT a.attname, CASE WHEN i.indisprimary THEN 0 WHEN i.indisunique THEN 1 ELSE 2 END, i.indnkeyatts"
        " FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid"
        " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_class ic"
        " ON ic.oid = i.indexrelid JOIN pg_catalog.pg_am am ON am.oid = ic.relam JOIN pg_catalog.pg_attribute a"
        f" ON a.attrelid = c.oid AND a.attnum = i.indkey[0] {where} AND i.indisvalid AND i.indpred IS NULL"
        " AND am.amname = 'btree' ORDER BY 2, 3",
        "SELECT CASE WHEN c.relpages > 0 AND c.reltuples >= 0 THEN c.reltuples / c.relpages"
        " * (pg_catalog.pg_relation_size(c.oid) / pg_catalog.current_setting('block_size')::pg_catalog.float8)"
        " ELSE c.reltuples END, pg_catalog.pg_relation_size(c.oid), c.reltuples, c.relhassubclass"
        " FROM pg_catalog.pg_class c"
        f" JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace {where}",
        'SELECT pg_catalog.min("id"), pg_catalog.max("id") FROM "s"."t"',
        "SELECT s.null_frac, ARRAY(SELECT v FROM pg_catalog.unnest(s.histogram_bounds::pg_catalog.text"
        "::pg_catalog.int8[]) AS h(v) WHERE true), ARRAY(SELECT v FROM ROWS FROM"
        " (pg_catalog.unnest(s.most_common_vals::pg_catalog.text::pg_catalog.int8[]),"
        " pg_catalog.unnest(s.most_common_freqs)) AS m(v, f) WHERE true), ARRAY(SELECT f FROM ROWS FROM"
        " (pg_catalog.unnest(s.most_common_vals::pg_catalog.text::pg_catalog.int8[]),"
        " pg_catalog.unnest(s.most_common_freqs)) AS m(v, f) WHERE true) FROM pg_catalog.pg_stats s"
        " WHERE s.schemaname = 's' AND s.tablename = 't'"
        " AND s.attname = 'id' ORDER BY s.inherited DESC LIMIT 1",
    )]
    assert (p.method, p.num_partitions, p.estimated_skew) == ("stride", 4, 1.0)


@pytest.mark.parametrize("column_type, like, array_type, place", [
    ("date", datetime.date(2024, 1, 1), "pg_catalog.date[]", "v - pg_catalog.date '1970-01-01'"),
    ("timestamp without time zone", datetime.datetime(2024, 1, 1), "pg_catalog.timestamp[]",
     "(extract(epoch FROM v) * 1000000)::pg_catalog.int8"),
    ("timestamp(3) with time zone", datetime.datetime(2024, 1, 1, tzinfo=UTC_PLUS_530), "pg_catalog.timestamptz[]",
     "(extract(epoch FROM v) * 1000000)::pg_catalog.int8"),
])
def test_postgres_statistics_of_dates_and_timestamps(column_type, like, array_type, place):
    catalog = Catalog([("d", column_type)], rows=(4_000_000, 0), bounds=(like, like + datetime.timedelta(days=9)))
    _, statements = plan("postgres", catalog)
    assert (f"ARRAY(SELECT {pg(place)} FROM pg_catalog.unnest(s.histogram_bounds::pg_catalog.text::{array_type})"
            " AS h(v) WHERE pg_catalog.isfinite(v))") in [s for s in statements if kind_of(s) == "stats"][0]


def test_walk_statements():
    catalog = Catalog([("id", "bigint")], key=("id",), rows=(300, 0), bounds=(1, 10**9), stats=None,
                      walk=lambda sql: {0: 101, 1: 10**6}.get(sum("LIMIT" in s for s in adapter.statements) - 1))
    adapter = FakeAdapter("mysql", catalog)
    p = plan_read(adapter, "s", "t", num_partitions=3)
    assert adapter.statements[-2:] == [
        "SELECT `id` FROM `s`.`t` WHERE `id` >= 1 ORDER BY `id` LIMIT 1 OFFSET 100",
        "SELECT `id` FROM `s`.`t` WHERE `id` >= 101 ORDER BY `id` LIMIT 1 OFFSET 100",
    ]
    assert p.predicates == ("`id` < 101 OR `id` IS NULL", "`id` >= 101 AND `id` < 1000000", "`id` >= 1000000")


# A backtick after a non-ASCII character, in the name or as the closing
# quote: in gbk, big5, sjis or cp932 the character's last byte can take the
# backtick with it.
HAZARDS = ["中` WHERE x.pwn() #", "数量", "é`", "a中"]


@pytest.mark.parametrize("name", HAZARDS)
@pytest.mark.parametrize("position", ["schema", "table"])
def test_mysql_names_that_break_out_are_refused_unless_the_session_is_utf8(name, position):
    from vyn_common.exceptions import VynRuntimeError

    names = {"schema": "s", "table": "t", position: name}
    catalog = Catalog([("id", "bigint")], key=("id",), bounds=(0, 999), charset="gbk")
    adapter = FakeAdapter("mysql", catalog)
    with pytest.raises(VynRuntimeError) as caught:
        plan_read(adapter, names["schema"], names["table"], num_partitions=4)
    assert str(caught.value) == f"Invalid {position} name: {name!r}"
    assert adapter.statements == ["SELECT @@character_set_client"]
    catalog.charset = "utf8mb4"
    p, statements = plan("mysql", catalog, num_partitions=4, **names)
    assert (p.column, p.num_partitions) == ("id", 4) and kind_of(statements[0]) == "charset"
    assert [kind_of(s) for s in statements].count("charset") == 1


@pytest.mark.parametrize("charset, column, rule", [
    ("gbk", "id", "identifier name"), ("big5", "id", "identifier name"), ("sjis", "id", "identifier name"),
    ("utf8mb4", "序号", "primary key"), ("utf8mb3", "序号", "primary key"), ("utf8", "序号", "primary key"),
])
def test_mysql_columns_that_break_out_are_passed_over(charset, column, rule):
    catalog = Catalog([("序号", "bigint"), ("id", "bigint")], key=("序号",), bounds=(0, 999), charset=charset)
    p, statements = plan("mysql", catalog, schema="s", table="t", num_partitions=4)
    assert (p.column, p.rule) == (column, rule)
    assert [kind_of(s) for s in statements][:4] == ["relation", "columns", "charset", "key"]
    if column == "id":
        assert not any("`序号`" in s for s in statements + list(p.predicates or ()))


@pytest.mark.parametrize("adapter_type", ["postgres", "databricks", "bigquery"])
def test_other_dialects_read_no_character_set(adapter_type):
    catalog = Catalog([("数量", "bigint")], key=("数量",), bounds=(0, 999))
    p, statements = plan(adapter_type, catalog, schema="中", table="数量", num_partitions=4)
    assert p.column == "数量" and "charset" not in [kind_of(s) for s in statements]


def test_mysql_ascii_names_read_no_character_set():
    catalog = Catalog([("id", "bigint")], key=("id",), bounds=(0, 999), charset="gbk")
    p, statements = plan("mysql", catalog, schema="s", table="t`x", num_partitions=4)
    assert p.column == "id" and "charset" not in [kind_of(s) for s in statements]


@pytest.mark.parametrize("adapter_type, tiles, count", [
    ("postgres",
     'SELECT pg_catalog.min(q.v), pg_catalog.count(*) FROM (SELECT "i""d" AS v, pg_catalog.ntile(16)'
     ' OVER (ORDER BY "i""d" NULLS FIRST) AS tile FROM "s"."t") AS q GROUP BY q.tile ORDER BY q.tile',
     pg('SELECT pg_catalog.count(*), pg_catalog.sum(CASE WHEN "i""d" >= 125 THEN 0 ELSE 1 END) FROM "s"."t"')),
    ("mysql",
     "SELECT MIN(q.v), COUNT(*) FROM (SELECT `i\"d` AS v, NTILE(16) OVER (ORDER BY `i\"d`) AS tile"
     " FROM `s`.`t`) AS q GROUP BY q.tile ORDER BY q.tile",
     "SELECT COUNT(*), SUM(CASE WHEN `i\"d` >= 126 THEN 0 ELSE 1 END) FROM `s`.`t`"),
])
def test_statements_of_a_pass_over_the_column(adapter_type, tiles, count):
    # A key without statistics: one NTILE pass; where the server has none,
    # the count of each stride along the index, then the walk.
    catalog = Catalog([('i"d', "bigint")], key=('i"d',), rows=(300, 0), bounds=(1, 250), stats=None)
    _, statements = plan(adapter_type, catalog, schema="s", table="t", num_partitions=2)
    passes = [s for s in statements if kind_of(s) in ("tiles", "count")]
    assert passes == [tiles, count]


# -- the plan's own statements (the job's count and MAX) ------------------------

@pytest.mark.parametrize("adapter_type, count, maximum", [
    ("postgres", 'SELECT pg_catalog.count(*) FROM "s"."t"', 'SELECT pg_catalog.max("i""d") FROM "s"."t"'),
    ("mysql", "SELECT count(*) FROM `s`.`t`", "SELECT max(`i\"d`) FROM `s`.`t`"),
])
def test_count_and_max_statements_of_a_plan(adapter_type, count, maximum):
    p, _ = plan(adapter_type, Catalog([('i"d', "bigint")], bounds=(0, 999)), schema="s", table="t",
                num_partitions=4, since=0)
    adapter = FakeAdapter(adapter_type)
    assert p.count_statement(adapter) == p.count_statement(adapter, None) == count
    # Any iterable of conditions, each in parentheses.
    conditions = (c for c in (*p.predicates, "x IS NULL"))
    assert p.count_statement(adapter, predicates=conditions) == (
        count + " WHERE " + " OR ".join(f"({c})" for c in (*p.predicates, "x IS NULL")))
    assert p.max_statement(adapter) == maximum
    assert adapter.log == [("type",)] * 4  # the adapter's type, nothing sent


def test_count_and_max_statements_refused():
    made = ReadPlan('"s"."t"', None, None, None, None, "single", None, None, 1, None, None, None)
    adapter = FakeAdapter("postgres")
    cases = [
        (lambda: made.count_statement(FakeAdapter("sqlite")), ValueError, "no statements for adapter type 'sqlite'"),
        (lambda: made.count_statement(adapter, []), ValueError, "count_statement() predicates must not be empty"),
        (lambda: made.count_statement(adapter, ["a", 1]), TypeError, "count_statement() predicates must be str, not int"),
        (lambda: made.max_statement(adapter), ValueError, "max_statement() needs a plan with a partition column"),
        (lambda: ReadPlan(1, "c", *[None] * 4, None, None, 1, None, None, None).max_statement(adapter), TypeError,
         "max_statement() needs a plan whose table is a str"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message
