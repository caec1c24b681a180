"""bench/scale at a trivial load: the harness builds its namespaces and veth pair, runs a lumod
on each side, installs 16 packets and 16 armed sessions in each direction through scale_agent,
and reports a table in which every packet sent arrives, every session hears its peer, and no
session fails; every packet is then replaced while sending. The same with the packets
installed as link-level frames. Figures are not judged here;
bench/scale is a benchmark."""

import json
import os
import subprocess
import sys
import tempfile

import lumo_live as L

SCALE = os.path.join(L.HERE, "../../bench/scale")
AGENT = os.path.join(L.BUILD_DIR, "bench/scale_agent")


def check_smoke_run(extra):
    with tempfile.TemporaryDirectory(prefix="lsc-test-") as d:
        out = os.path.join(d, "scale.json")
        r = subprocess.run([sys.executable, SCALE, "--build", L.BUILD_DIR, "--n", "16",
                            "--duration", "3", "--settle", "0.5", "--window", "1",
                            "--reinstall", "--json", out, *extra],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        with open(out) as f:
            res = json.load(f)
    assert "false timeouts" in r.stdout and "lumod A" in r.stdout, r.stdout
    lumod = res["lumod"]
    assert lumod["install"]["errors"] == 0, lumod["install"]
    # Every packet replaced while sending, none refused.
    assert lumod["reinstall"]["errors"] == 0 and lumod["reinstall"]["seconds"] > 0, lumod
    report = lumod["report"]
    assert report["failures"] == {"A": 0, "B": 0, "unknown": 0,
                                  "first_of_pair": {"A": 0, "B": 0}}, report["failures"]
    for side in report["sides"]:
        assert side["timeouts"] == 0 and side["tx_errors"] == 0, side
        # Both directions carry traffic, and a session hears what its peer's packet sends.
        assert side["tx"]["events"] > 16 and side["rx"]["events"] > 16, side
        assert side["tx"]["intervals"] > 0 and side["rx"]["intervals"] > 0, side
    a, b = report["sides"]
    for sender, receiver in ((a, b), (b, a)):
        # Packets in flight when a window's records are read may land in the next side's
        # count; at most one per session and read.
        slack = 16 * (a["windows"] + 1)
        assert abs(sender["tx"]["events"] - receiver["rx"]["events"]) <= slack, (sender, receiver)
    for d in lumod["daemons"]:
        assert d["cpu"]["cpu_s"] >= 0 and d["rss_after_kib"] > 0, d


def test_smoke_run_reports_traffic_and_no_failure():
    check_smoke_run([])


def test_link_level_frames_reach_the_peer():
    # Frames addressed from each veth end to the other: a wrong address would leave the
    # sessions without traffic.
    check_smoke_run(["--link-level"])


if __name__ == "__main__":
    if not os.access(AGENT, os.X_OK):
        print("skipped: bench/scale_agent is not built")
        sys.exit(L.SKIP)
    L.main([test_smoke_run_reports_traffic_and_no_failure, test_link_level_frames_reach_the_peer])
