"""Docker mode proven without Docker: a Spark worker in a network namespace
that stands for a container (its own loopback, a veth pair to the host,
host.docker.internal mapped to the host side, where the test's PostgreSQL
also listens), the driver outside.  The credentials say localhost: with
Docker mode off the executor's localhost has no database, with it on the
same read succeeds."""

from __future__ import annotations

import os

import pytest

from vyn_testing import Unavailable
from vyn_testing.engines import connected
from vyn_testing.fixtures import PG_JAR, require_spark, unavailable
from vyn_testing.job_runs import cells, conn_args, only_error_line, partition_rows, run_job
from vyn_testing.netns import isolated_network
from vyn_testing.postgres import running_postgres
from vyn_testing.spark_cluster import running_cluster
from vyn_testing.tables import seed_demo_table

ROWS = 5_000

# The driver's host answers host.docker.internal as Docker Desktop's does:
# the driver runs in a mount namespace of its own with that hosts file
# (its network is the host's).
HOSTS_FOR = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"']


@pytest.fixture(scope="module")
def container_world(tmp_path_factory):
    """(network, server, cluster): PostgreSQL on loopback and the host side
    of the veth pair, a master there, one worker inside the namespace."""
    require_spark(PG_JAR)
    try:
        with isolated_network() as net, \
                running_postgres(database="vyn_docker", listen=("127.0.0.1", net.host_address),
                                 clients=(net.subnet,)) as server, \
                running_cluster(workers=1, master_host=net.host_address, worker_host=net.inner_address,
                                worker_prefix=net.exec_prefix) as cluster:
            with connected("postgres", server) as engine:
                seed_demo_table(engine.adapter, ROWS)
            hosts = tmp_path_factory.mktemp("hosts") / "hosts"
            hosts.write_text(net.hosts_text())
            yield net, server, cluster, str(hosts)
    except Unavailable as e:
        unavailable(str(e))


def job_args(world) -> list[str]:
    net, server, cluster, _ = world
    return [*conn_args({"type": "postgres", **server.settings()}, host="localhost"), "--partitions", "2",
            "--master", cluster.url, "--driver-host", net.host_address]


@pytest.mark.spark
def test_docker_mode_off_fails_on_the_workers_loopback(container_world):
    proc = run_job(*job_args(container_world))
    assert proc.returncode == 1, proc.stderr
    port = container_world[1].port
    assert only_error_line(proc) == (
        f"error: connection refused by localhost:{port} on an executor: an executor's localhost is its own "
        "machine or container; use the database's address, or --docker for workers in Docker")


@pytest.mark.spark
def test_docker_mode_on_reads_every_row_from_inside(container_world):
    hosts = container_world[3]
    proc = run_job(*job_args(container_world), "--docker", launcher=[*HOSTS_FOR, hosts])
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert table["JDBC URL"][0].startswith("jdbc:postgresql://host.docker.internal:")
    assert sum(partition_rows(proc.stdout)) == ROWS
    assert table["total"] == [f"{ROWS:,}", "= SELECT count(*)", "", ""]
    assert {table[f"partition {i}"][3] for i in range(2)} == {"0"}  # the worker in the namespace
    assert os.path.exists(container_world[2].work_dirs[0])
