"""Command lines of lumod and lumoctl: wrong ones are refused with a message and exit code 2,
and the module parameters given to lumod are what lumoctl status reports."""

import json
import os
import struct
import subprocess

import lumo_live as L
import stats_live as S

LUMOD_BAD = [
    ["--hz", "300"],
    ["--hz", "fast"],
    ["--log", "file"],
    ["--wheel_cpus", "0x1zz"],
    ["--wheel_cpus", "4294967296"],
    ["--wheel_cpus", "-1"],
    ["--netns-dir", "/nonexistent-lumo-dir"],
    ["--netns-dir", "/etc/hostname"],
    ["--control-name", ""],
    ["--control-name", "x" * 101],
    ["--client-queue-bytes", "100"],
    ["--client-queue-bytes", "lots"],
    ["--rx-ring-kib", "100"],
    ["--rx-ring-kib", "32"],
    ["--frobnicate"],
    ["extra-argument"],
]

LUMOCTL_BAD = [
    [],
    ["frobnicate"],
    ["debug"],
    ["debug", "256"],
    ["debug", "-1"],
    ["debug", "--disc", "4294967296", "1"],
    ["debug", "--bogus", "1"],
    ["--timeout", "0", "status"],
    ["status", "--yaml"],
    # Values that can only be mistakes, refused before lumod is asked.
    ["debug", "4"],
    ["rx", "set", "--disc", "0", "--interval-us", "1000"],
    ["rx", "set", "--disc", "1", "--interval-us", "0"],
    ["rx", "set", "--disc", "1", "--interval-us", "1000", "--detect-mult", "0"],
    ["rx", "set", "--disc", "1", "--interval-us", "1000", "--auth", "md5"],
    ["rx", "del", "--disc", "0"],
    ["tx", "set", "--disc", "1", "--src", "192.0.2.1", "--dst", "192.0.2.2", "--auth", "sha1"],
    ["tx", "set", "--disc", "1", "--src", "192.0.2.1", "--dst", "192.0.2.2", "--period", "0"],
    ["tx", "set", "--disc", "1", "--src", "192.0.2.1", "--dst", "192.0.2.2", "--detect-mult",
     "0"],
    ["tx", "del", "--disc", "0"],
    ["sync", "--sweep"],
]

# (arguments, what the message must say): the valid range, or what is missing.
LUMOCTL_EXPLAINED = [
    (["frobnicate"], "lumoctl: unknown subcommand 'frobnicate'\n"),
    (["rx", "frob"], "lumoctl: unknown subcommand 'frob' of 'rx'\n"),
    (["debug", "4"], "not in range 0 to 3"),
    (["rx", "set", "--disc", "1", "--interval-us", "0"], "not in range 1 to 4294967295"),
    (["rx", "set", "--disc", "1", "--interval-us", "9", "--detect-mult", "0"], "range 1 to 255"),
    (["rx", "set", "--disc", "1", "--interval-us", "9", "--auth", "md5"], "needs --key-file"),
    (["rx", "del", "--disc", "0"], "not in range 1 to 4294967295"),
    (["sync", "--sweep"], "add --yes"),
]


def test_wrong_lumod_options():
    w = L.World()
    try:
        # In a namespace of the test's own, so that a case parsed by mistake serves nothing real.
        ns = w.add_netns("options", served=False)
        for args in LUMOD_BAD:
            argv = ["nsenter", f"--net={ns}", L.LUMOD, "--netns-dir", w.served, *args]
            try:
                r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"lumod {args} did not refuse its command line")
            assert r.returncode == 2, (args, r.returncode, r.stderr)
            assert r.stderr.startswith("lumod: "), (args, r.stderr)
            assert r.stdout == "", (args, r.stdout)
        r = subprocess.run([L.LUMOD, "--help"], capture_output=True, text=True, timeout=10)
        assert r.returncode == 0 and "--wheel_cpus" in r.stdout, r
    finally:
        w.close()


def test_wrong_lumoctl_options():
    # In a namespace without lumod: a command line refused only once connected would exit 1.
    w = L.World()
    try:
        ns = w.add_netns("options", served=False)
        for args in LUMOCTL_BAD:
            r = L.run(["nsenter", f"--net={ns}", L.LUMOCTL, *args], check=False, timeout=10)
            assert r.returncode == 2, (args, r.returncode, r.stderr)
            assert r.stderr.startswith("lumoctl: "), (args, r.stderr)
        for args, text in LUMOCTL_EXPLAINED:
            r = L.run(["nsenter", f"--net={ns}", L.LUMOCTL, *args], check=False, timeout=10)
            assert r.returncode == 2 and text in r.stderr, (args, r.stderr)
    finally:
        w.close()
    r = subprocess.run([L.LUMOCTL, "--netns", "a/b", "status"], capture_output=True, text=True)
    assert r.returncode == 1, r
    assert r.stderr == "lumoctl: namespace name 'a/b': Invalid argument\n", r.stderr
    r = subprocess.run([L.LUMOCTL, "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and "--netns" in r.stdout and "debug" in r.stdout, r


def test_version_and_short_options():
    for tool, name in ((L.LUMOD, "lumod"), (L.LUMOCTL, "lumoctl"), (L.AGENT, "lumo-agent")):
        r = L.run([tool, "--version"], check=False)
        assert r.returncode == 0 and r.stdout.startswith(name + " "), (tool, r)
        assert r.stdout.split()[1][0].isdigit(), r.stdout
        r = L.run([tool, "--help"], check=False)
        assert r.returncode == 0 and "Usage:" in r.stdout, (tool, r)
        assert "--version" in r.stdout, (tool, r.stdout)
    r = L.run([L.AGENT, "--frobnicate"], check=False)
    assert r.returncode == 2 and r.stderr.startswith("lumo-agent: "), r
    r = L.run([L.AGENT, "frobnicate"], check=False)
    assert r.returncode == 2 and "unknown subcommand 'frobnicate'" in r.stderr, r
    w = L.World()
    try:
        home = w.add_netns("short", served=False)
        other = w.add_netns("other")
        w.start_lumod(home)
        assert L.wait_until(lambda: S.served(other), 15.0)
        # -n NETNS and -j as iproute2 has them, before or after the command.
        long_form = json.loads(w.lumoctl(home, "--netns", "other", "status", "--json",
                                         check=True).stdout)
        for args in (["-n", "other", "-j", "status"], ["status", "-j", "-n", "other"]):
            short = json.loads(w.lumoctl(home, *args, check=True).stdout)
            assert short["namespace_id"] == long_form["namespace_id"], (args, short)
        assert json.loads(w.lumoctl(home, "-j", "stats", check=True).stdout) == {"vrfs": []}
    finally:
        w.close()


def test_operator_actions_are_logged():
    w = L.World()
    try:
        home = w.add_netns("actions", served=False)
        other = w.add_netns("other")
        lumod = w.start_lumod(home)
        assert L.wait_until(lambda: S.served(other), 15.0)
        other_id = json.loads(w.lumoctl(home, "-n", "other", "-j", "status", check=True).stdout)[
            "namespace_id"]
        home_id = json.loads(w.lumoctl(home, "-j", "status", check=True).stdout)["namespace_id"]
        for args in (["rx", "set", "--disc", "7", "--interval-us", "100000", "--no-timer"],
                     ["tx", "set", "--disc", "8", "--src", "127.0.0.1", "--dst", "127.0.0.2"],
                     ["rx", "del", "--disc", "7"],
                     ["tx", "del", "--disc", "8"],
                     ["stats", "--clear"],
                     ["-n", "other", "rx", "set", "--disc", "9", "--interval-us", "100000"]):
            w.lumoctl(home, *args, check=True)
        w.lumoctl(home, "sync", "--mark", check=True)
        r = w.lumoctl(home, "sync", "--sweep")
        assert r.returncode == 2 and "--yes" in r.stderr, r
        w.lumoctl(home, "sync", "--sweep", "--yes", check=True)
        # The sweep cleared the VRF no message reached since the mark: the other namespace's.
        assert json.loads(w.lumoctl(home, "-n", "other", "-j", "stats", check=True).stdout) == \
            {"vrfs": []}

        def logged():
            log = w.log_of(lumod)
            return all(line in log for line in (
                f"set rx session 7 (namespace {home_id})",
                f"set tx packet 8 (namespace {home_id})",
                f"deleted rx session 7 (namespace {home_id})",
                f"deleted tx packet 8 (namespace {home_id})",
                f"cleared the statistics (namespace {home_id})",
                f"set rx session 9 (namespace {other_id})",
                f"started the mark phase (namespace {home_id})",
                f"sweep cleared namespace {other_id}: 1 rx sessions, 0 tx packets",
                f"swept the VRFs not marked since the mark (namespace {home_id})"))
        assert L.wait_until(logged, 5.0), w.log_of(lumod)
        assert "sweep cleared namespace {home_id}" not in w.log_of(lumod)
    finally:
        w.close()


def expected_wheel_mask(wheel_cpus):
    """The wheel CPUs of a machine without isolcpus and with more than two CPUs; None when this
    machine is not like that."""
    with open("/proc/cmdline") as f:
        cmdline = f.read()
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    if "isolcpus" in cmdline or online <= 2 or len(os.sched_getaffinity(0)) != online:
        return None
    return wheel_cpus & 0xFFFF & ((1 << min(online, 16)) - 1)


def test_parameters_are_reported():
    # Two CPUs this process (and so lumod) may run on, and a bit above the 16 that count.
    low = [c for c in sorted(os.sched_getaffinity(0)) if c < 16][:2]
    wheel_cpus = 0x10000 | sum(1 << c for c in low)
    w = L.World()
    try:
        ns = w.add_netns("params", served=False)
        w.start_lumod(ns, "--hz", "250", "--wheel_cpus", hex(wheel_cpus), "--no-rt",
                      "--toggle_BfdShmemStats_enabled", "--client-queue-bytes", "1048576")
        r = w.lumoctl(ns, "status", "--json")
        assert r.returncode == 0, r.stderr
        st = json.loads(r.stdout)
        assert st["hz"] == 250, st
        assert st["wheel_cpus"] == wheel_cpus, st
        assert st["toggle_BfdShmemStats_enabled"] is True, st
        assert st["vrf_reachable"] is True, st
        mask = expected_wheel_mask(wheel_cpus)
        if mask is not None:
            want = [cpu for cpu in range(16) if mask & (1 << cpu)]
            assert st["wheel_cpu_list"] == want and st["num_tx_wheels"] == len(want), st
        r = w.lumoctl(ns, "status")
        assert f"wheel_cpus                    {hex(wheel_cpus)}" in r.stdout, r.stdout
    finally:
        w.close()


def receive_thread_cpus(pid):
    """The CPUs each receive thread of lumod `pid` may run on, as sets."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if not f.read().startswith("lumo_rx/"):
                continue
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            line = next(ln for ln in f if ln.startswith("Cpus_allowed_list:"))
        cpus = set()
        for part in line.split(":", 1)[1].strip().split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        out.append(cpus)
    return out


def test_wheels_on_the_cpus_lumod_may_use():
    """Under a CPU affinity (a container's cpuset, systemd CPUAffinity=) lumod puts its wheels on
    CPUs it may run on, reports them by the machine's numbers, and refuses to start when the
    wheel mask names none of them. Its receive threads run on the allowed CPUs without a wheel,
    or on all of them when each has a wheel, as `lumoctl status` says."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 3:
        print("skipped: needs three CPUs to confine lumod to")
        return
    last3 = allowed[-3:]
    mask_of = lambda cpus: sum(1 << c for c in cpus)
    cases = [
        # (CPUs lumod may run on, --wheel_cpus or None, wheel CPUs expected: a subset of these,
        # how many)
        (last3, None, last3, 1),
        (last3, hex(mask_of(c for c in last3 if c < 16)), [c for c in last3 if c < 16],
         len([c for c in last3 if c < 16])),
        # Two CPUs: the wheel on the first, whatever the mask.
        (allowed[:2], hex(mask_of(c for c in allowed[:2] if c < 16)), allowed[:1], 1),
    ]
    w = L.World()
    try:
        for i, (cpus, mask, expect_in, count) in enumerate(cases):
            if count == 0:
                continue
            taskset = ["taskset", "-c", ",".join(map(str, cpus))]
            ns = w.add_netns(f"cpus{i}", served=False)
            args = ["--wheel_cpus", mask] if mask else []
            proc = w.spawn(ns, [*taskset, L.LUMOD, "--netns-dir", w.served, *args],
                           os.path.join(w.root, f"lumod-cpus{i}.log"))
            assert L.wait_until(lambda: proc.poll() is not None or S.served(ns), 15.0), \
                w.log_of(proc)
            assert proc.poll() is None, (mask, w.log_of(proc))
            r = w.lumoctl(ns, "status", "--json")
            assert r.returncode == 0, r.stderr
            st = json.loads(r.stdout)
            assert st["online_cpus"] == len(cpus), st
            assert st["num_tx_wheels"] == count and len(st["wheel_cpu_list"]) == count, st
            assert set(st["wheel_cpu_list"]) <= set(expect_in), (mask, st, cpus)
            free = [c for c in cpus if c not in st["wheel_cpu_list"]]
            want_rx = free or cpus
            assert st["rx_cpu_list"] == want_rx, (st, cpus)
            threads = receive_thread_cpus(proc.pid)
            assert threads and all(len(t) == 1 and t <= set(want_rx) for t in threads), \
                (threads, want_rx)
            text = w.lumoctl(ns, "status").stdout
            assert "receive thread CPUs           " + ",".join(map(str, want_rx)) in text, text
            with L.Client(ns) as c:
                data = S.ipv4_udp("10.9.0.1", "10.9.0.2", S.bfd_packet(0x5100 + i, 1, 100000))
                assert c.request(L.MSG_TX_SET_PACKET,
                                 S.tx_set_packet(0x5100 + i, data, 100000)) == 0
                assert c.request(L.MSG_TX_DELETE_PACKET, struct.pack("=I", 0x5100 + i)) == 0
            assert w.stop(proc) == 0

        # A mask that names only CPUs lumod may not run on leaves no wheel: refused.
        taskset = ["taskset", "-c", ",".join(map(str, last3))]
        outside = [c for c in range(16) if c not in last3][:2]
        ns = w.add_netns("nowheel", served=False)
        rc, err = w.start_refused(ns, "--wheel_cpus", hex(mask_of(outside)), prefix=taskset)
        assert rc == 1, (rc, err)
        assert err.count("\n") == 1 and err.startswith("lumod: wheel CPUs: "), err
        assert ",".join(map(str, last3)) in err or f"{last3[0]}-{last3[-1]}" in err, err
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_wrong_lumod_options, test_wrong_lumoctl_options, test_version_and_short_options,
            test_operator_actions_are_logged,
            test_parameters_are_reported, test_wheels_on_the_cpus_lumod_may_use])
