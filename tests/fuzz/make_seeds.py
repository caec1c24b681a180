#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_client_decode, fuzz_shm_reader, fuzz_rx_set_session,
fuzz_agent_config, fuzz_agent_session and fuzz_agent_rtnl into tests/fuzz/corpus/ (a handful of valid and edge inputs each, in the
layouts of include/lumo/; host byte order is little-endian). Run it again after a layout
changes; inputs a fuzzer found are added by hand beside these."""

import os
import struct

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

NOOP, ERROR, DONE = 1, 2, 3
TX_STATS, TX_SYNC, RX_STATS, PACKET_CHANGE, RX_SYNC = 18, 19, 22, 23, 24
SESSION_FAILURE, MODULE_STATS = 27, 30
F_MULTI = 0x02
RX_STATS_LEN, TX_STATS_LEN, MODULE_STATS_LEN, STATUS_LEN = 168, 184, 128, 64


def msg(mtype, payload, flags=0, seq=1, pid=7, pad=True):
    data = struct.pack("<IHHII", 16 + len(payload), mtype, flags, seq, pid) + payload
    if pad:
        data += b"\0" * (-len(data) % 4)
    return data


def record(length, disc):
    return struct.pack("<I", disc) + b"\0" * (length - 4)


def bfd_packet(your_disc):
    return struct.pack(">BBBBIIIII", 0x20, 0xC0, 3, 24, 0x1001, your_disc, 10000, 10000, 0)


def frame(your_disc):
    eth = b"\xff" * 12 + b"\x08\x00"
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 52, 0, 0, 255, 17, 0, bytes([192, 0, 2, 2]),
                     bytes([192, 0, 2, 1]))
    udp = struct.pack(">HHHH", 49152, 3784, 32, 0)
    return eth + ip + udp + bfd_packet(your_disc)


def packet_change(disc, l3=14, bfd=42, data=None):
    data = frame(disc) if data is None else data
    return struct.pack("<IIIIII", disc, 2, 0, l3, bfd, len(data)) + data


def session_failure(disc, diag=1, cookie=0x1122334455667788):
    return struct.pack("<IB3xQ", disc, diag, cookie)


def client_decode():
    ack_hdr = struct.pack("<IHHII", 32, 20, 5, 1, 7)
    return {
        "ack_ok": msg(ERROR, struct.pack("<i", 0) + ack_hdr),
        "ack_eperm": msg(ERROR, struct.pack("<i", -1) + ack_hdr),
        "ack_beyond_max_errno": msg(ERROR, struct.pack("<i", -4096) + ack_hdr),
        "done_ok": msg(DONE, struct.pack("<i", 0), flags=F_MULTI),
        "greeting": msg(NOOP, struct.pack("<I", 1), seq=0, pid=42),
        "status": msg(NOOP, struct.pack("<16I", 1, 1000, 1, 0, 3, 2, 2, 99, 1, 1, 1, 0, 0, 0,
                                        0, 0)),
        "packet_change": msg(PACKET_CHANGE, packet_change(0x100), seq=0, pid=0),
        "packet_change_offset_at_end": msg(PACKET_CHANGE, packet_change(0x100, 66, 66)),
        "session_failure": msg(SESSION_FAILURE, session_failure(0x100), seq=0, pid=0),
        "stats_dump": msg(RX_STATS, record(RX_STATS_LEN, 0x100), F_MULTI) +
        msg(TX_STATS, record(TX_STATS_LEN, 7), F_MULTI) +
        msg(MODULE_STATS, record(MODULE_STATS_LEN, 0), F_MULTI) +
        msg(RX_STATS, record(RX_STATS_LEN, 0x200), F_MULTI) +
        msg(DONE, struct.pack("<i", 0), F_MULTI),
        "sync_dump": msg(PACKET_CHANGE, packet_change(0x100), F_MULTI) +
        msg(RX_SYNC, struct.pack("<II", 0x100, 1), F_MULTI) +
        msg(RX_SYNC, struct.pack("<II", 0x200, 0), F_MULTI) +
        msg(TX_SYNC, struct.pack("<I", 7), F_MULTI) +
        msg(DONE, struct.pack("<i", 0), F_MULTI),
        "last_without_padding": msg(TX_SYNC, struct.pack("<I", 7)) +
        msg(PACKET_CHANGE, packet_change(1, data=frame(1)[:43]), pad=False),
    }


SHM_MAGIC = 0x544154534F4D554C
SHM_HEADER = 128
KEYED_U32 = 1


def shm_table(name, entry_size, capacity, live, keyed=True, state=1, busy_slot=None):
    slot_size = (8 + entry_size + 7) // 8 * 8
    index_count = 1
    while index_count < 2 * capacity:
        index_count *= 2
    index_offset = SHM_HEADER + capacity * slot_size
    object_size = index_offset + index_count * 8
    header = struct.pack("<QIIIIIIIIQQIIIIQ48s", SHM_MAGIC, 1, SHM_HEADER, entry_size, 4,
                         capacity, slot_size, index_count, KEYED_U32 if keyed else 0,
                         index_offset, object_size, len(live), state, 0, 4242, 0,
                         name.encode())
    slots = bytearray(capacity * slot_size)
    index = [0] * index_count
    for slot, key in live.items():
        off = slot * slot_size
        seq = 3 if slot == busy_slot else 2
        slots[off:off + 8] = struct.pack("<II", seq, 1)
        slots[off + 8:off + 12] = struct.pack("<I", key)
        slots[off + 12:off + 8 + entry_size] = bytes((key + i) & 0xFF
                                                     for i in range(entry_size - 4))
        bits = index_count.bit_length() - 1
        i = ((key * 0x61C88647) & 0xFFFFFFFF) >> (32 - bits) if bits else 0
        while index[i] != 0:
            i = (i + 1) % index_count
        index[i] = key | (slot + 1) << 32
    return header + bytes(slots) + b"".join(struct.pack("<Q", w) for w in index)


def shm_reader():
    return {
        "tx_two_entries": shm_table("bfdStats-tx", 184, 4, {0: 7, 2: 0x100}),
        "rx_full": shm_table("bfdStats-rx", 168, 3, {0: 3, 1: 1, 2: 2}),
        "module_closed": shm_table("bfdStats-module", 128, 2, {1: 1}, state=2),
        "unkeyed_scan": shm_table("scan", 12, 4, {1: 9, 3: 5}, keyed=False),
        "busy_first_slot": shm_table("bfdStats-rx", 168, 2, {0: 11, 1: 12}, busy_slot=0),
        "empty": shm_table("bfdStats-tx", 184, 1, {}),
        "header_only": shm_table("bfdStats-tx", 184, 4, {0: 7})[:SHM_HEADER],
    }


def rx_session(disc, stype=0, flags=1, mult=3, diag=1, latch=(), interval=10000, auth_type=0,
               ifindex=0, ttl_check=0, keys=(), failure=None, failure_len=None):
    latch = list(latch) + [0] * (8 - len(latch))
    key_bytes = b""
    for key_id, secret in list(keys) + [(0, None)] * (2 - len(keys)):
        valid = 1 if secret is not None else 0
        key_bytes += (secret or b"").ljust(20, b"\0") + struct.pack("<BB2x", key_id, valid)
    auth = struct.pack("<IBB2x", ifindex, auth_type, ttl_check) + key_bytes
    if failure is None:
        failure = msg(SESSION_FAILURE, session_failure(disc, diag), seq=0, pid=0)
    length = len(failure) if failure_len is None else failure_len
    return (struct.pack("<IBBBB8II", disc, stype, flags, mult, diag, *latch, interval) + auth +
            struct.pack("<I", length) + failure)


def rx_set_session():
    return {
        "single_hop_plain": rx_session(0x100),
        "latch_both_packets": rx_session(0x101, latch=(1, 2), diag=3),
        "latch_unknown_packet": rx_session(0x102, latch=(1, 99)),
        "md5_two_keys_bound": rx_session(0x103, auth_type=2, ifindex=1, ttl_check=1,
                                         keys=((1, b"key-one"), (2, b"key-two"))),
        "sha1_timestamps_multihop": rx_session(0x104, stype=3, flags=7, auth_type=5,
                                               keys=((9, b"s" * 20),)),
        "no_timer_echo": rx_session(0x105, stype=1, flags=0),
        "zero_detect_time": rx_session(0x106, mult=0, interval=0),
        "no_failure_message": rx_session(0x107, failure=b""),
        "failure_len_beyond_payload": rx_session(0x108, failure_len=64),
    }


def agent_config():
    key = "/tmp/lumo-fuzz-agent-config.key"
    return {
        "two_peers.conf": (
            "# agent\n[agent]\nstatus-socket = /run/lumo-agent/status.sock\n"
            "netns-dir = /run/netns\n\n[peer a]\nlocal = 192.0.2.1\nremote = 192.0.2.2\n"
            "desired-min-tx-ms = 100\nrequired-min-rx-ms = 100\ndetect-mult = 3\n\n"
            "[peer b]\nlocal = 2001:db8::1\nremote = 2001:db8::2\nmode = multihop\n"
            "netns = blue\n"),
        "micro_bfd_auth.conf": (
            "[peer lag0-member]\r\nlocal = 198.51.100.1\r\nremote = 198.51.100.2\r\n"
            "mode = micro-bfd\r\ninterface = eth1\r\nauth = meticulous-keyed-sha1\r\n"
            "auth-key-id = 7\r\nauth-key-file = " + key + "\r\n"),
        "link_local_simple.conf": (
            "; link-local needs an interface\n[peer\tll]\nlocal = fe80::1\nremote = fe80::2\n"
            "interface = veth0\nauth = simple\nauth-key-file = " + key + "\n"),
        "duplicate_endpoints.conf": (
            "[peer a]\nlocal = 192.0.2.1\nremote = 192.0.2.2\n"
            "[peer b]\nlocal = 192.0.2.1\nremote = 192.0.2.2\n"),
        "bad_lines.conf": "[agent\nkey without value =\n[peer x]\nlocal = 300.1.1.1\n",
        "empty.conf": "",
    }


DOWN, INIT, UP, ADMIN_DOWN = 1, 2, 3, 0
POLL, FINAL = 0x20, 0x10
LOCAL_DISC = 0x1001


def control(state, flags=0, my=0x2002, your=LOCAL_DISC, tx=300000, rx=300000, mult=3, diag=0,
            section=b""):
    return struct.pack(">BBBBIIIII", 0x20 | diag, state << 6 | flags, mult, 24 + len(section),
                       my, your, tx, rx, 0) + section


def events(*items):
    out = b""
    for op, data in items:
        out += bytes([op, len(data)]) + data
    return out


def agent_session():
    plain = b"\x03\x03\x03\x00"  # 300 ms both ways, multiplier 3, no authentication
    up = [(0, control(DOWN, your=0)), (0, control(UP))]
    return {
        "handshake": plain + events(*up),
        "poll_and_final": plain + events(*up, (4, b"\x01\x02\x05"), (0, control(UP, POLL)),
                                         (0, control(UP, FINAL))),
        "detection_then_admin_down": plain + events(*up, (2, b""), (3 | 8, b""),
                                                    (0, control(INIT)), (3, b"")),
        "remote_admin_down_diag": plain + events(*up, (0, control(ADMIN_DOWN, diag=7))),
        "adopt_up": plain + events((5, control(UP))),
        "auth_md5_key": b"\x03\x03\x03\x01" + events(
            (6, b"key-one"),
            (2 << 3, control(DOWN, 0x04, your=0, section=bytes([2, 24, 1, 0]) + bytes(20)))),
        # Found: packet_authentic with an empty key copied from a null pointer.
        "auth_without_key": b"\x03\x03\x03\x01" + events(
            (2 << 3, control(DOWN, 0x04, your=0, section=bytes([2, 24, 0, 0]) + bytes(20)))),
    }


def rtattr(rtype, payload):
    data = struct.pack("<HH", 4 + len(payload), rtype) + payload
    return data + b"\0" * (-len(data) % 4)


def agent_rtnl():
    """Datagrams of the kernel's route, link and neighbour messages, as the agent's watch socket
    and its queries read them."""
    NEWLINK, DELLINK, NEWROUTE, DELROUTE, NEWNEIGH, DELNEIGH = 16, 17, 24, 25, 28, 29
    AF_INET, AF_INET6 = 2, 10
    peer4, peer6 = bytes([10, 0, 0, 2]), bytes([0xfd] + [0] * 14 + [2])
    mac = bytes([2, 0, 0, 0, 0, 2])
    route = msg(NEWROUTE, struct.pack("<BBBBBBBBI", AF_INET, 32, 0, 0, 254, 2, 0, 1, 0) +
                rtattr(1, peer4) + rtattr(4, struct.pack("<I", 3)))  # RTA_DST, RTA_OIF
    via_gateway = msg(NEWROUTE, struct.pack("<BBBBBBBBI", AF_INET, 0, 0, 0, 254, 2, 0, 1, 0) +
                      rtattr(5, peer4) + rtattr(4, struct.pack("<I", 3)))  # RTA_GATEWAY
    route6_gone = msg(DELROUTE, struct.pack("<BBBBBBBBI", AF_INET6, 64, 0, 0, 254, 2, 0, 1, 0) +
                      rtattr(1, peer6))
    link = msg(NEWLINK, struct.pack("<BBHiII", 0, 0, 1, 3, 0x41, 0) + rtattr(3, b"vd\0") +
               rtattr(1, mac))  # IFLA_IFNAME, IFLA_ADDRESS
    link_gone = msg(DELLINK, struct.pack("<BBHiII", 0, 0, 1, 3, 0, 0))
    neigh = msg(NEWNEIGH, struct.pack("<BBHiHBB", AF_INET, 0, 0, 3, 0x02, 0, 1) +
                rtattr(1, peer4) + rtattr(2, mac))  # NDA_DST, NDA_LLADDR
    neigh6_gone = msg(DELNEIGH, struct.pack("<BBHiHBB", AF_INET6, 0, 0, 3, 0x04, 0, 1) +
                      rtattr(1, peer6))
    return {
        "route": route,
        "route_via_gateway": via_gateway,
        "neigh": neigh,
        "link": link,
        "changes": neigh + neigh6_gone + link_gone + route6_gone,
        "truncated_attr": neigh[:-3],
    }


def main():
    targets = {
        "fuzz_client_decode": client_decode(),
        "fuzz_shm_reader": shm_reader(),
        "fuzz_rx_set_session": rx_set_session(),
        "fuzz_agent_config": agent_config(),
        "fuzz_agent_session": agent_session(),
        "fuzz_agent_rtnl": agent_rtnl(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
