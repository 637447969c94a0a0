"""Uses every public function of the module; checked with mypy --strict."""

from typing import Optional

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.base import BaseAdapter
from vyn.adapters.contracts.connection import Credentials


def plan(adapter: BaseAdapter, credentials: Credentials) -> Optional[str]:
    jdbc_utils.set_docker_mode(True)
    url, properties = jdbc_utils.build_jdbc_config(credentials)
    driver: str = properties["driver"]
    column = jdbc_utils.auto_detect_partition_column(adapter, "public", "orders")
    if column is None:
        return None
    lower, upper = jdbc_utils.estimate_partition_bounds(adapter, "public", "orders", column)
    span: int = upper - lower
    drivers: dict[str, str] = jdbc_utils.JDBC_DRIVER_MAPPING
    return f"{url} {driver} {column} {span} {len(drivers)}"


def refused(credentials: Credentials) -> str:
    try:
        jdbc_utils.build_jdbc_config(credentials)
    except jdbc_utils.VynRuntimeError as error:
        return str(error)
    return ""
