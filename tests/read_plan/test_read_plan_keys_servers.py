"""plan_read on real PostgreSQL and MariaDB over keys that are neither
integers nor dates (UUIDs, text in case- and accent-blind collations,
DECIMAL), and MariaDB's BIGINT UNSIGNED past 2^63.  Each plan's conditions
are counted by the server itself: every row in exactly one partition, the
largest near the mean.  Under CI=true nothing here skips.
"""

from __future__ import annotations

import datetime

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fixtures import engine_for

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_keys"
ROWS = 20_000


def counts(adapter, plan) -> list[int]:
    """Rows each condition of the plan takes, counted by the server."""
    assert plan.method == "predicates", plan
    return [adapter.execute(plan.count_statement(adapter, [c]))[1].rows[0][0] for c in plan.predicates]


def check_exact(adapter, plan, parts: int) -> None:
    """Every row in exactly one partition, none empty, balanced."""
    read = counts(adapter, plan)
    everything = adapter.execute(plan.count_statement(adapter))[1].rows[0][0]
    anywhere = adapter.execute(plan.count_statement(adapter, plan.predicates))[1].rows[0][0]
    assert sum(read) == anywhere == everything, read
    assert plan.num_partitions == len(read) == parts and min(read) > 0, read
    assert max(read) / (sum(read) / len(read)) <= 2.0, read
    assert plan.estimated_skew is not None and plan.estimated_skew <= 2.0
    kwargs = plan.jdbc_kwargs({"user": "u"})
    assert kwargs["predicates"] == list(plan.predicates) and "column" not in kwargs


# ---- PostgreSQL --------------------------------------------------------------

@pytest.fixture(scope="module")
def pg(request):
    """The PostgreSQL engine's adapter, with an empty SCHEMA and a
    case-insensitive ICU collation in it (equal 'a' and 'A') where the
    server is built with ICU (the embedded PostgreSQL 18 is not: the test
    command leaves out the two ICU shapes there)."""
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA):
        try:
            engine.adapter.execute(f"CREATE COLLATION {SCHEMA}.ci (provider = icu, locale = 'und-u-ks-level2',"
                                   " deterministic = false)", fetch=False)
        except Exception as e:
            if "ICU is not supported" not in str(e):
                raise
        yield engine.adapter


# name -> (key type, key value over g, rows): each table also has an
# unindexed timestamp column, which must not be chosen over the key.
PG_KEYS = {
    "uuid_random": ("uuid PRIMARY KEY", "md5(g::text)::uuid"),
    "uuid_time_ordered": ("uuid PRIMARY KEY",
                          "(lpad(to_hex(g), 8, '0') || '-0000-7000-8000-' || substr(md5(g::text), 1, 12))::uuid"),
    # A natural key in a non-C collation, with quotes, backslashes and
    # accents; 'a' and 'A' sort together in it.
    "text_natural": ('text COLLATE "en-x-icu" PRIMARY KEY',
                     "(ARRAY['cust-', 'CUST-', 'Cüst-', 'o''brien-', E'back\\\\slash-'])[1 + g % 5]"
                     " || lpad(g::text, 6, '0')"),
    # E-mail addresses under a nondeterministic case-insensitive collation:
    # each address is there in three letter cases, equal to the collation.
    "email_case_blind": (f"varchar(80) COLLATE {SCHEMA}.ci", "(ARRAY['ann', 'ANN', 'Ann'])[1 + g % 3]"
                         " || (g / 3) || '@Example.com'"),
    "decimal_20_0": ("numeric(20,0) PRIMARY KEY", "10000000000000000000::numeric + g::numeric * 7919"),
}


def _pg_table(pg, name: str, key_type: str, value: str, analyze: bool) -> str:
    table = f"{SCHEMA}.{name}"
    pg.execute(f"DROP TABLE IF EXISTS {table}", fetch=False)
    pg.execute(f"CREATE TABLE {table} (created_at timestamp, id {key_type}, payload text)", fetch=False)
    if "PRIMARY KEY" not in key_type:
        pg.execute(f"CREATE INDEX ON {table} (id)", fetch=False)
    pg.execute(f"INSERT INTO {table} SELECT TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute', {value}, 'x'"
               f" FROM generate_series(1, {ROWS}) AS s(g)", fetch=False)
    if analyze:
        pg.execute(f"ANALYZE {table}", fetch=False)
    return table


class TestPostgresKeys:
    @pytest.mark.parametrize("analyze", [True, False], ids=["analyzed", "no_statistics"])
    @pytest.mark.parametrize("parts", [8, 64])
    @pytest.mark.parametrize("shape", list(PG_KEYS))
    def test_key_ranges_hold_every_row_once(self, pg, shape, parts, analyze):
        _pg_table(pg, shape, *PG_KEYS[shape], analyze=analyze)
        plan = plan_read(pg, SCHEMA, shape, num_partitions=parts)
        assert (plan.column, plan.kind, plan.method) == ("id", "key", "predicates"), plan
        check_exact(pg, plan, parts)
        # Every literal goes through the SQL layer with qualified operators.
        assert all("OPERATOR(pg_catalog.>=)" in c for c in plan.predicates[1:])

    def test_a_sampled_pass(self, pg):
        # 4 partitions of 20,000 rows: the pass tiles a sample of about 40%.
        _pg_table(pg, "uuid_sampled", *PG_KEYS["uuid_random"], analyze=False)
        plan = plan_read(pg, SCHEMA, "uuid_sampled", num_partitions=4)
        check_exact(pg, plan, 4)
        assert max(counts(pg, plan)) <= 1.3 * ROWS / 4

    def test_256_partitions_and_given_decimal_column(self, pg):
        _pg_table(pg, "decimal_given", *PG_KEYS["decimal_20_0"], analyze=True)
        plan = plan_read(pg, SCHEMA, "decimal_given", column="id", num_partitions=256)
        assert (plan.kind, plan.rule) == ("key", "given")
        check_exact(pg, plan, 256)
        assert "::pg_catalog.numeric" in plan.predicates[1]

    def test_nulls_go_to_the_first_partition(self, pg):
        table = _pg_table(pg, "uuid_nulls", "uuid", "CASE WHEN g % 10 = 0 THEN NULL ELSE md5(g::text)::uuid END",
                          analyze=False)
        pg.execute(f"CREATE INDEX ON {table} (id)", fetch=False)
        plan = plan_read(pg, SCHEMA, "uuid_nulls", num_partitions=4)
        assert plan.kind == "key" and plan.predicates[0].endswith("IS NULL")
        read = counts(pg, plan)
        assert sum(read) == ROWS and min(read) > 0, read

    def test_inside_read_snapshot(self, pg):
        _pg_table(pg, "uuid_snapshot", *PG_KEYS["uuid_random"], analyze=True)
        with read_snapshot(pg) as snapshot:
            # Named: chosen, random UUIDs lie in no order on disk and are read by block ranges.
            plan = plan_read(pg, SCHEMA, "uuid_snapshot", column="id", num_partitions=8, snapshot=snapshot)
            assert (plan.kind, plan.method) == ("key", "predicates") and plan.session_statement
            check_exact(pg, plan, 8)
            assert "sessionInitStatement" in plan.jdbc_kwargs({})["properties"]

    @pytest.mark.parametrize("since", [1, datetime.datetime(2024, 1, 1)])
    def test_no_window_on_a_key(self, pg, since):
        _pg_table(pg, "uuid_window", *PG_KEYS["uuid_random"], analyze=False)
        with pytest.raises(VynRuntimeError, match="^since and until need an integer, date or timestamp column: "
                                                  "'id' of vyn_plan_keys.uuid_window \\(uuid\\) is not one$"):
            plan_read(pg, SCHEMA, "uuid_window", since=since)

    def test_unindexed_column_is_chosen_last_with_a_note(self, pg):
        table = f"{SCHEMA}.no_index"
        pg.execute(f"DROP TABLE IF EXISTS {table}", fetch=False)
        pg.execute(f"CREATE TABLE {table} AS SELECT TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute' AS created_at,"
                   f" md5(g::text) AS name FROM generate_series(1, {ROWS}) AS s(g)", fetch=False)
        pg.execute(f"ANALYZE {table}", fetch=False)
        plan = plan_read(pg, SCHEMA, "no_index", num_partitions=8)
        assert plan.column == "created_at"
        assert any("no index" in n and "8 partitions" in n for n in plan.notes), plan.notes


# ---- MariaDB -------------------------------------------------------------------

@pytest.fixture(scope="module")
def maria(request):
    """The MariaDB engine's adapter, with an empty SCHEMA database."""
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(SCHEMA):
        yield engine.adapter


# name -> (key column, index, key value over seq)
MARIA_KEYS = {
    "uuid_native": ("id uuid", "PRIMARY KEY (id)", "UUID()"),
    "uuid_char": ("id char(36) CHARACTER SET ascii", "PRIMARY KEY (id)", "MD5(seq)"),
    # Case- and accent-blind: 'a', 'A', 'ä' and 'Ä' of one number are one
    # value to the collation; with quotes and backslashes beside them.
    "text_general_ci": ("id varchar(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", "KEY (id)",
                        "CONCAT(ELT(1 + seq % 6, 'a', 'A', 'ä', 'Ä', 'o''b', 'x\\\\y'), LPAD(seq DIV 6, 5, '0'))"),
    "text_bin": ("id varchar(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "PRIMARY KEY (id)",
                 "CONCAT(ELT(1 + seq % 4, 'a', 'A', 'ä', '\\\\'''), LPAD(seq, 6, '0'))"),
    # Collations whose strength the literals must yield to: another
    # Unicode collation, another character set.
    "text_unicode_ci": ("id varchar(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", "KEY (id)",
                        "CONCAT(ELT(1 + seq % 4, 'a', 'Ä', 'ß', 'ss'), LPAD(seq DIV 4, 5, '0'))"),
    "text_latin1": ("id varchar(40) CHARACTER SET latin1", "PRIMARY KEY (id)",
                    "CONCAT(ELT(1 + seq % 3, 'a', 'ä', 'é'), LPAD(seq, 6, '0'))"),
    "decimal_20_0": ("id decimal(20,0)", "PRIMARY KEY (id)", "10000000000000000000 + seq * 7919"),
    # BIGINT UNSIGNED past 2^63, and across it.
    "unsigned_high": ("id bigint unsigned", "PRIMARY KEY (id)", "9223372036854775808 + seq * 1000"),
    "unsigned_across": ("id bigint unsigned", "PRIMARY KEY (id)", "9223372036854775808 - 10000000 + seq * 1000"),
}


def _maria_table(maria, name: str, column: str, index: str, value: str, analyze: bool) -> str:
    table = f"{SCHEMA}.{name}"
    maria.execute(f"DROP TABLE IF EXISTS {table}", fetch=False)
    maria.execute(f"CREATE TABLE {table} (created_at datetime, {column}, payload text, {index})", fetch=False)
    maria.execute(f"INSERT INTO {table} SELECT TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq MINUTE, {value}, 'x'"
                  f" FROM seq_1_to_{ROWS}", fetch=False)
    if analyze:
        maria.execute(f"ANALYZE TABLE {table} PERSISTENT FOR ALL")
    return table


class TestMariaDBKeys:
    @pytest.mark.parametrize("analyze", [True, False], ids=["analyzed", "no_statistics"])
    @pytest.mark.parametrize("parts", [8, 64])
    @pytest.mark.parametrize("shape", list(MARIA_KEYS))
    def test_key_ranges_hold_every_row_once(self, maria, shape, parts, analyze):
        _maria_table(maria, shape, *MARIA_KEYS[shape], analyze=analyze)
        plan = plan_read(maria, SCHEMA, shape, num_partitions=parts)
        assert plan.column == "id" and plan.method == "predicates", plan
        check_exact(maria, plan, parts)

    def test_a_sampled_pass(self, maria):
        _maria_table(maria, "text_sampled", *MARIA_KEYS["text_general_ci"], analyze=False)
        plan = plan_read(maria, SCHEMA, "text_sampled", num_partitions=4)
        check_exact(maria, plan, 4)
        assert max(counts(maria, plan)) <= 1.3 * ROWS / 4

    def test_256_partitions_and_given_decimal_column(self, maria):
        _maria_table(maria, "decimal_given", *MARIA_KEYS["decimal_20_0"], analyze=False)
        plan = plan_read(maria, SCHEMA, "decimal_given", column="id", num_partitions=256)
        assert (plan.kind, plan.rule) == ("key", "given")
        check_exact(maria, plan, 256)

    def test_inside_read_snapshot_lock(self, maria):
        # Under LOCK TABLES a statement may name the locked table once only.
        _maria_table(maria, "lock_key", *MARIA_KEYS["uuid_char"], analyze=True)
        with read_snapshot(maria, lock=True) as snapshot:
            plan = plan_read(maria, SCHEMA, "lock_key", num_partitions=8, snapshot=snapshot)
            assert (plan.kind, plan.method) == ("key", "predicates")
            check_exact(maria, plan, 8)

    def test_hostile_literals_read_alike_in_every_sql_mode(self, maria):
        _maria_table(maria, "hostile", *MARIA_KEYS["text_bin"], analyze=False)
        plan = plan_read(maria, SCHEMA, "hostile", num_partitions=16)
        assert any("_utf8mb4 X'5C27" in c for c in plan.predicates), plan.predicates  # \' by its bytes
        before = counts(maria, plan)
        mode = maria.execute("SELECT @@SESSION.sql_mode")[1].rows[0][0]
        maria.execute("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')", fetch=False)
        try:
            assert counts(maria, plan) == before
        finally:
            maria.execute(f"SET SESSION sql_mode = '{mode}'", fetch=False)
        assert sum(before) == ROWS and min(before) > 0, before
