import pytest

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError

pytest_plugins = ["vyn_testing.fixtures"]


@pytest.fixture
def ju():
    """The module, with Docker mode off before and after the test."""
    jdbc_utils.set_docker_mode(False)
    yield jdbc_utils
    jdbc_utils.set_docker_mode(False)


@pytest.fixture
def creds():
    """Builds host credentials: creds("postgres", database="x", ...)."""
    return lambda adapter_type, **settings: Credentials(type=adapter_type, **settings)


@pytest.fixture
def error_class():
    return VynRuntimeError
