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
    for args in LUMOCTL_BAD:
        r = subprocess.run([L.LUMOCTL, *args], capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, (args, r.returncode, r.stderr)
        assert r.stderr.startswith("lumoctl: "), (args, r.stderr)
    r = subprocess.run([L.LUMOCTL, "--netns", "a/b", "status"], capture_output=True, text=True)
    assert r.returncode == 1, r
    assert r.stderr == "lumoctl: namespace name 'a/b': Invalid argument\n", r.stderr
    r = subprocess.run([L.LUMOCTL, "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and "--netns" in r.stdout and "debug" in r.stdout, r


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


def test_wheels_on_the_cpus_lumod_may_use():
    """Under a CPU affinity (a container's cpuset, systemd CPUAffinity=) lumod puts its wheels on
    CPUs it may run on, reports them by the machine's numbers, and refuses to start when the
    wheel mask names none of them."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 3:
        print("skipped: needs three CPUs to confine lumod to")
        return
    last3 = allowed[-3:]
    taskset = ["taskset", "-c", ",".join(map(str, last3))]
    mask_of = lambda cpus: sum(1 << c for c in cpus)
    cases = [
        # (--wheel_cpus or None, wheel CPUs expected: a subset of these, how many)
        (None, last3, 1),
        (hex(mask_of(c for c in last3 if c < 16)), [c for c in last3 if c < 16],
         len([c for c in last3 if c < 16])),
    ]
    w = L.World()
    try:
        for i, (mask, expect_in, count) in enumerate(cases):
            if count == 0:
                continue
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
            assert st["online_cpus"] == 3, st
            assert st["num_tx_wheels"] == count and len(st["wheel_cpu_list"]) == count, st
            assert set(st["wheel_cpu_list"]) <= set(expect_in), (mask, st, last3)
            with L.Client(ns) as c:
                data = S.ipv4_udp("10.9.0.1", "10.9.0.2", S.bfd_packet(0x5100 + i, 1, 100000))
                assert c.request(L.MSG_TX_SET_PACKET,
                                 S.tx_set_packet(0x5100 + i, data, 100000)) == 0
                assert c.request(L.MSG_TX_DELETE_PACKET, struct.pack("=I", 0x5100 + i)) == 0
            assert w.stop(proc) == 0

        # A mask that names only CPUs lumod may not run on leaves no wheel: refused.
        outside = [c for c in range(16) if c not in last3][:2]
        ns = w.add_netns("nowheel", served=False)
        rc, err = w.start_refused(ns, "--wheel_cpus", hex(mask_of(outside)), prefix=taskset)
        assert rc == 1, (rc, err)
        assert err.count("\n") == 1 and err.startswith("lumod: wheel CPUs: "), err
        assert ",".join(map(str, last3)) in err or f"{last3[0]}-{last3[-1]}" in err, err
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_wrong_lumod_options, test_wrong_lumoctl_options, test_parameters_are_reported,
            test_wheels_on_the_cpus_lumod_may_use])
