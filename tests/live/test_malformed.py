"""Garbage, truncated and oversized buffers get the documented answers (or none), and lumod
keeps serving the connection that sent them and every other one."""

import struct
import time

import lumo_live as L

REQ, ACK = L.NLM_F_REQUEST, L.NLM_F_ACK
ENOMSG, EPERM, EINVAL, ENODATA, EMSGSIZE, ENOENT = -42, -1, -22, -61, -90, -2


def header(length, mtype, flags=REQ | ACK, seq=1, pid=0):
    return L.HDR.pack(length, mtype, flags, seq, pid)


def msg(mtype, payload=b"", flags=REQ | ACK, seq=1):
    return L.message(mtype, flags, seq, 0, payload)


def noop(payload):
    return msg(L.NLMSG_NOOP, payload, flags=REQ)


# (name, buffer, the errors answered in order; [] when nothing may be answered)
CASES = [
    ("empty buffer", b"", []),
    ("three bytes", b"\x01\x02\x03", []),
    ("header only, length 8", header(8, 28), []),
    ("length beyond the buffer", header(100, 28), []),
    ("type 32", msg(32), [ENOMSG]),
    ("type 33", msg(33, bytes(8)), [ENOMSG]),
    ("type 30 has no handler", msg(L.MSG_MODULE_STATS, bytes(8)), [ENOMSG]),
    ("outbound type 18", msg(L.MSG_TX_STATS, bytes(8)), [EPERM]),
    ("type 15 is not dispatched", msg(15, bytes(8)), [0]),
    ("type 15 without ACK", msg(15, bytes(8), flags=REQ), []),
    ("no NLM_F_REQUEST", msg(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(0, 3), flags=ACK), [0]),
    ("debug level, 4 bytes", msg(L.MSG_SET_DEBUG_LEVEL, bytes(4)), [EINVAL]),
    ("debug level, empty", msg(L.MSG_SET_DEBUG_LEVEL), [EINVAL]),
    ("debug level, 10 bytes", msg(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 1)[:10]), [0]),
    ("path ready, empty", msg(L.MSG_TX_PATH_READY), [EINVAL]),
    ("path ready, discriminator 5", msg(L.MSG_TX_PATH_READY, struct.pack("=I", 5)), [ENODATA]),
    ("transport request, 4 bytes", noop(struct.pack("=I", 1)), [EINVAL]),
    ("transport request, 12 bytes", noop(struct.pack("=III", 1, 1, 0)), [EINVAL]),
    ("transport request, op 9", noop(struct.pack("=II", 9, 1)), [EINVAL]),
    ("join group 0", noop(struct.pack("=II", L.OP_JOIN, 0)), [EINVAL]),
    ("join group 4", noop(struct.pack("=II", L.OP_JOIN, 4)), [EINVAL]),
    # The group field of a status request names a namespace; 1 is none that lumod serves.
    ("status of namespace 1", noop(struct.pack("=II", L.OP_STATUS, 1)), [ENOENT]),
    ("two messages, the first failing",
     msg(33, seq=1) + msg(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 0), seq=2),
     [ENOMSG, 0]),
    ("a good message, then a truncated one",
     msg(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 0)) + header(64, 28, seq=2) + bytes(8),
     [0]),
]


def answers_to(client, buf):
    """Sends buf and returns the errnos of the NLMSG_ERROR answers that come within a short
    wait (after the last one, a status request proves that nothing else is on the way)."""
    client.send(buf)
    seq = client.next_seq() + 1000
    client.seq = seq
    client.send(L.message(L.NLMSG_NOOP, REQ, seq, client.port,
                          struct.pack("=II", L.OP_STATUS, 0)))
    errors = []
    while True:
        b = client.recv(5.0)
        assert b, "lumod stopped answering"
        for m in L.split(b):
            if m[3] == seq and m[1] == L.NLMSG_NOOP:
                return errors
            if m[1] == L.NLMSG_ERROR:
                errors.append(struct.unpack_from("=i", m[5])[0])


def test_bad_buffers_get_errors_and_lumod_keeps_serving():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home)
        with L.Client(home) as c:
            for name, buf, want in CASES:
                got = answers_to(c, buf)
                assert got == want, (name, got, want)

            # Oversized: refused whole, with the first header echoed.
            big = header(70000, L.MSG_SET_DEBUG_LEVEL, seq=77) + bytes(70000 - 16)
            c.send(big)
            m = L.split(c.recv(5.0))[0]
            assert m[1] == L.NLMSG_ERROR and m[3] == 77, m
            assert struct.unpack_from("=i", m[5])[0] == EMSGSIZE, m
            assert m[5][4:20] == big[:16], m

            assert c.status()["vrf_present"] == 1
        with L.Client(home) as fresh:
            assert fresh.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(0, 1)) == 0
        assert lumod.poll() is None, w.log_of(lumod)
    finally:
        w.close()


def test_a_client_that_does_not_read():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        # A small output queue, so that a few hundred unread answers back it up.
        lumod = w.start_lumod(home, "--client-queue-bytes", "65536")
        with L.Client(home) as slow, L.Client(home) as other:
            # lumod stops reading a connection whose answers back up: its sends stall.
            slow.sock.setblocking(False)
            sent = 0
            stalled_since = None
            while sent < 30000:
                try:
                    slow.sock.send(msg(33))
                    sent += 1
                    stalled_since = None
                except BlockingIOError:
                    stalled_since = stalled_since or time.monotonic()
                    if time.monotonic() - stalled_since > 1.0:
                        break
                    time.sleep(0.01)
            assert sent < 30000, "lumod went on reading a client that reads nothing"
            assert other.status()["vrf_present"] == 1, "others are served meanwhile"
            # Nothing was dropped: every request is answered once the client reads.
            slow.sock.setblocking(True)
            got = 0
            while got < sent and slow.recv(5.0):
                got += 1
            assert got == sent, (got, sent)
            assert slow.status()["vrf_present"] == 1, "the slow connection still works"
        assert lumod.poll() is None, w.log_of(lumod)
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_bad_buffers_get_errors_and_lumod_keeps_serving, test_a_client_that_does_not_read])
