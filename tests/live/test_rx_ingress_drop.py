"""BFD datagrams lumod's receive ring took are dropped at tc ingress, before the kernel's IP and
UDP input, and nothing else is: a scapy peer in a namespace of its own sends to lumod's
namespace, which routes on to a third namespace.

- datagrams to lumod's own addresses (IPv4 and IPv6, single-hop and multihop ports) all reach
  the session and never reach the kernel's UDP input (the namespace's Udp InErrors, where the
  port-claiming sockets' filter counts what it drops, stays put after the first one); with
  --no-ingress-drop each of them reaches it;
- multihop datagrams routed through lumod's namespace to another host still arrive there, and
  so do datagrams to a port lumod does not serve;
- the program goes with lumod: once lumod stops, the kernel's path is back.
"""

import subprocess
import sys

import lumo_live as L
import stats_live as S
from test_rx_receive import Peer, scapy_python

DUT_V4, PEER_V4, HOST_V4, DUT_V4_HOST = "10.98.0.1", "10.98.0.2", "10.97.0.2", "10.97.0.1"
DUT_V6, PEER_V6 = "fd00:98::1", "fd00:98::2"
PEER_DISC = 0x66
DISC = 0x600
COUNT = 40


def snmp(ns_path, proto, field):
    """A counter of the namespace's /proc/net/snmp (Udp) or /proc/net/snmp6 (Udp6...)."""
    if proto == "Udp6":
        text = L.run(["nsenter", f"--net={ns_path}", "cat", "/proc/net/snmp6"]).stdout
        for line in text.splitlines():
            name, value = line.split()
            if name == f"Udp6{field}":
                return int(value)
        raise AssertionError(f"no Udp6{field}")
    lines = [l.split() for l in L.run(["nsenter", f"--net={ns_path}", "cat", "/proc/net/snmp"])
             .stdout.splitlines() if l.startswith(proto + ":")]
    return int(lines[1][lines[0].index(field)])


class Setup:
    """peer —veth— dut (lumod, forwarding on) —veth— host."""

    def __init__(self, *lumod_args):
        self.python = scapy_python()
        if self.python is None:
            print("skipped: no Python with scapy")
            sys.exit(L.SKIP)
        self.w = L.World()
        self.peer = None
        try:
            self.dut = self.w.add_netns("dut", served=False)
            self.peer_ns = self.w.add_netns("peer", served=False)
            self.host = self.w.add_netns("host", served=False)
            ip = self.ip
            ip(self.dut, "link", "add", "vd", "type", "veth", "peer", "name", "vp")
            ip(self.dut, "link", "set", "vp", "netns", self.peer_ns)
            ip(self.dut, "link", "add", "vdh", "type", "veth", "peer", "name", "vh")
            ip(self.dut, "link", "set", "vh", "netns", self.host)
            ip(self.dut, "addr", "add", f"{DUT_V4}/24", "dev", "vd")
            ip(self.dut, "-6", "addr", "add", f"{DUT_V6}/64", "dev", "vd", "nodad")
            ip(self.dut, "addr", "add", f"{DUT_V4_HOST}/24", "dev", "vdh")
            ip(self.peer_ns, "addr", "add", f"{PEER_V4}/24", "dev", "vp")
            ip(self.peer_ns, "-6", "addr", "add", f"{PEER_V6}/64", "dev", "vp", "nodad")
            ip(self.host, "addr", "add", f"{HOST_V4}/24", "dev", "vh")
            for ns, dev in ((self.dut, "vd"), (self.dut, "vdh"), (self.peer_ns, "vp"),
                            (self.host, "vh")):
                ip(ns, "link", "set", dev, "up")
            ip(self.peer_ns, "route", "add", "10.97.0.0/24", "via", DUT_V4)
            ip(self.host, "route", "add", "10.98.0.0/24", "via", DUT_V4_HOST)
            L.run(["nsenter", f"--net={self.dut}", "sysctl", "-q", "-w",
                   "net.ipv4.ip_forward=1"])
            self.lumod = self.w.start_lumod(self.dut, *lumod_args)
            self.peer = Peer(self.peer_ns, self.python)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def lumoctl(self, *args):
        argv = ["nsenter", f"--net={self.dut}", L.LUMOCTL, "--netns-dir", self.w.served, *args]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, f"lumoctl {' '.join(args)}: {r.stderr}"
        return r.stdout

    def send(self, dst, dport=3784, count=COUNT):
        self.peer.cmd(op="send", packet=dict(dst=dst, dport=dport, my=PEER_DISC, your=DISC),
                      count=count, interval_ms=2)

    def packets(self):
        return S.session_counters(self.dut, DISC)["packets"]

    def close(self):
        if self.peer is not None:
            self.peer.close()
        self.w.close()


def udp_errors(ns):
    return snmp(ns, "Udp", "InErrors") + snmp(ns, "Udp6", "InErrors")


def test_datagrams_lumod_took_skip_the_kernels_input_and_only_those():
    s = Setup()
    try:
        s.lumoctl("rx", "set", "--disc", str(DISC), "--interval-us", "100000", "--no-timer")
        # The first datagram on a device has the program attached there; it still took the
        # kernel's path.
        s.send(DUT_V4, count=1)
        assert L.wait_until(lambda: s.packets() == 1, 5), s.packets()
        base_errors, base_packets = udp_errors(s.dut), s.packets()
        for dst, dport in ((DUT_V4, 3784), (DUT_V4, 4784), (DUT_V6, 3784), (DUT_V6, 4784)):
            s.send(dst, dport)
        want = base_packets + 4 * COUNT
        assert L.wait_until(lambda: s.packets() == want, 10), (s.packets(), want)
        assert udp_errors(s.dut) == base_errors, (udp_errors(s.dut), base_errors)

        # Routed on: a multihop datagram to the host behind lumod's namespace, and one to a port
        # lumod does not serve, arrive where they are addressed.
        code = ("import json, socket, sys\n"
                "socks = []\n"
                "for port in (4784, 3999):\n"
                "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "    u.bind(('0.0.0.0', port)); u.settimeout(0.5); socks.append(u)\n"
                "print('ready', flush=True)\n"
                "got = [0, 0]\n"
                "for i, u in enumerate(socks):\n"
                "    try:\n"
                "        while True:\n"
                "            u.recv(2048); got[i] += 1\n"
                "    except socket.timeout:\n"
                "        pass\n"
                "print(json.dumps(got), flush=True)\n")
        rx = subprocess.Popen(["nsenter", f"--net={s.host}", sys.executable, "-c", code],
                              stdout=subprocess.PIPE, text=True)
        try:
            assert rx.stdout.readline().strip() == "ready"
            s.send(HOST_V4, 4784)
            s.send(HOST_V4, 3999)
            out = rx.stdout.readline()
        finally:
            rx.kill()
            rx.wait()
        assert out.strip() == f"[{COUNT}, {COUNT}]", out
        s.w.stop(s.lumod)

        # Without lumod the port-claiming sockets are gone: the kernel answers for the port.
        no_ports = snmp(s.dut, "Udp", "NoPorts")
        s.send(DUT_V4, count=5)
        assert L.wait_until(lambda: snmp(s.dut, "Udp", "NoPorts") == no_ports + 5, 5)
    finally:
        s.close()


def test_without_the_drop_every_datagram_takes_the_kernels_input():
    s = Setup("--no-ingress-drop")
    try:
        s.lumoctl("rx", "set", "--disc", str(DISC), "--interval-us", "100000", "--no-timer")
        base_errors = udp_errors(s.dut)
        s.send(DUT_V4)
        s.send(DUT_V6)
        assert L.wait_until(lambda: s.packets() == 2 * COUNT, 10), s.packets()
        assert L.wait_until(lambda: udp_errors(s.dut) == base_errors + 2 * COUNT, 5), \
            (udp_errors(s.dut), base_errors)
    finally:
        s.close()


if __name__ == "__main__":
    L.main([
        test_datagrams_lumod_took_skip_the_kernels_input_and_only_those,
        test_without_the_drop_every_datagram_takes_the_kernels_input,
    ])
