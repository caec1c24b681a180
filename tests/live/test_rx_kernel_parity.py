"""lumod receives exactly the datagrams the kernel would deliver to its UDP sockets.

Two namespaces are built alike (same devices, MAC and IP addresses): in the reference one a
plain UDP socket (IPv6, bound to [::]:3784, as lumod binds its own) listens and no lumod runs;
the other is served by lumod, with a receive session per case. A third namespace, linked to
both by veth, sends the same scapy-built frame of every case to both. A case is accepted by the
kernel when the reference socket reads it, by lumod when its session counts it; the two must
agree on every case. CASES also states the answer the kernel gives on a stock kernel with
default settings, which documents the rules and is checked against the reference too.

Frames on the loopback device are the host's own output (a frame injected there by a packet
socket would be routed as if it came from the wire, which no real sender does): those cases are
sent by a UDP socket in each namespace instead.
"""

import json
import os
import socket
import subprocess
import sys
import time

import lumo_live as L
from stats_live import session_counters
from test_rx_receive import scapy_python

HOST_MAC, PEER_MAC = "02:00:00:00:99:01", "02:00:00:00:99:02"
BCAST_MAC = "ff:ff:ff:ff:ff:ff"
FIRST_DISC = 0x7000

# Addresses of both host namespaces: (device, address with prefix, extra `ip addr` words).
ADDRESSES = [
    ("vd", "10.99.0.1/24", []),
    ("vd", "fd00:99::1/64", ["nodad"]),
    ("vd", "fe80::99:1/64", ["nodad"]),
    ("dm", "10.96.0.1/24", []),
    ("dm", "10.94.0.1/24", ["brd", "10.94.0.200"]),
    ("dm", "10.93.0.1/31", []),
    ("dm", "fd00:96::1/64", ["nodad"]),
    ("dm", "fe80::96:1/64", ["nodad"]),
    ("lo", "10.98.0.1/32", []),
    ("lo", "10.97.0.1/24", []),
    ("lo", "fd00:98::1/64", ["nodad"]),
]

# (name, source, destination, destination MAC or None for the host's, kernel delivers)
CASES = [
    # IPv4 sources
    ("v4 peer to the address of the device", "10.99.0.2", "10.99.0.1", None, True),
    ("v4 source is the host's address", "10.99.0.1", "10.99.0.1", None, False),
    ("v4 source is another device's address", "10.96.0.1", "10.99.0.1", None, False),
    ("v4 source is an address of lo", "10.98.0.1", "10.99.0.1", None, False),
    ("v4 source in lo's prefix, not an address", "10.97.0.9", "10.99.0.1", None, True),
    ("v4 source is a subnet broadcast", "10.99.0.255", "10.99.0.1", None, True),
    ("v4 source multicast", "224.0.0.5", "10.99.0.1", None, False),
    ("v4 source limited broadcast", "255.255.255.255", "10.99.0.1", None, False),
    ("v4 source class E", "240.0.0.1", "10.99.0.1", None, True),
    ("v4 source 127.0.0.1", "127.0.0.1", "10.99.0.1", None, False),
    ("v4 source in 127/8", "127.1.2.3", "10.99.0.1", None, False),
    ("v4 source 0.0.0.0", "0.0.0.0", "10.99.0.1", None, False),
    ("v4 source in 0/8 but not 0.0.0.0", "0.1.2.3", "10.99.0.1", None, True),
    # IPv4 destinations
    ("v4 to another device's address", "10.99.0.2", "10.96.0.1", None, True),
    ("v4 to an address of lo", "10.99.0.2", "10.98.0.1", None, True),
    ("v4 into lo's prefix", "10.99.0.2", "10.97.0.77", None, True),
    ("v4 to an address nobody has", "10.99.0.2", "10.99.0.3", None, False),
    ("v4 to 127.0.0.1", "10.99.0.2", "127.0.0.1", None, False),
    ("v4 127.0.0.1 to 127.0.0.1", "127.0.0.1", "127.0.0.1", None, False),
    ("v4 to 0.0.0.0", "10.99.0.2", "0.0.0.0", None, False),
    ("v4 0.0.0.0 to 0.0.0.0", "0.0.0.0", "0.0.0.0", None, True),
    ("v4 to the subnet broadcast", "10.99.0.2", "10.99.0.255", BCAST_MAC, True),
    ("v4 to the subnet broadcast, unicast MAC", "10.99.0.2", "10.99.0.255", None, True),
    ("v4 to another device's subnet broadcast", "10.99.0.2", "10.96.0.255", BCAST_MAC, True),
    ("v4 to a configured broadcast", "10.99.0.2", "10.94.0.200", BCAST_MAC, True),
    ("v4 to the subnet broadcast beside it", "10.99.0.2", "10.94.0.255", BCAST_MAC, True),
    ("v4 to the network address", "10.99.0.2", "10.99.0.0", BCAST_MAC, False),
    ("v4 to the other end of a /31", "10.99.0.2", "10.93.0.0", None, False),
    ("v4 to lo's subnet broadcast", "10.99.0.2", "10.97.0.255", BCAST_MAC, True),
    ("v4 to the limited broadcast", "10.99.0.2", "255.255.255.255", BCAST_MAC, True),
    ("v4 0.0.0.0 to the limited broadcast", "0.0.0.0", "255.255.255.255", BCAST_MAC, True),
    ("v4 0.0.0.0 to the subnet broadcast", "0.0.0.0", "10.99.0.255", BCAST_MAC, False),
    ("v4 own address to the limited broadcast", "10.99.0.1", "255.255.255.255", BCAST_MAC,
     False),
    ("v4 own address to the subnet broadcast", "10.99.0.1", "10.99.0.255", BCAST_MAC, False),
    ("v4 to the address, broadcast MAC", "10.99.0.2", "10.99.0.1", BCAST_MAC, True),
    ("v4 to all hosts (not to IPv6 sockets)", "10.99.0.2", "224.0.0.1", "01:00:5e:00:00:01",
     False),
    ("v4 0.0.0.0 to all hosts", "0.0.0.0", "224.0.0.1", "01:00:5e:00:00:01", False),
    ("v4 own address to all hosts", "10.99.0.1", "224.0.0.1", "01:00:5e:00:00:01", False),
    ("v4 to a group nobody joined", "10.99.0.2", "224.0.0.9", "01:00:5e:00:00:09", False),
    ("v4 to a global group nobody joined", "10.99.0.2", "239.1.1.1", "01:00:5e:01:01:01",
     False),
    # IPv6 sources
    ("v6 peer to the address of the device", "fd00:99::2", "fd00:99::1", None, True),
    ("v6 source is the host's address", "fd00:99::1", "fd00:99::1", None, True),
    ("v6 source multicast", "ff02::5", "fd00:99::1", None, False),
    ("v6 source ::1", "::1", "fd00:99::1", None, False),
    ("v6 source ::", "::", "fd00:99::1", None, True),
    ("v6 source v4-mapped", "::ffff:10.99.0.2", "fd00:99::1", None, True),
    # IPv6 destinations
    ("v6 link-local to the device's", "fe80::99:2", "fe80::99:1", None, True),
    ("v6 link-local to another device's", "fe80::99:2", "fe80::96:1", None, False),
    ("v6 to another device's address", "fd00:99::2", "fd00:96::1", None, True),
    ("v6 to an address of lo", "fd00:99::2", "fd00:98::1", None, True),
    ("v6 into lo's prefix", "fd00:99::2", "fd00:98::7", None, False),
    ("v6 to an address nobody has", "fd00:99::2", "fd00:99::3", None, False),
    ("v6 to ::1", "fd00:99::2", "::1", None, False),
    ("v6 to ::", "fd00:99::2", "::", None, False),
    ("v6 to a v4-mapped address", "fd00:99::2", "::ffff:10.99.0.1", None, False),
    ("v6 to all nodes", "fe80::99:2", "ff02::1", "33:33:00:00:00:01", True),
    ("v6 to the solicited-node group", "fe80::99:2", "ff02::1:ff00:1", "33:33:ff:00:00:01",
     True),
    ("v6 to interface-local all nodes", "fe80::99:2", "ff01::1", "33:33:00:00:00:01", False),
    ("v6 to all routers (not forwarding)", "fe80::99:2", "ff02::2", "33:33:00:00:00:02", False),
    ("v6 to scope 0", "fe80::99:2", "ff00::1", "33:33:00:00:00:01", False),
    ("v6 to a group nobody joined", "fd00:99::2", "ff0e::1234", "33:33:00:00:12:34", False),
]

# Sent by a UDP socket of each host namespace to itself: (name, source, destination).
LOCAL_CASES = [
    ("v4 over lo to 127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("v4 over lo to the device's address", "10.99.0.1", "10.99.0.1"),
    ("v4 over lo from 127.0.0.1 to the device's address", "127.0.0.1", "10.99.0.1"),
    ("v6 over lo to ::1", "::1", "::1"),
    ("v6 over lo to the device's address", "fd00:99::1", "fd00:99::1"),
]


# Address changes made in both host namespaces while lumod runs (in this order: the last one
# is what the probe waits for), then cases sent like CASES.
CHANGES = [
    ("del", "10.96.0.1/24", "dm"),
    ("del", "fe80::99:1/64", "vd"),
    ("add", "fd00:95::95:1/64", "vd"),
    ("add", "10.95.0.1/24", "dm"),
]
PROBE_DST = "10.95.0.1"
CHANGED_CASES = [
    ("v4 to a removed address", "10.99.0.2", "10.96.0.1", None, False),
    ("v4 to a removed address's subnet broadcast", "10.99.0.2", "10.96.0.255", BCAST_MAC, False),
    ("v4 source is a removed address", "10.96.0.1", "10.99.0.1", None, True),
    ("v4 to an added address", "10.99.0.2", "10.95.0.1", None, True),
    ("v4 to an added address's subnet broadcast", "10.99.0.2", "10.95.0.255", BCAST_MAC, True),
    ("v4 source is an added address", "10.95.0.1", "10.99.0.1", None, False),
    ("v6 to an added address", "fd00:99::2", "fd00:95::95:1", None, True),
    ("v6 to an added address's solicited-node group", "fe80::99:2", "ff02::1:ff95:1",
     "33:33:ff:95:00:01", True),
    ("v6 link-local to a removed address", "fe80::99:2", "fe80::99:1", None, False),
    ("v6 to a removed address's solicited-node group", "fe80::99:2", "ff02::1:ff99:1",
     "33:33:ff:99:00:01", False),
]


def bfd_packet(your):
    """A BFD Control packet (Up, multiplier 3, My Discriminator 0x77) to `your`."""
    return bytes([0x20, 0xC0, 3, 24]) + (0x77).to_bytes(4, "big") + your.to_bytes(4, "big") + \
        (100000).to_bytes(4, "big") * 2 + bytes(4)


def ip(ns, *args):
    L.run(["nsenter", f"--net={ns}", "ip", *args])


def sysctl(ns, name, value):
    L.run(["nsenter", f"--net={ns}", "sysctl", "-qw", f"{name}={value}"])


def build_host(ns, peer_ns, peer_dev):
    """The devices and addresses of a host namespace, and its veth to the sender."""
    ip(ns, "link", "add", "vd", "address", HOST_MAC, "type", "veth", "peer", "name", peer_dev)
    ip(ns, "link", "set", peer_dev, "netns", peer_ns)
    ip(ns, "link", "add", "dm", "type", "veth", "peer", "name", "dmp")
    for dev in ("vd", "dm"):
        sysctl(ns, f"net.ipv6.conf.{dev}.accept_dad", 0)
    for dev, addr, extra in ADDRESSES:
        ip(ns, "addr", "add", addr, "dev", dev, *extra)
    for dev in ("vd", "dm", "dmp"):
        ip(ns, "link", "set", dev, "up")
    ip(peer_ns, "link", "set", peer_dev, "address", PEER_MAC, "up")


class Reference:
    """A plain UDP socket on [::]:3784 in the reference namespace; what it reads, by Your
    Discriminator."""

    def __init__(self, ns):
        self.sock = L.in_netns(ns, lambda: socket.socket(socket.AF_INET6, socket.SOCK_DGRAM))
        self.sock.bind(("::", 3784))
        self.sock.settimeout(0.05)
        self.seen = set()

    def drain(self):
        while True:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                return
            if len(data) >= 12:
                self.seen.add(int.from_bytes(data[8:12], "big"))


def send_local(ns, cases):
    """Each (disc, source, destination) sent by a UDP socket of the namespace to itself."""
    def send():
        for disc, src, dst in cases:
            v6 = ":" in dst
            with socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((src, 0))
                if v6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 255)
                else:
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
                s.sendto(bfd_packet(disc), (dst, 3784))
    L.in_netns(ns, send)


class Sender:
    """rx_parity_send.py in the sender's namespace."""

    def __init__(self, ns, python):
        self.proc = subprocess.Popen(
            ["nsenter", f"--net={ns}", python, os.path.join(L.HERE, "rx_parity_send.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, cases, ifaces):
        job = {"ifaces": ifaces, "src_mac": PEER_MAC, "dst_mac": HOST_MAC,
               "cases": [dict(src=c["src"], dst=c["dst"], your=c["disc"],
                              **({"dst_mac": c["mac"]} if c.get("mac") else {}))
                         for c in cases]}
        self.proc.stdin.write(json.dumps(job) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline(), "the sender ended"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def test_lumod_receives_what_the_kernel_delivers():
    python = scapy_python()
    if python is None:
        print("skipped: no Python with scapy")
        sys.exit(L.SKIP)
    w = L.World()
    ref = sender = None
    try:
        peer = w.add_netns("sender", served=False)
        ref_ns = w.add_netns("reference", served=False)
        dut = w.add_netns("dut", served=False)
        build_host(ref_ns, peer, "vr")
        build_host(dut, peer, "vl")
        w.start_lumod(dut, "--hz", "1000")
        ref = Reference(ref_ns)
        sender = Sender(peer, python)

        discs = iter(range(FIRST_DISC, FIRST_DISC + 0x1000))

        def wire_cases(table):
            return [dict(disc=next(discs), name=c[0], src=c[1], dst=c[2], mac=c[3], want=c[4])
                    for c in table]
        wire = wire_cases(CASES)
        local = [dict(disc=next(discs), name=c[0], src=c[1], dst=c[2], want=True)
                 for c in LOCAL_CASES]
        changed = wire_cases(CHANGED_CASES)
        sentinels = [dict(disc=next(discs), src="10.99.0.2", dst="10.99.0.1") for _ in range(2)]
        probe = dict(disc=next(discs), src="10.99.0.2", dst=PROBE_DST)
        for case in wire + local + changed + sentinels + [probe]:
            r = w.lumoctl(dut, "rx", "set", "--disc", str(case["disc"]), "--interval-us",
                          "100000", "--no-timer")
            assert r.returncode == 0, r.stderr

        def counted(disc):
            return session_counters(dut, disc)["packets"]

        def compare(cases, sentinel):
            """Rows of the cases and the disagreements. Both sides have seen the sentinel, sent
            after every case: what is still missing would be a frame left behind on a busy CPU,
            given a few seconds more before a case counts as refused by one side only."""
            def sentinel_seen():
                ref.drain()
                return sentinel["disc"] in ref.seen and counted(sentinel["disc"]) == 1
            assert L.wait_until(sentinel_seen, 10.0), "the sentinel frame never arrived"
            for attempt in range(2):
                ref.drain()
                rows, wrong = [], []
                for case in cases:
                    kernel = case["disc"] in ref.seen
                    lumod = counted(case["disc"])
                    rows.append(f"{case['name']:<52} kernel {int(kernel)} lumod {lumod}")
                    if lumod != int(kernel) or kernel != case["want"]:
                        wrong.append(f"{case['name']}: kernel {kernel} (table {case['want']}), "
                                     f"lumod {lumod}")
                if not wrong or attempt == 1:
                    return rows, wrong
                time.sleep(3.0)

        sender.send(wire + [sentinels[0]], ["vr", "vl"])
        for ns in (ref_ns, dut):
            send_local(ns, [(c["disc"], c["src"], c["dst"]) for c in local])
        rows, wrong = compare(wire + local, sentinels[0])

        # The addresses change under a running lumod: its tracking follows the events.
        for ns in (ref_ns, dut):
            for op, addr, dev in CHANGES:
                ip(ns, "addr", op, addr, "dev", dev, *(["nodad"] if op == "add" and ":" in addr
                                                       else []))

        def probe_counted():
            sender.send([probe], ["vl"])
            return counted(probe["disc"]) > 0
        assert L.wait_until(probe_counted, 10.0, 0.1), "lumod never saw the added address"
        sender.send(changed + [sentinels[1]], ["vr", "vl"])
        rows2, wrong2 = compare(changed, sentinels[1])
        print("\n".join(rows + rows2))
        assert not wrong + wrong2, "\n".join(wrong + wrong2)
    finally:
        if sender is not None:
            sender.close()
        if ref is not None:
            ref.sock.close()
        w.close()


if __name__ == "__main__":
    L.main([test_lumod_receives_what_the_kernel_delivers])
