"""Failure detection while other traffic arrives, against a scapy peer in a namespace of its own
(the machinery of test_rx_receive.py):

- a session whose peer falls silent fails within its detection time + 6 ms while the other
  sessions of its namespace keep receiving at 0, 2,000, 50,000 frames/s and at the highest rate
  lumod's ring takes in on this machine (a table of cases; the receive backlog it asks about
  before failing holds only frames of that session received by the expiry);
- the peer's packets waiting in the ring while lumod's receive threads are stopped (a ptrace
  stop of each: the rest of lumod runs on) hold the failure back: lumod retries instead of
  failing, reads them once the threads resume, and the session fails a detection time later.

Times are CLOCK_MONOTONIC, taken by processes of their own at real-time priority: the peer's
right after each send (so a late reading only shortens what is measured), each of its packets'
arrival in lumod's namespace (a packet socket on the interface), the failure's right after
lumod's broadcast on group 2 is received. Detection runs from the later of the last packet's
send and its arrival: on a loaded machine the kernel may hold a packet back before it delivers
it, which lumod cannot see; a failure while the peer still sends is accepted (and the case run
again) only when none of its packets arrived for a detection time.
"""

import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import lumo_live as L
import stats_live as S
import test_rx_receive as R

DEAD = 0x100
BACKGROUND = list(range(0x1000, 0x1010))  # sessions that keep receiving
INTERVAL_MS, MULT = 20, 3
DETECT_S = INTERVAL_MS * MULT / 1000.0
BOUND_S = 0.006  # what lumod promises beyond the detection time
EARLY_S = 0.002  # detection starts at the jiffy (1 ms) in which the last packet is read
RT = ["chrt", "-f", "20"]
GENERATOR_RT = ("chrt", "-f", "5")

# Sends the background sessions' packets round robin at `rate` frames/s (0: as fast as it can)
# for `seconds` once it reads a line, then prints what it sent. A send the kernel refuses (its
# queues full on a busy machine) is tried again after a pause, not counted as sent.
GENERATOR = r"""
import json, sys, time
import bfd_peer as P
desc = json.loads(sys.argv[1])
frames = [bytes(P.ip_packet(dict(dst=desc["dst"], my=0x55, your=d))) for d in desc["discs"]]
dst, rate, seconds = (desc["dst"], 0), desc["rate"], desc["seconds"]
print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()
sent = errors = 0
t0 = time.monotonic()
while (elapsed := time.monotonic() - t0) < seconds:
    due = int(elapsed * rate) if rate else sent + 256
    while sent < due:
        try:
            P.RAW4.sendto(frames[sent % len(frames)], dst)
        except OSError:
            errors += 1
            break
        sent += 1
    if rate or sent < due:
        time.sleep(0.0005)
print(json.dumps({"sent": sent, "errors": errors, "seconds": time.monotonic() - t0}), flush=True)
"""

# Joins group 2 and prints each failure message's discriminator with the time it came.
FAILURE_CLOCK = r"""
import json, struct, time
import lumo_live as L
c = L.Client(None, timeout_s=None)
assert c.join(2) == 0
print(json.dumps({"ready": True}), flush=True)
while buf := c.sock.recv(L.MAX_BUFFER):
    t = time.monotonic()
    for m in L.split(buf):
        if m[1] == 27 and len(m[5]) >= 16:
            print(json.dumps({"t": t, "disc": struct.unpack_from("=I", m[5])[0]}), flush=True)
"""


# Prints the time each of DEAD's packets reaches the namespace's interface `vd`: a packet socket
# of its own, filtered to IPv4/UDP frames whose BFD Your Discriminator is DEAD's.
ARRIVAL_CLOCK = r"""
import ctypes, json, socket, struct, sys, time
disc = int(sys.argv[1])
# A tap (ETH_P_ALL), as lumod's ring is: lumod drops the BFD datagrams it took at tc ingress,
# before the IP protocol's packet handlers.
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
code = [(0x20, 0, 0, 14 + 20 + 8 + 8), (0x15, 0, 1, disc), (0x06, 0, 0, 2048), (0x06, 0, 0, 0)]
insns = b"".join(struct.pack("HBBI", *i) for i in code)
buf = ctypes.create_string_buffer(insns)
prog = struct.pack("HL", len(code), ctypes.addressof(buf))
s.setsockopt(socket.SOL_SOCKET, 26, prog)  # SO_ATTACH_FILTER
s.bind(("vd", 0x0003))
print(json.dumps({"ready": True}), flush=True)
while True:
    _, addr = s.recvfrom(2048)
    if addr[2] != socket.PACKET_OUTGOING:
        print(json.dumps({"t": time.monotonic()}), flush=True)
"""


def python_in(ns_path, python, code, *args, prefix=()):
    """A helper process in the namespace; ready() waits for its first line."""
    env = dict(os.environ, PYTHONPATH=L.HERE, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen(["nsenter", f"--net={ns_path}", *prefix, python, "-c", code, *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def ready(proc):
    first = json.loads(proc.stdout.readline() or "{}")
    assert first.get("ready"), "helper did not start"
    return proc


def generators(s, rate, seconds, processes=1):
    """Senders of the other sessions' frames, ready; go() starts them."""
    desc = dict(dst=R.DUT_V4, discs=BACKGROUND, rate=rate / processes, seconds=seconds)
    # A paced rate up to 50,000/s is sent real-time, below the clocks, so that busy loops of
    # the host do not starve the senders; faster ones (which spin) stay ordinary processes.
    prefix = GENERATOR_RT if 0 < rate <= 50000 else ()
    procs = [python_in(s.peer_ns, s.python, GENERATOR, json.dumps(desc), prefix=prefix)
             for _ in range(processes)]
    return [ready(p) for p in procs]


def go(gens):
    for g in gens:
        g.stdin.write("\n")
        g.stdin.flush()
    return gens


def finish(gens):
    """The generators' summed send rate (frames/s) once they are done."""
    out = [json.loads(g.stdout.readline()) for g in gens]
    for g in gens:
        g.wait(10)
    return sum(o["sent"] for o in out) / max(o["seconds"] for o in out)


class FailureClock:
    def __init__(self, s):
        self.proc = ready(python_in(s.dut_ns, sys.executable, FAILURE_CLOCK, prefix=RT))

    def next(self, disc, timeout_s):
        """The time of the next failure of `disc`, or None."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()  # one per failure; the test waits for it
            if not line:
                return None
            item = json.loads(line)
            if item["disc"] == disc:
                return item["t"]
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


class ArrivalClock:
    def __init__(self, s, disc):
        self.proc = ready(python_in(s.dut_ns, sys.executable, ARRIVAL_CLOCK, str(disc),
                                    prefix=RT))
        self.times = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.times.append(json.loads(line)["t"])

    def last_before(self, t):
        """When the last of the packets that arrived before t arrived (or None)."""
        earlier = [a for a in self.times if a < t]
        return earlier[-1] if earlier else None

    def close(self):
        self.proc.kill()
        self.proc.wait()


def setup(*lumod_args):
    s = R.Setup(*lumod_args)
    s.peer.close()
    s.peer = R.Peer(s.peer_ns, s.python, prefix=RT)
    return s


def background_packets(s):
    return sum(S.session_counters(s.dut_ns, d)["packets"] for d in BACKGROUND)


def arm(s, disc, interval_ms=INTERVAL_MS, mult=MULT):
    s.rx_set(disc, interval_us=interval_ms * 1000, mult=mult)


def highest_sustained_rate(s):
    """What lumod's ring takes in without dropping, flooded by three senders for a second: the
    flood itself (rate 0: unpaced) when the ring kept all of it, else a paced rate below it."""
    before = background_packets(s)
    sent_rate = finish(go(generators(s, 0, 1.0, processes=3)))
    time.sleep(0.2)
    taken = background_packets(s) - before
    dropped = bool(R.DROP_REPORT.search(s.log()))
    print(f"flood: sent {sent_rate:.0f}/s, lumod took in {taken:.0f}/s, ring drops: {dropped}")
    return int(0.8 * taken) if dropped else 0


def detection_case(s, clock, arrivals, label, rate, paced):
    """One case: the result row, or None when the session failed before the peer stopped
    because no packet of the peer reached lumod's namespace for a detection time (the kernel
    held them back on the loaded machine), which is then tried again."""
    s.peer.cmd(op="stream", packet=R.packet(DEAD), interval_ms=INTERVAL_MS)
    time.sleep(0.1)
    arm(s, DEAD)
    log_before = s.log()
    senders = 1 if paced and rate <= 2000 else 4 if paced and rate <= 50000 else 3
    gens = go(generators(s, rate, 1.0, processes=senders)) if label != "idle" else []
    time.sleep(0.5)
    last = s.peer.cmd(op="stop")["last"]
    failed_at = clock.next(DEAD, 2.0)
    sent_rate = finish(gens) if gens else 0.0
    log = s.log()[len(log_before):]
    retries = log.count(f"lumo Rx ({DEAD}): retry rx_timeout")
    drops = bool(R.DROP_REPORT.search(log))
    took = None
    if failed_at is not None:
        arrived = arrivals.last_before(failed_at)
        # A failure is never earlier than a detection time after a packet reached lumod.
        assert arrived is not None and failed_at - arrived >= DETECT_S - EARLY_S, \
            (label, failed_at - (arrived or 0), log[-3000:])
        if failed_at < last:
            print(f"{label:>9}: failed while the peer sent: none of its packets reached the "
                  f"namespace for {(failed_at - arrived) * 1000:.1f} ms; once more")
            return None
        # From the last packet's send, or its arrival if the kernel delivered it later.
        took = failed_at - max(last, arrived)
    print(f"{label:>9}: other sessions {sent_rate:>8.0f} frames/s, failed "
          f"{'never' if took is None else f'{took * 1000:.2f} ms'} after the last packet, "
          f"{retries} retries, ring drops: {drops}")
    return (label, rate, paced, sent_rate, took, retries, drops)


def test_a_silent_peer_fails_on_time_while_other_sessions_receive():
    s = setup()
    clock = arrivals = None
    try:
        for d in BACKGROUND:
            s.rx_set(d, "--no-timer")
        clock = FailureClock(s)
        arrivals = ArrivalClock(s, DEAD)
        s.lumoctl("debug", "--disc", str(DEAD), "2")  # its retries are logged
        # (label, frames/s of the other sessions, paced); the last is the highest the ring takes.
        highest = highest_sustained_rate(s)
        cases = [("idle", 0, True), ("2,000/s", 2000, True), ("50,000/s", 50000, True),
                 ("highest", highest, highest != 0)]
        results = []
        for label, rate, paced in cases:
            for attempt in range(3):
                result = detection_case(s, clock, arrivals, label, rate, paced)
                if result is not None:
                    break
            assert result is not None, (label, "three early failures", s.log()[-3000:])
            results.append(result)
        for label, rate, paced, sent_rate, took, retries, drops in results:
            assert took is not None, (label, s.log()[-3000:])
            assert DETECT_S - EARLY_S <= took <= DETECT_S + BOUND_S, (label, took, retries)
            # The case ran near its rate, and the ring kept up with it. The Python senders
            # reach only about three quarters of 50,000/s on two CPUs (the peer's clocks and
            # lumod share them); half the rate still loads the case far beyond the one before.
            assert not paced or sent_rate >= 0.5 * rate, (label, rate, sent_rate)
            assert not drops, label
    finally:
        for part in (clock, arrivals):
            if part is not None:
                part.close()
        s.close()


PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def receive_threads(pid):
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().startswith("lumo_rx/"):
                tids.append(int(tid))
    return tids


class StoppedThreads:
    """Stops the threads (and only them: a ptrace stop, unlike SIGSTOP, is per thread)."""

    def __init__(self, tids):
        self.tids = []
        for tid in tids:
            assert _libc.ptrace(PTRACE_SEIZE, tid, None, None) == 0, ctypes.get_errno()
            self.tids.append(tid)
            assert _libc.ptrace(PTRACE_INTERRUPT, tid, None, None) == 0, ctypes.get_errno()
            os.waitpid(tid, 0x40000000)  # __WALL: until it has stopped

    def resume(self):
        for tid in self.tids:
            _libc.ptrace(PTRACE_DETACH, tid, None, None)
        self.tids = []


def test_packets_waiting_in_the_ring_hold_the_failure_back():
    s = setup()
    clock = stopped = None
    try:
        clock = FailureClock(s)
        s.lumoctl("debug", "--disc", str(DEAD), "2")
        s.peer.cmd(op="stream", packet=R.packet(DEAD), interval_ms=INTERVAL_MS)
        time.sleep(0.1)
        arm(s, DEAD)
        time.sleep(0.3)
        # The receive threads stopped, the peer's packets wait in the ring while the detection
        # time runs out: lumod's timer asks, learns of them and retries instead of failing.
        tids = receive_threads(s.lumod.pid)
        assert tids
        stopped = StoppedThreads(tids)
        time.sleep(0.2)
        s.peer.cmd(op="stop")
        stopped.resume()
        resumed = time.monotonic()
        failed_at = clock.next(DEAD, 2.0)
        assert failed_at is not None, s.log()[-3000:]
        took = failed_at - resumed
        retries = len(re.findall(rf"lumo Rx \({DEAD}\): retry rx_timeout", s.log()))
        print(f"failed {took * 1000:.2f} ms after the receive threads resumed, {retries} "
              "retries while they were stopped")
        assert retries >= 3, s.log()[-3000:]
        # Read once the threads resumed, the waiting packets restarted detection; the peer
        # silent, the session failed one detection time later.
        assert DETECT_S - EARLY_S <= took <= DETECT_S + BOUND_S, (took, retries)
        assert S.session_counters(s.dut_ns, DEAD)["timeouts"] == 1
    finally:
        if stopped is not None:
            stopped.resume()
        if clock is not None:
            clock.close()
        s.close()


if __name__ == "__main__":
    L.main([
        test_a_silent_peer_fails_on_time_while_other_sessions_receive,
        test_packets_waiting_in_the_ring_hold_the_failure_back,
    ])
