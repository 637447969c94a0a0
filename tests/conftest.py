import inspect
import os

import pytest

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError
from vyn_testing import twin

pytest_plugins = ["vyn_testing.fixtures"]


def _picks_fixtures_at_run_time(fixturedefs) -> bool:
    try:
        source = inspect.getsource(fixturedefs[-1].func)
        return "getfixturevalue" in source or "engine_for(" in source
    except (OSError, TypeError):
        return False


def pytest_collection_modifyitems(config, items):
    """Marks ``servers`` the tests that start a database server: those whose
    fixtures include a server fixture, and (to be safe) those with a fixture
    that picks its fixtures at run time, as the per-engine ones do.  CI runs
    the rest (``-m "not servers and not spark"``) on every interpreter."""
    from vyn_testing.fixtures import SERVER_FIXTURES  # loaded as the plugin by now

    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None or item.get_closest_marker("servers"):
            continue
        names = set(info.names_closure)
        if names & SERVER_FIXTURES or any(_picks_fixtures_at_run_time(defs)
                                          for name, defs in info.name2fixturedefs.items() if defs):
            item.add_marker(pytest.mark.servers)


@pytest.hookimpl(tryfirst=True)
def pytest_fixture_setup(fixturedef, request):
    # CI's unit stage sets VYN_NO_SERVERS: a server started there means a
    # test the marking above missed, which would then run in the wrong stage.
    if fixturedef.argname in ("pg_server", "mariadb_server") and os.environ.get("VYN_NO_SERVERS"):
        pytest.fail(f"{fixturedef.argname} started in a run without servers: mark the test 'servers'",
                    pytrace=False)

# The module and its plain-Python twin (vyn_testing/twin.py): behaviour
# tests that hold for both take the `impl` fixture, so that the same cases
# check the twin's fidelity.
IMPLEMENTATIONS = {"module": jdbc_utils, "twin": twin}


@pytest.fixture
def ju():
    """The module, with Docker mode off before and after the test."""
    jdbc_utils.set_docker_mode(False)
    yield jdbc_utils
    jdbc_utils.set_docker_mode(False)


@pytest.fixture(params=list(IMPLEMENTATIONS))
def impl(request):
    """The module, then the twin, with Docker mode off before and after."""
    module = IMPLEMENTATIONS[request.param]
    module.set_docker_mode(False)
    yield module
    module.set_docker_mode(False)


@pytest.fixture
def creds():
    """Builds host credentials: creds("postgres", database="x", ...)."""
    return lambda adapter_type, **settings: Credentials(type=adapter_type, **settings)


@pytest.fixture
def error_class():
    return VynRuntimeError
