"""scripts/test.sh itself: --help starts nothing, and a stopped run ends
every stage's processes and never reads as a pass.  It runs on a copy of
scripts/ in a throwaway tree, where provisioning fails loudly."""
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

# A stage that sleeps, with one child in the stage's process group and one
# in a group of its own (as wheels.sh's check runs under timeout).
FAKE_STAGES = """
stage_wheels() {
  sleep 600 & echo $! >> "$FAKE_PIDS"
  timeout 600 sleep 600 & echo $! >> "$FAKE_PIDS"
  wait
}
"""


# The script as a user runs it: without the sanitizers stage's preloaded
# runtime, under which procps' ps hangs.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(SCRIPTS, tmp_path / "scripts")
    (tmp_path / "scripts" / "provision.sh").write_text(
        'if [ -n "${FAKE_PROVISION_FAILS:-}" ]; then touch provisioned; echo "provisioning ran" >&2; exit 1; fi\n')
    (tmp_path / "stages.sh").write_text(FAKE_STAGES)
    return tmp_path


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def poll(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_the_stages_and_starts_nothing(tree, flag):
    proc = subprocess.run(["bash", "scripts/test.sh", flag], cwd=tree, capture_output=True, text=True, timeout=60,
                          env={**ENV, "FAKE_PROVISION_FAILS": "1"}, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    assert "bash scripts/test.sh [--stage STAGE]" in proc.stdout
    for stage in ("lint", "servers-pg18", "sanitizers", "wheels"):
        assert re.search(rf"^ +{re.escape(stage)} ", proc.stdout, re.M), stage
    assert not (tree / "build").exists() and not (tree / "provisioned").exists()
    assert "provisioning ran" not in proc.stderr


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_run_ends_every_stage_process_and_reports_no_pass(tree, sig, status):
    pids = tree / "pids"
    env = {**ENV, "VYN_TEST_STAGES": str(tree / "stages.sh"), "FAKE_PIDS": str(pids)}
    # A session of its own: the signal goes to the script's group, as Ctrl-C's does.  SIGINT at its
    # default (a runner may ignore it, and bash cannot trap a signal ignored on entry).
    proc = subprocess.Popen(["bash", "scripts/test.sh", "--stage", "wheels"], cwd=tree, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert poll(lambda: pids.exists() and len(pids.read_text().split()) == 2), "the fake stage did not start"
        children = [int(p) for p in pids.read_text().split()]
        os.killpg(proc.pid, sig)
        out, _ = proc.communicate(timeout=120)
        assert proc.returncode == status, out
        assert poll(lambda: not any(alive(p) for p in children)), f"still running: {children}\n{out}"
        assert not re.search(r"\d+ passed|: ok in", out), out
        assert out.rstrip().splitlines()[-1].startswith("== stopped"), out
    finally:  # what a failed run left: the script's group and the fake stage's sleeps
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for pid in (int(p) for p in pids.read_text().split()) if pids.exists() else ():
            if alive(pid):
                os.killpg(os.getpgid(pid), signal.SIGKILL)  # the stage's group, or timeout's with its sleep


# Two stages that each wait a while for the other to start: side by side they
# meet at once; one after the other, the first gives up and ends first.
MEMORY_STAGES = """
meet() {
  echo "start $1" >> "$FAKE_LOG"
  for _ in $(seq 200); do grep -q "start $2" "$FAKE_LOG" && break; sleep 0.1; done
  echo "end $1" >> "$FAKE_LOG"
}
stage_sanitizers() { meet sanitizers wheels; }
stage_wheels() { meet wheels sanitizers; }
stage_memory() { echo $((mem_total * FAKE_SHARE / 100)); }
"""


@pytest.mark.parametrize("share, side_by_side", [(1, True), (60, False)], ids=["they fit", "one at a time"])
def test_stages_run_side_by_side_only_as_far_as_memory_holds(tree, share, side_by_side):
    (tree / "stages.sh").write_text(MEMORY_STAGES)
    log = tree / "order"
    env = {**ENV, "VYN_TEST_STAGES": str(tree / "stages.sh"), "FAKE_LOG": str(log), "FAKE_SHARE": str(share)}
    proc = subprocess.run(["bash", "scripts/test.sh", "--stage", "sanitizers", "--stage", "wheels"], cwd=tree,
                          env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    order = log.read_text().split("\n")[:4]
    if side_by_side:
        assert order[0].startswith("start") and order[1].startswith("start"), order
    else:
        assert order == ["start sanitizers", "end sanitizers", "start wheels", "end wheels"], order
        assert "-- wheels waits for memory" in proc.stdout
    assert re.search(r"^  sanitizers +\d+m\d\ds +\d+\.\dG  ok", proc.stdout, re.M), proc.stdout
