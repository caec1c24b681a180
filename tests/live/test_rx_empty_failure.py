#!/usr/bin/env python3
"""A session installed with an empty failure message (failure length 0, which lumod accepts):
when it fails, lumod broadcasts an empty message on group 2. A liblumo listener, `lumoctl watch`,
skips it, stays connected and reports the next failure, of a session with a failure message."""

import json
import queue
import struct
import subprocess
import threading

import lumo_live as L

MSG_SESSION_FAILURE = 27
RX_SESSION_TIMER = 1


def failure_message(disc, cookie):
    payload = struct.pack("=IB3xQ", disc, 0, cookie)
    return L.message(MSG_SESSION_FAILURE, 0, 0, 0, payload)


def session(disc, interval_us, failure):
    """LUMO_MSG_RX_SET_SESSION payload: socket type 0, armed, multiplier 3, no latch, no auth."""
    fixed = struct.pack("=IBBBB8II", disc, 0, RX_SESSION_TIMER, 3, 0, *([0] * 8), interval_us)
    auth = struct.pack("=IBB2x", 0, 0, 0) + bytes(48)
    return fixed + auth + struct.pack("=I", len(failure)) + failure


class Watch:
    """`lumoctl watch --json` in a namespace, its lines in a queue."""

    def __init__(self, world, ns_path):
        argv = ["nsenter", f"--net={ns_path}", L.LUMOCTL, "--netns-dir", world.served, "watch",
                "--json"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)  # the watcher ended

    def failure(self, timeout_s, disc=None):
        """The next session failure (of `disc` when given); None when the watcher ended or
        nothing came in time."""
        while True:
            try:
                item = self.lines.get(timeout=timeout_s)
            except queue.Empty:
                return None
            if item is None or (item["type"] == "session_failure" and
                                disc in (None, item["discriminator"])):
                return item

    def close(self):
        self.proc.kill()
        self.proc.wait()
        return self.proc.stderr.read()


def test_an_empty_failure_message_leaves_a_watcher_connected():
    w = L.World()
    watch = None
    try:
        ns = w.add_netns("dut", served=False)
        w.start_lumod(ns)
        watch = Watch(w, ns)
        with L.Client(ns) as c:
            # Installed again until a failure reaches the watcher: then it has joined group 2.
            first = None
            for _ in range(50):
                assert c.request(L.MSG_RX_SET_SESSION,
                                 session(0x100, 10000, failure_message(0x100, 1))) == 0
                first = watch.failure(0.5)
                if first is not None:
                    break
            assert first is not None and first["discriminator"] == 0x100, first

            # Fails after 30 ms with nothing to say, then the other after 600 ms.
            assert c.request(L.MSG_RX_SET_SESSION, session(0x200, 10000, b"")) == 0
            assert c.request(L.MSG_RX_SET_SESSION,
                             session(0x300, 200000, failure_message(0x300, 3))) == 0
            nxt = watch.failure(10.0, disc=0x300)  # a late failure of 0x100 may come first
            assert nxt is not None, "the watcher ended: " + watch.close()
            want = {"type": "session_failure", "discriminator": 0x300, "diag": 0, "cookie": 3}
            assert {k: nxt.get(k) for k in want} == want, nxt
            assert watch.proc.poll() is None
    finally:
        if watch is not None:
            watch.close()
        w.close()


if __name__ == "__main__":
    L.main([test_an_empty_failure_message_leaves_a_watcher_connected])
