"""What the daemons log: timestamps on stderr, no debug detail at the default level (no
backtrace at a normal stop, no function names), and lumo-agent's syslog with priorities."""

import os
import re
import signal
import socket
import subprocess

import lumo_live as L
import test_agent_cli as A

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")
# A backtrace line, a function name as the debug lines carry it, a pointer.
DETAIL = re.compile(r"Call Trace:|allocate_wheel|\(\+0x[0-9a-f]+\)")
POINTER = re.compile(r"\b0x[0-9a-f]{8,}\b")

# syslog(3) priorities of the daemon facility.
LOG_DAEMON = 3 << 3
LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO = 3, 4, 5, 6


def lumod_run(debug_level):
    """lumod started, a session that times out, a normal stop: its exit code and log."""
    w = L.World()
    try:
        ns = w.add_netns("logs", served=False)
        lumod = w.start_lumod(ns)
        if debug_level is not None:
            w.lumoctl(ns, "debug", str(debug_level), check=True)
        w.lumoctl(ns, "rx", "set", "--disc", "5", "--interval-us", "10000", "--detect-mult", "1",
                  check=True)
        # The session times out: a line at the default level.
        assert L.wait_until(lambda: "Session 5 timed out" in w.log_of(lumod), 10.0), \
            w.log_of(lumod)
        code = w.stop(lumod)
        return code, w.log_of(lumod)
    finally:
        w.close()


def test_lumod_stamps_its_lines_and_keeps_detail_for_debug():
    code, log = lumod_run(None)
    assert code == 0, log
    lines = log.splitlines()
    assert lines, log
    for line in lines:
        assert STAMP.match(line), line
    assert not DETAIL.search(log), log
    # No pointer either, but in the one warning whose text stays as it always was.
    assert not [line for line in lines
                if POINTER.search(line) and "WARNING: Found Vrf" not in line], log
    # The stop replays the namespaces' teardown: its warning stays, without the backtrace.
    assert "WARNING: Found Vrf" in log, log
    # At debug level 2 the backtrace is there again, after the warning.
    code, log = lumod_run(2)
    assert code == 0, log
    lines = log.splitlines()
    warning = next(i for i, line in enumerate(lines) if "WARNING: Found Vrf" in line)
    assert lines[warning + 1] == "Call Trace:", log


def test_agent_logs_to_stderr_with_timestamps():
    a = A.Agent()
    try:
        a.write_config(["p1"])
        proc = a.w.start_agent(a.ns, a.config, a.socket)
        assert L.wait_until(lambda: "running with 1 peers" in a.w.log_of(proc), 10.0)
        assert a.w.stop(proc) == 0
        log = a.w.log_of(proc)
        for line in log.splitlines():
            assert STAMP.match(line) and " lumo-agent: " in line, line
        assert "stopping; sessions stay with lumod" in log, log
    finally:
        a.close()


def test_agent_logs_to_syslog_with_priorities():
    a = A.Agent()
    dev = os.path.join(a.w.root, "dev")
    os.mkdir(dev)
    open(os.path.join(dev, "null"), "w").close()
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(os.path.join(dev, "log"))
    log.settimeout(0.2)
    try:
        a.write_config(["p1"])
        # A /dev of the agent's own (a private mount namespace) whose log socket is the test's.
        script = (f"mount --bind /dev/null {dev}/null && mount --bind {dev} /dev && "
                  f"exec nsenter --net={a.ns} {L.AGENT} --config {a.config} --log syslog")
        proc = subprocess.Popen(["unshare", "--mount", "sh", "-c", script],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        a.w.procs.append(proc)
        proc.log = open(os.devnull)
        got = []

        def received(pri, text):
            while True:
                try:
                    got.append(log.recv(4096).decode())
                except socket.timeout:
                    break
            return any(m.startswith(f"<{LOG_DAEMON | pri}>") and "lumo-agent[" in m and text in m
                       for m in got)
        assert L.wait_until(lambda: received(LOG_INFO, "running with 1 peers"), 15.0), got
        r = a.agent("reload", "--socket", a.socket)
        assert r.returncode == 0, r
        assert L.wait_until(lambda: received(LOG_NOTICE, "reloaded"), 5.0), got
        a.write_config(["p1"], extra="detect-mult = 0\n")
        r = a.agent("reload", "--socket", a.socket)
        assert r.returncode == 1, r
        assert L.wait_until(lambda: received(LOG_ERR, "reload refused"), 5.0), got
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, (out, err)
        assert received(LOG_INFO, "stopping"), got
        # Nothing went to stderr: the log went to syslog.
        assert err == "" and out == "", (out, err)
    finally:
        log.close()
        a.close()


if __name__ == "__main__":
    L.main([test_lumod_stamps_its_lines_and_keeps_detail_for_debug,
            test_agent_logs_to_stderr_with_timestamps,
            test_agent_logs_to_syslog_with_priorities])
