"""Shared pieces of the statistics live tests: BFD sessions between two namespaces over a veth
pair, built here byte by byte from docs/protocol.md (independently of liblumo), and lumoctl's
JSON output."""

import json
import os
import socket
import struct
import subprocess

import lumo_live as L

MSG_GET_STATS = 25
MSG_RX_STATS = 22
MSG_SESSION_FAILURE = 27
GET_STATS_CLEAR, GET_STATS_NO_RECORDS, GET_STATS_MODULE, GET_STATS_ALL_VRFS = 1, 2, 4, 8
RX_SESSION_TIMER = 1
BFD_PORT = 3784


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def bfd_packet(my_disc, your_disc, interval_us, state=3, mult=3):
    """A BFD Control packet (RFC 5880 section 4.1) without authentication."""
    return struct.pack("!BBBBIIIII", 1 << 5, state << 6, mult, 24, my_disc, your_disc,
                       interval_us, interval_us, 0)


def ipv4_udp(src, dst, payload, sport=49152, dport=BFD_PORT, ttl=255):
    """An IPv4 header, a UDP header and the payload, with both checksums."""
    udp_len = 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0xC0, 20 + udp_len, 0, 0x4000, ttl, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    csum = checksum(pseudo + udp) or 0xFFFF
    return ip + udp[:6] + struct.pack("!H", csum) + udp[8:]


def tx_set_packet(disc, data, period_us, bfd_offset=28):
    """LUMO_MSG_TX_SET_PACKET payload: socket type 0 (IP), no jitter, no authentication."""
    fixed = struct.pack("=IIHHIIIIBB2x", disc, 0, 0, 0, period_us, 0, bfd_offset, period_us,
                        1, 0)
    return fixed + bytes(36) + struct.pack("=I", len(data)) + data


def rx_set_session(disc, interval_us, mult=3, flags=RX_SESSION_TIMER):
    """LUMO_MSG_RX_SET_SESSION payload: socket type 0 (port 3784), no authentication, with a
    failure message carrying the discriminator."""
    failure_payload = struct.pack("=IB3xQ", disc, 1, disc)
    failure = L.HDR.pack(16 + len(failure_payload), MSG_SESSION_FAILURE, 0, 0, 0) + \
        failure_payload
    fixed = struct.pack("=IBBBB8II", disc, 0, flags, mult, 1, *([0] * 8), interval_us)
    return fixed + bytes(56) + struct.pack("=I", len(failure)) + failure


def get_stats(disc, flags):
    return struct.pack("=II", disc, flags)


class Pair:
    """Namespaces a (10.0.0.1) and b (10.0.0.2) in lumod's folder, joined by a veth pair."""

    def __init__(self, world, name_a="a", name_b="b"):
        self.a = world.add_netns(name_a)
        self.b = world.add_netns(name_b)
        # `ip link set ... netns` takes a pid: a process living in b.
        holder = subprocess.Popen(["nsenter", f"--net={self.b}", "sleep", "600"])
        try:
            L.run(["nsenter", f"--net={self.a}", "ip", "link", "add", "va", "type", "veth",
                   "peer", "name", "vb"])
            L.run(["nsenter", f"--net={self.a}", "ip", "link", "set", "vb", "netns",
                   str(holder.pid)])
        finally:
            holder.kill()
            holder.wait()
        for ns, dev, addr in ((self.a, "va", "10.0.0.1/24"), (self.b, "vb", "10.0.0.2/24")):
            L.run(["nsenter", f"--net={ns}", "ip", "addr", "add", addr, "dev", dev])
            L.run(["nsenter", f"--net={ns}", "ip", "link", "set", dev, "up"])


def start_sessions(pair, disc_a, disc_b, period_us):
    """Each side sends a packet every period_us to the other and watches the other's. Both
    sides transmit before either watches: a detection timer armed before the peer sends
    would expire on a loaded machine while the other side is still being set up."""
    sides = ((pair.a, disc_a, disc_b, "10.0.0.1", "10.0.0.2"),
             (pair.b, disc_b, disc_a, "10.0.0.2", "10.0.0.1"))
    for ns, mine, peer, src, dst in sides:
        with L.Client(ns) as c:
            data = ipv4_udp(src, dst, bfd_packet(mine, peer, period_us))
            assert c.request(L.MSG_TX_SET_PACKET, tx_set_packet(mine, data, period_us)) == 0
    with L.Client(pair.a) as c:
        assert c.request(L.MSG_TX_PATH_READY, struct.pack("=I", 0)) == 0
    for ns, mine, _, _, _ in sides:
        with L.Client(ns) as c:
            assert c.request(L.MSG_RX_SET_SESSION, rx_set_session(mine, period_us)) == 0


def session_counters(ns_path, disc):
    """The counters of the session's statistics record (docs/protocol.md, LUMO_MSG_RX_STATS)."""
    with L.Client(ns_path) as c:
        seq = c.next_seq()
        c.send(L.message(MSG_GET_STATS, L.NLM_F_REQUEST | L.NLM_F_ACK, seq, c.port,
                         get_stats(disc, 0)))
        msgs = c.answers(seq, lambda m: m[1] == L.NLMSG_ERROR)
    record = [m[5] for m in msgs if m[1] == MSG_RX_STATS][0]
    names = ("packets", "auth_failures", "passed_up", "auth_type_mismatches", "copy_failures",
             "expand_failures", "timeouts")
    return dict(zip(names, struct.unpack_from("=7Q", record, 32)))


def lumoctl_json(world, ns, *args):
    r = world.lumoctl(ns, *args, "--json")
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return json.loads(r.stdout)


def vrf_count(ns):
    with L.Client(ns) as c:
        return c.status()["num_vrfs"]


def served(ns):
    try:
        with L.Client(ns, timeout_s=1.0) as c:
            return c.status()["vrf_present"] == 1
    except OSError:
        return False


def inode(path):
    return os.stat(path).st_ino
