"""The job's profile and --conn checks: every key's type and range, unknown
keys named, required keys per type, and the warning for a readable secret."""

from __future__ import annotations

import os
import pathlib

import pytest

from jobs.partitioned_read.errors import ProfileError
from jobs.partitioned_read.settings import ReadOptions, load, masked
from vyn_testing.job_runs import cells, conn_args, only_error_line, partition_rows, run_job

GOOD = 'type = "postgres"\nhost = "db"\nport = 5432\ndatabase = "shop"\nuser = "etl"\n'


@pytest.fixture
def profile(tmp_path):
    """profile(text, mode=0o600) -> the path of a profile holding ``text``."""
    def write(text: str, mode: int = 0o600) -> str:
        path = tmp_path / "db.toml"
        path.write_text(text)
        os.chmod(path, mode)
        return str(path)
    return write


def test_a_full_profile_loads_with_flags_over_it(profile, monkeypatch):
    monkeypatch.setenv("VYN_DB_PASSWORD", "from-env")
    path = profile(GOOD + 'sslmode = "require"\n[read]\nschema = "sales"\ntable = "orders"\npartitions = 8\n'
                   'partition_column = "id"\n')
    got = load(path, ["host=other", "port=6543"], {"table": "lines", "partitions": None})
    assert got.credentials == {"type": "postgres", "host": "other", "port": 6543, "database": "shop",
                               "user": "etl", "sslmode": "require", "password": "from-env"}
    assert got.read == ReadOptions(schema="sales", table="lines", partitions=8, partition_column="id")


def test_no_settings_mean_the_embedded_server():
    assert load(None, [], {"partitions": None}).credentials is None
    assert load(None, [], {"partitions": None}).read.partitions == "auto"


@pytest.mark.parametrize("text, conn, message", [
    # [read]: types and ranges
    (GOOD + "[read]\npartitions = -3\n", [],
     "{p} [read]: partitions must be \"auto\" or an integer of at least 1, not -3"),
    (GOOD + "[read]\npartitions = 0\n", [],
     "{p} [read]: partitions must be \"auto\" or an integer of at least 1, not 0"),
    (GOOD + '[read]\npartitions = "many"\n', [],
     "{p} [read]: partitions must be \"auto\" or an integer of at least 1, not 'many'"),
    (GOOD + "[read]\npartitions = true\n", [],
     "{p} [read]: partitions must be \"auto\" or an integer of at least 1, not True"),
    (GOOD + "[read]\ntable = 5\n", [], "{p} [read]: table must be a non-empty string, not 5"),
    (GOOD + '[read]\nschema = ""\n', [], "{p} [read]: schema must be a non-empty string, not ''"),
    (GOOD + 'read = "x"\n', [], "{p}: read must be a table ([read]), not 'x'"),
    # unknown keys, named
    (GOOD + "[read]\npartitons = 4\ncolour = 1\n", [],
     "{p} [read]: unknown keys colour, partitons "
     "(known: schema, table, partitions, partition_column, jdbc_jar, jdbc_driver)"),
    (GOOD + 'pasword = "x"\n', [],
     "{p}: unknown key pasword (known: type, host, port, database, user, password, sslmode)"),
    (GOOD, ["sslmode=require", "colour=red"], "--conn: unknown key colour "
     "(known: type, host, port, database, user, password, sslmode)"),
    (GOOD.replace("postgres", "mysql") + 'sslmode = "require"\n', [],
     "{p}: unknown key sslmode (known: type, host, port, database, user, password)"),
    # credentials: types, ranges, required keys per type
    (GOOD.replace("5432", "70000"), [], "{p}: port must be an integer from 1 to 65535, not 70000"),
    (GOOD.replace("5432", '"5432"'), [], "{p}: port must be an integer from 1 to 65535, not '5432'"),
    (GOOD, ["port=x"], "--conn: port must be an integer from 1 to 65535, not 'x'"),
    (GOOD + 'sslmode = "on"\n', [],
     "{p}: sslmode must be one of disable, allow, prefer, require, verify-ca, verify-full, not 'on'"),
    ('type = "postgres"\nhost = "db"\n', [], "{p}: postgres credentials need database and user"),
    ('type = "mysql"\ndatabase = "shop"\n', ["host=db"], "--conn and {p}: mysql credentials need user"),
    ('type = "oracle"\n', [], "{p}: type must be \"postgres\" or \"mysql\" (MariaDB too), not 'oracle'"),
    ('host = "db"\n', [], 'the connection settings need a type ("postgres" or "mysql")'),
    (GOOD, ["novalue"], "--conn takes KEY=VALUE, not 'novalue'"),
    # the file itself
    ("type = \n", [], "{p}: not valid TOML: Invalid value (at line 1, column 8)"),
], ids=lambda v: None)
def test_bad_settings_are_refused_with_the_key_named(profile, text, conn, message):
    path = profile(text)
    with pytest.raises(ProfileError) as caught:
        load(path, conn, {"partitions": None})
    assert str(caught.value) == message.format(p=f"profile {path}")


# A secret's value never reaches the message, whatever its type: the key and
# the type are named, as are secret-named keys the job does not know.
@pytest.mark.parametrize("line, message", [
    ("password = 4711999123", "{p}: password must be a string, not an integer"),
    ("password = [4711, 999123]", "{p}: password must be a string, not an array"),
    ("password = 4711.999123", "{p}: password must be a string, not a float"),
    ("password = { pin = 4711999123 }", "{p}: password must be a string, not a table"),
    ("password = true", "{p}: password must be a string, not a boolean"),
    ("password = 1979-05-27T07:32:00Z", "{p}: password must be a string, not a date-time"),
    ("passwd = 4711999123",
     "{p}: unknown key passwd (known: type, host, port, database, user, password, sslmode)"),
    ('Private-Key = ["4711999123"]',
     "{p}: unknown key Private-Key (known: type, host, port, database, user, password, sslmode)"),
    ("[read]\ntoken = { value = 4711999123 }",
     "{p} [read]: unknown key token "
     "(known: schema, table, partitions, partition_column, jdbc_jar, jdbc_driver)"),
], ids=lambda v: None)
def test_a_secret_of_the_wrong_type_is_named_not_shown(profile, line, message):
    path = profile(GOOD + line + "\n")
    with pytest.raises(ProfileError) as caught:
        load(path, [], {"partitions": None})
    assert str(caught.value) == message.format(p=f"profile {path}")
    assert "4711" not in str(caught.value)


def test_the_report_masks_every_key_the_host_layer_calls_secret():
    got = masked({"user": "etl", "password": "s3cret", "passwd": "s3cret", "ssl.key-path": "/k.pem",
                  "PrivateKeyPassphrase": "s3cret", "OAuthPvtKeyPath": "/k", "sslpassword": ""})
    assert got == {"user": "etl", "password": "****", "passwd": "****", "ssl.key-path": "****",
                   "PrivateKeyPassphrase": "****", "OAuthPvtKeyPath": "****", "sslpassword": "(empty)"}


def test_a_missing_profile_is_refused(tmp_path):
    with pytest.raises(ProfileError) as caught:
        load(str(tmp_path / "nope.toml"), [], {})
    assert str(caught.value) == f"profile {tmp_path}/nope.toml: cannot read it: No such file or directory"


@pytest.mark.parametrize("text, mode, warned", [
    (GOOD + 'password = "s3cret"\n', 0o644, "password"),
    (GOOD + 'password = "s3cret"\n', 0o640, "password"),
    (GOOD + 'password = "s3cret"\n', 0o600, None),
    (GOOD + 'password = ""\n', 0o644, None),   # nothing secret in it
    (GOOD, 0o644, None),
])
def test_a_secret_open_to_others_is_warned_about(profile, capsys, text, mode, warned):
    path = profile(text, mode)
    load(path, [], {})
    err = capsys.readouterr().err
    if warned:
        assert err == (f"warning: profile {path} holds a {warned} and is open to group or others "
                       f"(mode {mode:04o}): chmod 600 {path}\n")
    else:
        assert err == ""


# -- as the user sees it ------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--partitions", "0"], "argument --partitions: must be \"auto\" or an integer of at least 1, not '0'"
                            " (see --help)"),
    (["--rows", "0"], "argument --rows: must be an integer of at least 1, not '0' (see --help)"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate (see --help)"),
    (["--table", ""], "--table: table must be a non-empty string, not ''"),
    (["--conn", "type=postgres", "--conn", "prot=5"],
     "--conn: unknown key prot (known: type, host, port, database, user, password, sslmode)"),
    # Abbreviations are not the flag they begin.
    (["--tab", "orders"], "unrecognized arguments: --tab orders (see --help)"),
    (["--part", "4"], "unrecognized arguments: --part 4 (see --help)"),
    # Flags that would be ignored are refused.
    (["--conn", "type=postgres", "--conn", "database=d", "--conn", "user=u", "--rows", "5"],
     "--rows seeds the embedded server's demo table and does not apply to a database named by --profile "
     "or --conn; leave it out"),
    (["--format", "orc"], "--format applies to --output, which is not given"),
    (["--mode", "append"], "--mode applies to --output, which is not given"),
    (["--output", "out", "--plan-only"], "--output writes what a read returns; --plan-only reads nothing"),
    (["--output", "/no/such/dir/out"], "--output /no/such/dir/out: the directory /no/such/dir does not exist"),
    (["--output", "s3://bucket/out"], "--output s3://bucket/out: a local directory path is needed (the output "
                                      "is moved into place with a rename on its filesystem)"),
])
def test_usage_and_profile_errors_exit_2_with_one_line(args, message):
    proc = run_job(*args)
    assert proc.returncode == 2, proc.stderr
    assert only_error_line(proc) == f"error: {message}"
    assert proc.stdout == "" and proc.stderr == f"error: {message}\n"


@pytest.mark.servers
def test_the_job_still_runs_with_a_warned_profile(mariadb_engine, profile):
    s = mariadb_engine.server
    path = profile(f'type = "mysql"\nhost = "{s.host}"\nport = {s.port}\ndatabase = "{s.database}"\n'
                   f'user = "{s.user}"\npassword = "{s.password}"\n[read]\ntable = "warned"\n', 0o644)
    mariadb_engine.run("CREATE OR REPLACE TABLE vyn_test.warned (id integer PRIMARY KEY)")
    mariadb_engine.run("INSERT INTO vyn_test.warned VALUES (1), (2)")
    try:
        proc = run_job("--profile", path, "--plan-only")
    finally:
        mariadb_engine.run("DROP TABLE IF EXISTS vyn_test.warned")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines()[0] == (f"warning: profile {path} holds a password and is open to group "
                                           f"or others (mode 0644): chmod 600 {path}")
    assert s.password not in proc.stdout + proc.stderr


# -- where a missing password comes from ------------------------------------------

CONN = ["type=postgres", "host=db", "port=5433", "database=shop", "user=etl"]
PASSWORD_ENV = ("VYN_DB_PASSWORD", "PGPASSWORD", "PGPASSFILE")


@pytest.fixture(autouse=True)
def no_password_env(tmp_path, monkeypatch):
    """No password in the environment, and a throwaway HOME (so no real
    ~/.pgpass), for every test here; yields the path ~/.pgpass would have."""
    for name in PASSWORD_ENV:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home / ".pgpass"


def pgpass(path, text: str, mode: int = 0o600) -> str:
    path.write_text(text)
    os.chmod(path, mode)
    return str(path)


@pytest.mark.parametrize("conn, env, file, expected", [
    # --conn over the profile's password, then the job's variable, then libpq's
    (["password=c"], {"VYN_DB_PASSWORD": "v", "PGPASSWORD": "p"}, "*:*:*:*:f", ("c", "--conn")),
    ([], {"VYN_DB_PASSWORD": "v", "PGPASSWORD": "p"}, "*:*:*:*:f", ("v", "VYN_DB_PASSWORD")),
    ([], {"PGPASSWORD": "p"}, "*:*:*:*:f", ("p", "PGPASSWORD")),
    ([], {}, "*:*:*:*:f", ("f", "password file {home}/.pgpass")),
    ([], {}, None, (None, "")),
    # An empty value is none given, as libpq takes it.
    (["password="], {"VYN_DB_PASSWORD": "", "PGPASSWORD": ""}, "*:*:*:*:f", ("f", "password file {home}/.pgpass")),
], ids=["conn", "job-variable", "pgpassword", "pgpass", "none", "empty-is-none"])
def test_a_missing_password_is_looked_for_in_order(no_password_env, monkeypatch, conn, env, file, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if file is not None:
        pgpass(no_password_env, file + "\n")
    got = load(None, [*CONN, *conn], {})
    password, source = expected
    assert got.credentials.get("password") == password
    assert got.password_from == source.format(home=no_password_env.parent)


def test_a_profile_password_wins_over_the_environment(profile, no_password_env, monkeypatch):
    monkeypatch.setenv("PGPASSWORD", "p")
    path = profile(GOOD + 'password = "s"\n')
    got = load(path, [], {})
    assert (got.credentials["password"], got.password_from) == ("s", f"profile {path}")


def test_mysql_reads_no_libpq_source(no_password_env, monkeypatch):
    monkeypatch.setenv("PGPASSWORD", "p")
    pgpass(no_password_env, "*:*:*:*:f\n")
    got = load(None, ["type=mysql", "host=db", "database=shop", "user=etl"], {})
    assert "password" not in got.credentials and got.password_from == ""


# libpq's matching: host:port:database:user:password, the first line that
# matches wins, "*" a whole field, "\" escapes ":" and "\", "#" a comment.
@pytest.mark.parametrize("lines, expected", [
    (["db:5433:shop:etl:right"], "right"),
    (["db:5433:shop:other:wrong", "db:5433:shop:etl:right", "*:*:*:*:later"], "right"),
    (["*:5433:*:etl:right"], "right"),
    (["*:*:*:*:right"], "right"),
    (["db:5432:shop:etl:wrong", "db:*:shop:etl:right"], "right"),
    (["db:5433:shopping:etl:wrong", "db:5433:sho:etl:wrong", "d*:5433:shop:etl:wrong"], None),
    (["#db:5433:shop:etl:wrong", "db:5433:shop:etl:right"], "right"),
    (["db:5433:shop:etl:with\\:colon\\\\and\\slash"], "with:colon\\andslash"),
    (["db:5433:shop:etl:ends:here"], "ends"),
    (["db:5433:shop:etl:crlf\r"], "crlf"),
    (["db:5433:shop:etl"], None),        # no password field
    (["db:5433:shop:etl:"], None),       # an empty one is no password
    (["", "db:5433:shop:etl:right"], "right"),
], ids=lambda v: None)
def test_the_password_file_matches_as_libpq_does(no_password_env, lines, expected):
    pgpass(no_password_env, "\n".join(lines) + "\n")
    assert load(None, CONN, {}).credentials.get("password") == expected


@pytest.mark.parametrize("conn, line", [
    ([], "localhost:5432:shop:etl:right"),                     # libpq's default host and port
    (["host=a:b", "user=e\\t"], "a\\:b:5433:shop:e\\\\t:right"),  # ":" and "\" in a value, escaped
], ids=["defaults", "escaped-values"])
def test_the_password_file_matches_the_settings_as_given(no_password_env, conn, line):
    pgpass(no_password_env, line + "\n")
    settings = ["type=postgres", "database=shop", "user=etl"] if not conn else [*CONN, *conn]
    assert load(None, settings, {}).credentials["password"] == "right"


def test_pgpassfile_names_the_file(no_password_env, tmp_path, monkeypatch):
    pgpass(no_password_env, "*:*:*:*:home\n")
    monkeypatch.setenv("PGPASSFILE", pgpass(tmp_path / "named", "*:*:*:*:named\n"))
    assert load(None, CONN, {}).password_from == f"password file {tmp_path}/named"
    assert load(None, CONN, {}).credentials["password"] == "named"
    monkeypatch.setenv("PGPASSFILE", "")
    assert load(None, CONN, {}).credentials["password"] == "home"


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604, 0o610])
def test_a_password_file_open_to_others_is_not_read(no_password_env, capsys, mode):
    path = pgpass(no_password_env, "*:*:*:*:s3cret\n", mode)
    got = load(None, CONN, {})
    assert "password" not in got.credentials
    assert capsys.readouterr().err == (f"warning: password file {path} is open to group or others (mode "
                                       f"{mode:04o}), so it is not read (libpq ignores it too): chmod 600 {path}\n")


# -- as the user runs it ----------------------------------------------------------------

@pytest.fixture
def reader(pg_engine, no_password_env):
    """A role with a password of its own that may read h8_creds.orders, and
    a throwaway HOME: (job arguments without a password, the password, env,
    the server's address)."""
    password = "reader:pw\\1"
    pg_engine.run("DROP SCHEMA IF EXISTS h8_creds CASCADE")
    pg_engine.run("DROP ROLE IF EXISTS h8_reader")
    pg_engine.run("CREATE ROLE h8_reader LOGIN PASSWORD 'reader:pw\\1'")
    pg_engine.run("CREATE SCHEMA h8_creds")
    pg_engine.run("CREATE TABLE h8_creds.orders (order_id integer PRIMARY KEY, amount integer)")
    pg_engine.run("INSERT INTO h8_creds.orders SELECT i, i % 7 FROM generate_series(1, 3000) i")
    pg_engine.run("ANALYZE h8_creds.orders")
    pg_engine.run("GRANT USAGE ON SCHEMA h8_creds TO h8_reader")
    pg_engine.run("GRANT SELECT ON h8_creds.orders TO h8_reader")
    env = {k: v for k, v in os.environ.items() if k not in PASSWORD_ENV}  # HOME: the throwaway one
    s = pg_engine.server
    args = conn_args({"type": "postgres", "host": s.host, "port": s.port, "database": s.database,
                      "user": "h8_reader"})
    try:
        yield [*args, "--schema", "h8_creds", "--table", "orders"], password, env, f"{s.host}:{s.port}"
    finally:
        pg_engine.run("DROP SCHEMA IF EXISTS h8_creds CASCADE")
        pg_engine.run("DROP ROLE IF EXISTS h8_reader")


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("where", ["PGPASSWORD", "~/.pgpass"])
def test_planning_and_spark_log_in_with_the_same_password(reader, where):
    from vyn_testing.fixtures import PG_JAR, require_spark

    require_spark(PG_JAR)
    args, password, env, _ = reader
    if where == "PGPASSWORD":
        env["PGPASSWORD"] = password
    else:
        escaped = password.replace("\\", "\\\\").replace(":", "\\:")
        pgpass(pathlib.Path(env["HOME"]) / ".pgpass", f"elsewhere:*:*:*:wrong\n127.0.0.1:*:*:h8_reader:{escaped}\n")
    proc = run_job(*args, "--partitions", "3", env=env)
    assert proc.returncode == 0, proc.stderr
    assert sum(partition_rows(proc.stdout)) == 3000
    assert cells(proc.stdout)["property password"] == ["****"]
    assert password not in proc.stdout + proc.stderr


@pytest.mark.servers
def test_a_password_file_open_to_others_is_refused_by_the_job_too(reader):
    args, password, env, address = reader
    path = pgpass(pathlib.Path(env["HOME"]) / ".pgpass", "*:*:*:*:" + password.replace("\\", "\\\\")
                  .replace(":", "\\:") + "\n", 0o644)
    proc = run_job(*args, "--plan-only", env=env)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.splitlines()[0] == (f"warning: password file {path} is open to group or others (mode "
                                           f"0644), so it is not read (libpq ignores it too): chmod 600 {path}")
    assert only_error_line(proc).startswith(f"error: no password given for {address}: ")
    assert password not in proc.stdout + proc.stderr


@pytest.mark.servers
@pytest.mark.parametrize("where", ["PGPASSWORD", "--conn"])
def test_a_wrong_password_names_where_it_came_from(reader, where):
    args, password, env, address = reader
    if where == "PGPASSWORD":
        env["PGPASSWORD"] = "stale"
        hint = "check the user and the password, which came from PGPASSWORD"
    else:
        args = [*args, "--conn", "password=stale"]
        hint = "check the user and password"
    proc = run_job(*args, "--plan-only", env=env)
    assert proc.returncode == 1, proc.stderr
    assert only_error_line(proc) == (f"error: authentication failed at {address}: password authentication "
                                     f'failed for user "h8_reader"; {hint}')
