"""An isolated network that stands for a Docker container, for the tests.

``isolated_network()`` (root only) makes a network namespace with its own
loopback and a veth pair to the host side, each end with an address of a
private /30, and ``/etc/netns/<name>/hosts`` mapping host.docker.internal
to the host-side address, which ``ip netns exec`` mounts over /etc/hosts
for what runs inside.  Processes inside, the veth pair, the namespace and
the hosts file are removed at the end, whatever happens.
"""

from __future__ import annotations

import os
import secrets
import shutil
import signal
import subprocess
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator

from vyn_testing import Unavailable
from vyn_testing.processes import cleanup_guard

__all__ = ["IsolatedNetwork", "isolated_network"]

HOSTS = "127.0.0.1 localhost\n{host} host.docker.internal\n"


@dataclass(frozen=True)
class IsolatedNetwork:
    name: str
    host_address: str    # the host side of the veth pair
    inner_address: str   # inside the namespace
    subnet: str          # both, as a CIDR

    @property
    def exec_prefix(self) -> tuple[str, ...]:
        """Prefix of a command that runs inside the namespace."""
        return ("ip", "netns", "exec", self.name)

    def hosts_text(self) -> str:
        return HOSTS.format(host=self.host_address)


def _ip(*args: str) -> None:
    proc = subprocess.run(["ip", *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {proc.stderr.strip()}")


@contextmanager
def isolated_network() -> Iterator[IsolatedNetwork]:
    if os.geteuid() != 0:
        raise Unavailable("network namespaces need root")
    if shutil.which("ip") is None:
        raise Unavailable("the ip command is missing (apt-get install iproute2)")
    tag = secrets.token_hex(3)
    name, host_if, inner_if = f"vyn-{tag}", f"vynh{tag}", f"vync{tag}"
    # A /30 in 10.213.0.0/16, chosen at random so that runs side by side differ.
    third, fourth = secrets.randbelow(256), 4 * secrets.randbelow(64)
    base = f"10.213.{third}."
    net = IsolatedNetwork(name, f"{base}{fourth + 1}", f"{base}{fourth + 2}", f"{base}{fourth}/30")
    hosts_dir = f"/etc/netns/{name}"

    def remove() -> None:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        subprocess.run(["ip", "link", "del", host_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(hosts_dir, ignore_errors=True)

    with cleanup_guard(remove):
        try:
            _ip("netns", "add", name)
        except RuntimeError as e:
            raise Unavailable(f"this machine refuses network namespaces: {e}") from None
        _ip("link", "add", host_if, "type", "veth", "peer", "name", inner_if)
        _ip("link", "set", inner_if, "netns", name)
        _ip("addr", "add", f"{net.host_address}/30", "dev", host_if)
        _ip("link", "set", host_if, "up")
        for args in (("addr", "add", f"{net.inner_address}/30", "dev", inner_if),
                     ("link", "set", inner_if, "up"), ("link", "set", "lo", "up")):
            _ip("netns", "exec", name, "ip", *args)
        os.makedirs(hosts_dir, exist_ok=True)
        with open(os.path.join(hosts_dir, "hosts"), "w") as f:
            f.write(net.hosts_text())
        yield net
