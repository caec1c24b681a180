"""Transmit packets on the wire: lumod in one namespace sends to a peer namespace over a veth
pair; the peer captures every frame and tshark decodes them. The packets are installed with
lumoctl (keys on its standard input), the digests are checked with Python's hashlib, and the
intervals against the jitter range of each mode."""

import hashlib
import struct
import time

import lumo_live as L
import tx_live as T

MD5_KEY = bytes(range(1, 17))       # 16 bytes
SHA1_KEY = bytes(range(0x41, 0x55))  # 20 bytes


def frames(pcap):
    """The raw frames of a capture, by frame number (from 1)."""
    out = {}
    with open(pcap, "rb") as f:
        f.read(24)
        n = 0
        while True:
            hdr = f.read(16)
            if len(hdr) < 16:
                return out
            _, _, caplen, _ = struct.unpack("=IIII", hdr)
            n += 1
            out[n] = f.read(caplen)


def bfd_bytes(frame):
    """The UDP payload of an Ethernet/IPv4 or IPv6 frame."""
    ethertype = struct.unpack_from("!H", frame, 12)[0]
    ip = 14
    l3 = 20 if ethertype == 0x0800 else 40
    return frame[ip + l3 + 8:]


def intervals_ms(packets):
    times = [float(p["frame.time_epoch"]) for p in packets]
    return [(b - a) * 1000.0 for a, b in zip(times, times[1:])]


def test_nothing_before_ready_then_each_packet_at_once():
    w = L.World()
    try:
        link = T.Link(w, "ready")
        link.start_lumod()
        # Without jitter, so that the regular cadence after the first two is exactly one period.
        link.tx_set(101, "--state", "up", "--your-disc", "7", "--period", "1000000",
                    "--jitter", "0")
        link.tx_set(102, "--state", "up", "--your-disc", "8", "--period", "1000000",
                    "--jitter", "0", v6=True)
        link.tx_set(103, "--period", "1000000", "--jitter", "0", "--link",
                    "--ifindex", str(link.va_index),
                    "--src-mac", "02:00:00:00:00:01", "--dst-mac", "ff:ff:ff:ff:ff:ff")

        cap = link.capture(1.5)
        pcap = cap.wait()
        assert T.dissect(pcap) == [], "packets went out before the transmit path was ready"

        cap = link.capture(1.2)
        before = time.time()
        r = link.lumoctl("tx", "ready")
        after = time.time()
        assert r.returncode == 0, r.stderr
        got = T.by_disc(T.dissect(cap.wait()))
        assert sorted(got) == [101, 102, 103], got.keys()
        for disc, packets in got.items():
            first = float(packets[0]["frame.time_epoch"])
            assert before - 0.01 <= first <= after + 0.05, (disc, before, first, after)
            # The next one at a random point within the first period, then one period later.
            times = [float(p["frame.time_epoch"]) for p in packets]
            if len(times) >= 2:
                assert times[1] - first <= 1.01, (disc, times)
            if len(times) >= 3:
                assert abs(times[2] - times[1] - 1.0) <= 0.01, (disc, times)
        v6 = got[102][0]
        assert v6["ip.version"] == "6" and v6["ipv6.src"] == T.HOME_V6, v6
        assert T.num(got[101][0]["bfd.your_discriminator"]) == 7

        # A second ready changes nothing; the packets go on at their period.
        assert link.lumoctl("tx", "ready").returncode == 0
    finally:
        w.close()


def test_fields_and_checksums_as_installed():
    w = L.World()
    try:
        link = T.Link(w, "fields")
        link.start_lumod()
        common = ["--state", "init", "--diag", "3", "--detect-mult", "5", "--your-disc", "0x99",
                  "--period", "100000", "--min-rx", "300000", "--ttl", "255", "--jitter", "0"]
        link.tx_set(301, *common)
        link.tx_set(302, *common, "--poll", v6=True)
        link.tx_set(303, *common, "--final", "--auth", "simple", "--key-id", "4", key=b"s3cret\n")
        assert link.lumoctl("tx", "ready").returncode == 0
        cap = link.capture(0.6)
        got = T.by_disc(T.dissect(cap.wait()))
        assert sorted(got) == [301, 302, 303], got.keys()
        for disc, packets in got.items():
            assert len(packets) >= 4, (disc, len(packets))
            for p in packets:
                assert p["udp.checksum.status"] == "1", (disc, p)  # Good
                assert T.num(p["udp.dstport"]) == 3784
                assert T.num(p["bfd.version"]) == 1
                assert T.num(p["bfd.diag"]) == 3
                assert T.num(p["bfd.sta"]) == 2  # Init
                assert T.num(p["bfd.detect_time_multiplier"]) == 5
                assert T.num(p["bfd.your_discriminator"]) == 0x99
                assert T.num(p["bfd.desired_min_tx_interval"]) == 100000
                assert T.num(p["bfd.required_min_rx_interval"]) == 300000
                ttl = p["ip.ttl"] or p["ipv6.hlim"]
                assert T.num(ttl) == 255, p
        assert all(p["bfd.flags.p"] == "1" for p in got[302])
        for p in got[303]:
            assert p["bfd.flags.f"] == "1" and p["bfd.flags.p"] == "0"
            assert T.num(p["bfd.auth.type"]) == 1 and T.num(p["bfd.auth.key"]) == 4
            assert T.num(p["bfd.message_length"]) == 24 + 3 + 6
    finally:
        w.close()


def digest_ok(bfd, auth_type, key):
    """RFC 5880 sections 6.7.3, 6.7.4: the digest over Length bytes with the key in its place."""
    length = bfd[3]
    size = 16 if auth_type in (2, 3) else 20
    received = bfd[32:32 + size]
    keyed = bfd[:32] + key.ljust(size, b"\0") + bfd[32 + size:length]
    h = hashlib.md5 if size == 16 else hashlib.sha1
    return h(keyed).digest() == received


def test_keyed_digests_verify_and_meticulous_sequences_count_by_one():
    w = L.World()
    try:
        link = T.Link(w, "auth")
        lumod = link.start_lumod()
        assert link.lumoctl("debug", "3").returncode == 0  # every trace line is printed
        cases = {
            401: ("meticulous-md5", 3, MD5_KEY, False),
            402: ("meticulous-sha1", 5, SHA1_KEY, True),
            403: ("md5", 2, MD5_KEY, False),
            404: ("sha1", 4, SHA1_KEY, True),
        }
        outputs = []
        for disc, (name, _, key, v6) in cases.items():
            r = link.tx_set(disc, "--state", "up", "--period", "50000", "--auth", name,
                            "--key-id", "9", key=key, v6=v6)
            outputs += [r.stdout, r.stderr]
        assert link.lumoctl("tx", "ready").returncode == 0
        cap = link.capture(1.5)
        pcap = cap.wait()
        raw = frames(pcap)
        got = T.by_disc(T.dissect(pcap))
        assert sorted(got) == sorted(cases), got.keys()
        for disc, (name, auth_type, key, _) in cases.items():
            packets = got[disc]
            assert len(packets) >= 20, (disc, len(packets))
            seqs = []
            for p in packets:
                assert p["udp.checksum.status"] == "1", (disc, p)
                assert T.num(p["bfd.auth.type"]) == auth_type and T.num(p["bfd.auth.key"]) == 9
                bfd = bfd_bytes(raw[T.num(p["frame.number"])])
                assert digest_ok(bfd, auth_type, key), (disc, bfd.hex())
                assert key not in bfd, "the key went out on the wire"
                seqs.append(struct.unpack_from("!I", bfd, 28)[0])
            steps = {b - a for a, b in zip(seqs, seqs[1:])}
            if auth_type in (3, 5):
                assert steps == {1}, (disc, seqs)
            else:
                assert steps <= {0, 1}, (disc, seqs)  # seconds of the raw clock
        # Neither lumoctl nor lumod's log shows a key, raw or in hex.
        log = w.log_of(lumod)
        assert "Tx seqnum" in log, log[-2000:]
        for key in (MD5_KEY, SHA1_KEY):
            for text in outputs + [log]:
                assert key.decode("latin-1") not in text and key.hex() not in text.lower()
    finally:
        w.close()


def test_intervals_stay_within_the_jitter_range_of_each_mode():
    w = L.World()
    try:
        link = T.Link(w, "jitter")
        lumod = link.start_lumod()
        hz = None
        with L.Client(link.home) as c:
            hz = c.status()["hz"]
        jiffy_ms = 1000.0 / hz
        period_ms = 50.0
        modes = {501: 0, 502: 1, 503: 2}
        for disc, mode in modes.items():
            link.tx_set(disc, "--period", str(int(period_ms * 1000)), "--jitter", str(mode))
        assert link.lumoctl("tx", "ready").returncode == 0
        time.sleep(0.2)
        got = T.by_disc(T.dissect(link.capture(4.0).wait()))
        # Expected ranges before rounding to jiffies, then widened by one jiffy each way and by
        # the wake-up lateness the design allows (2.8 ms at p99 without real-time priority).
        ranges = {0: (period_ms, period_ms),
                  1: (period_ms * 0.75, period_ms),
                  2: (period_ms - period_ms / 10 - period_ms / 7, period_ms * 0.9)}
        slack = jiffy_ms + 3.0
        for disc, mode in modes.items():
            gaps = intervals_ms(got[disc])
            assert len(gaps) >= 60, (disc, len(gaps))
            lo, hi = ranges[mode]
            inside = [g for g in gaps if lo - slack <= g <= hi + slack]
            assert len(inside) >= 0.95 * len(gaps), (disc, mode, sorted(gaps))
            if mode == 0:
                continue
            # The jitter is really drawn: the draws reach both ends of the range.
            gaps.sort()
            assert gaps[len(gaps) // 20] <= lo + (hi - lo) * 0.25 + jiffy_ms, (mode, gaps)
            assert gaps[-len(gaps) // 20] >= hi - (hi - lo) * 0.25 - jiffy_ms, (mode, gaps)
        # Mode 2 never reaches the top of mode 1's range.
        g2 = sorted(intervals_ms(got[503]))
        assert g2[int(len(g2) * 0.95)] <= period_ms * 0.9 + slack, g2
        assert w.stop(lumod) == 0
    finally:
        w.close()


if __name__ == "__main__":
    L.main([
        test_nothing_before_ready_then_each_packet_at_once,
        test_fields_and_checksums_as_installed,
        test_keyed_digests_verify_and_meticulous_sequences_count_by_one,
        test_intervals_stay_within_the_jitter_range_of_each_mode,
    ])
