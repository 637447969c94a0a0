import sys
from pathlib import Path

import pytest

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError
from vyn_testing import twin

pytest_plugins = ["vyn_testing.fixtures"]

# Test modules import from one another by module name, across folders too
# (their names are unique, as pytest's default import mode needs): every
# folder goes on the path here, whichever of them a run collects.
sys.path += [str(Path(__file__).parent / folder) for folder in ("jdbc_utils", "read_plan", "job", "host", "stubs")]


@pytest.hookimpl(tryfirst=True)  # before -m deselects: every test is seen
def pytest_collection_modifyitems(config, items):
    """A test that starts a database server says so: ``servers`` on the test
    or its module (``pytestmark``), which CI's stages select on (the unit
    stages run ``-m "not servers and not spark"``).  A test whose fixtures
    include a server fixture without it is a collection error here; one
    that picks a server fixture at run time fails in the unit stages
    (VYN_NO_SERVERS, vyn_testing/fixtures.py)."""
    from vyn_testing.fixtures import SERVER_FIXTURES  # loaded as the plugin by now

    unmarked = [item.nodeid for item in items
                if not item.get_closest_marker("servers")
                and set(getattr(getattr(item, "_fixtureinfo", None), "names_closure", ())) & SERVER_FIXTURES]
    if unmarked:
        raise pytest.UsageError("tests with a server fixture but no 'servers' mark (pytestmark = "
                                "pytest.mark.servers): " + ", ".join(unmarked))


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
