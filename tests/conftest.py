import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import jdbc_utils_twin  # noqa: E402
import vyn.compute.jdbc_utils as jdbc_utils  # noqa: E402
from vyn.adapters.contracts.connection import Credentials  # noqa: E402
from vyn_common.exceptions import VynRuntimeError  # noqa: E402

pytest_plugins = ["vyn_testing.fixtures"]

# The module and its plain-Python twin (bench/jdbc_utils_twin.py): behaviour
# tests that hold for both take the `impl` fixture, so that the same cases
# check the twin's fidelity.
IMPLEMENTATIONS = {"module": jdbc_utils, "twin": jdbc_utils_twin}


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
