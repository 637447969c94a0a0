"""The host stand-in's adapters against real, throwaway servers."""

from __future__ import annotations

import importlib
import time
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest

from vyn.adapters.base import BaseAdapter, Table
from vyn.adapters.contracts.connection import Credentials


def _pg_in_transaction(adapter: BaseAdapter, auto_begin: bool) -> bool:
    # VACUUM is refused inside a transaction block.
    try:
        adapter.execute("VACUUM", auto_begin=auto_begin, fetch=False)
    except importlib.import_module("psycopg").errors.ActiveSqlTransaction:
        return True
    return False


def _mysql_in_transaction(adapter: BaseAdapter, auto_begin: bool) -> bool:
    _, table = adapter.execute("SELECT @@in_transaction", auto_begin=auto_begin)
    return bool(table.rows[0][0])


@dataclass(frozen=True)
class Session:
    """How a test sees a server's sessions and refusals."""

    session_id_sql: str
    session_alive_sql: str
    bad_password_text: str
    in_transaction: Callable[[BaseAdapter, bool], bool]


SESSIONS = {
    "postgres": Session(
        "SELECT pg_backend_pid()",
        "SELECT count(*) FROM pg_stat_activity WHERE pid = {}",
        "password authentication failed",
        _pg_in_transaction,
    ),
    "mariadb": Session(
        "SELECT CONNECTION_ID()",
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {}",
        "Access denied",
        _mysql_in_transaction,
    ),
}


@pytest.fixture
def session(engine) -> Session:
    return SESSIONS[engine.name]


@pytest.fixture
def adapter(engine) -> BaseAdapter:
    return engine.adapter


@pytest.fixture
def credentials(engine) -> Credentials:
    return engine.credentials()


@pytest.fixture
def table_name(adapter):
    name = f"t_{uuid.uuid4().hex[:12]}"
    yield name
    adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)


# -- plain contract objects ---------------------------------------------

def test_credentials_to_dict_keeps_absent_and_none_apart():
    creds = Credentials(type="postgres", host="db", password=None)
    settings = creds.to_dict()
    assert creds.type == "postgres"
    assert settings == {"host": "db", "password": None}
    settings["host"] = "changed"
    assert creds.to_dict()["host"] == "db"


def test_credentials_repr_hides_password():
    assert "s3cret" not in repr(Credentials(type="mysql", password="s3cret"))


def test_table_is_truthy_even_when_empty():
    assert Table() and len(Table()) == 0 and Table().column_names == ()
    table = Table([[1, "a"], [2, "b"]], ["id", "name"])
    assert table.rows == ((1, "a"), (2, "b"))
    assert table.rows[1][1] == "b"
    assert table.column_names == ("id", "name")


# -- against the servers -------------------------------------------------

@pytest.mark.servers
def test_round_trip(adapter, engine, table_name):
    assert isinstance(adapter, BaseAdapter)
    assert adapter.type() == engine.type

    _, table = adapter.execute(f"CREATE TABLE {table_name} (name VARCHAR(20), id INT)")
    assert table and table.rows == () and table.column_names == ()

    response, _ = adapter.execute(
        f"INSERT INTO {table_name} VALUES ('b', 1), ('50%', 2)", auto_begin=True, fetch=False)
    assert response.rows_affected == 2

    _, table = adapter.execute(f"SELECT name, id FROM {table_name} ORDER BY id")
    assert table.column_names == ("name", "id")
    assert table.rows == (("b", 1), ("50%", 2))
    assert all(type(row) is tuple for row in table.rows)

    _, table = adapter.execute(f"SELECT name FROM {table_name}", fetch=False)
    assert table and table.rows == ()


@pytest.mark.servers
@pytest.mark.parametrize("auto_begin", [False, True])
def test_refused_statement_raises_driver_error(adapter, engine, session, auto_begin):
    with pytest.raises(engine.driver_error, match="no_such_table"):
        adapter.execute("SELECT * FROM no_such_table", auto_begin=auto_begin)
    # A failed transaction must be rolled back, not left open.
    assert adapter.execute("SELECT 1")[1].rows == ((1,),)
    assert not session.in_transaction(adapter, False)


@pytest.mark.servers
@pytest.mark.parametrize("auto_begin", [False, True])
def test_auto_begin_controls_transaction(adapter, session, auto_begin):
    assert session.in_transaction(adapter, auto_begin) is auto_begin


@pytest.mark.servers
@pytest.mark.parametrize("auto_begin", [False, True])
def test_work_is_visible_to_other_connections(adapter, engine, credentials, table_name, auto_begin):
    adapter.execute(f"CREATE TABLE {table_name} (id INT)")
    adapter.execute(f"INSERT INTO {table_name} VALUES (7)", auto_begin=auto_begin)
    with engine.adapter_class()(credentials) as other:
        assert other.execute(f"SELECT id FROM {table_name}")[1].rows == ((7,),)


def _wait_until_gone(observer, session, session_id) -> bool:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if observer.execute(session.session_alive_sql.format(session_id))[1].rows[0][0] == 0:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.servers
@pytest.mark.parametrize("how", ["close", "with"])
def test_close_ends_server_session(adapter, engine, session, credentials, how):
    subject = engine.adapter_class()(credentials)
    if how == "close":
        session_id = subject.execute(session.session_id_sql)[1].rows[0][0]
        subject.close()
    else:
        with subject:
            session_id = subject.execute(session.session_id_sql)[1].rows[0][0]
    assert _wait_until_gone(adapter, session, session_id)

    # Closed adapters reconnect on demand.
    try:
        assert subject.execute(session.session_id_sql)[1].rows[0][0] != session_id
    finally:
        subject.close()


@pytest.mark.servers
def test_wrong_password_fails_on_first_execute(engine, session, credentials):
    settings = {**credentials.to_dict(), "password": "wrong"}
    subject = engine.adapter_class()(Credentials(type=credentials.type, **settings))  # lazy: no error yet
    with pytest.raises(engine.driver_error, match=session.bad_password_text):
        subject.execute("SELECT 1")
    subject.close()
