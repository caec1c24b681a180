"""lumod stops promptly on SIGTERM while SCHED_FIFO threads of another process (a benchmark,
say) hold every CPU its softirq threads are pinned to, at their own priority."""

import os
import signal
import subprocess
import sys

import lumo_live as L

STOP_BOUND_S = 10.0

# Spins SCHED_FIFO on one CPU until killed; the guard only ends it if the test cannot.
HOG = """
import os, sys, time
cpu, prio = int(sys.argv[1]), int(sys.argv[2])
os.sched_setaffinity(0, {cpu})
os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(prio))
print("on", flush=True)
guard = time.monotonic() + 60
while time.monotonic() < guard:
    pass
"""


def softirq_threads(pid):
    """[(tid, its CPUs, policy, priority)] of lumod's softirq threads."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if not f.read().startswith("lumo_sirq/"):
                    continue
            t = int(tid)
            found.append((t, os.sched_getaffinity(t), os.sched_getscheduler(t),
                          os.sched_getparam(t).sched_priority))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def stop_while_cpus_are_held(lumod_args, expected_policy, hog_priority):
    w = L.World()
    hogs = []
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home, *lumod_args)
        assert L.wait_until(lambda: softirq_threads(lumod.pid), 5.0), "no softirq thread"
        threads = softirq_threads(lumod.pid)
        cpus = set()
        for tid, allowed, policy, priority in threads:
            assert len(allowed) == 1, (tid, allowed)
            assert policy == expected_policy, (tid, policy)
            cpus |= allowed
        prio = hog_priority if hog_priority is not None else threads[0][3]
        for cpu in sorted(cpus):
            hog = subprocess.Popen([sys.executable, "-c", HOG, str(cpu), str(prio)],
                                   stdout=subprocess.PIPE, text=True)
            hogs.append(hog)
            assert hog.stdout.readline().strip() == "on", f"hog on CPU {cpu} did not start"

        lumod.send_signal(signal.SIGTERM)
        try:
            rc = lumod.wait(STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"lumod still running {STOP_BOUND_S} s after SIGTERM with "
                                 f"CPUs {sorted(cpus)} held")
        assert rc == 0, w.log_of(lumod)
        assert all(h.poll() is None for h in hogs), "a hog ended before lumod stopped"
    finally:
        for h in hogs:
            h.kill()
            h.wait()
        w.close()


def test_stop_with_real_time_softirq_threads():
    # The hogs run at the softirq threads' priority: FIFO keeps those threads behind them.
    stop_while_cpus_are_held([], os.SCHED_FIFO, None)


def test_stop_with_no_rt():
    stop_while_cpus_are_held(["--no-rt"], os.SCHED_OTHER, 1)


if __name__ == "__main__":
    L.main([test_stop_with_real_time_softirq_threads, test_stop_with_no_rt])
