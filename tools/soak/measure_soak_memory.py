#!/usr/bin/env python3
"""Memory of a long mining run: does the miner's resident size level off?

Runs the miner of a host build on emulated GPUs against three pool simulators
of the same build on 127.0.0.1: the developer pool, an operator primary and an
operator backup (--rpc-backup). Along the run:
  - the operator primary dies (SIGINT) and comes back on the same port after
    --down-seconds, --deaths times spread over the run, so that the operator
    lane fails over to the backup and back;
  - every pool takes a transient-fault mix (HTTP 500s, dropped connections,
    "preparing" answers, malformed answers, slow submissions) when it starts:
    each operator return brings a fresh mix, and the developer pool is
    restarted with one every --fault-every minutes (its short absence also
    exercises the GPUs' wait for the due lane);
  - the monitoring API is scraped every 5 s (the JSON summary and /metrics).

Prints the miner's resident memory (process_resident_memory_bytes from the
API, i.e. the miner's own, also under a profiler) every --every minutes, and
at the end the first, last and per-interval figures with the growth over the
second half of the run.

    tools/soak/measure_soak_memory.py [--build-dir build/host] [--minutes 60]
        [--every 10] [--deaths 5] [--down-seconds 60] [--fault-every 10]
        [--gpus 2] [--wrap "heaptrack -o /tmp/zelk-soak"] [--miner-args="--log-level debug"]

--wrap runs the miner under a heap profiler (heaptrack, or
"valgrind --tool=massif --massif-out-file=FILE"): the profiler's own memory
is not in the printed figures. The run ends with SIGINT; the miner must exit
with status 0 and the tool prints its final report lines.
"""

import argparse
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pool:
    """A pool simulator that can die and come back on the same port."""

    def __init__(self, build_dir, name, extra):
        self.sim = os.path.join(build_dir, "tools/pool_simulator/pool_simulator")
        self.pki = os.path.join(build_dir, "test-pki")
        self.name = name
        self.extra = extra
        self.port = free_port()
        self.proc = None
        self.starts = 0

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}/zelk-rpc/"

    def start(self, faults=()):
        # A new seed at every start: with reusable ids the ids name the seed,
        # so a pool that comes back does not offer the ids of its last life.
        self.starts += 1
        args = [self.sim, "--pki-dir", self.pki, "--port", str(self.port), *self.extra,
                "--seed", str(self.starts)]
        for f in faults:
            args += ["--fault", f]
        for _ in range(50):  # the port may still be held a moment after a stop
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
            line = self.proc.stdout.readline().strip()
            if line.startswith("https://"):
                return
            self.proc.wait()
            time.sleep(0.2)
        raise SystemExit(f"{self.name} simulator did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


# A transient-fault mix: each rule misbehaves on its next COUNT requests.
FAULT_MIX = ["500:3@template", "drop:2@template", "preparing=500:3@template",
             "delay=1500:4@submit", "500:2@submit", "malformed:1@template"]


def scrape(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return answer.read()


def rss_from_metrics(text):
    for line in text.decode().splitlines():
        if line.startswith("process_resident_memory_bytes "):
            return float(line.split()[1])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/host")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--every", type=float, default=10, help="minutes between RSS lines")
    parser.add_argument("--deaths", type=int, default=5, help="operator primary deaths")
    parser.add_argument("--down-seconds", type=float, default=60)
    parser.add_argument("--fault-every", type=float, default=10,
                        help="minutes between restarts of the developer pool with a fresh "
                        "fault mix")
    parser.add_argument("--gpus", type=int, default=2)
    parser.add_argument("--target-bits", type=int, default=10)
    parser.add_argument("--wrap", default="", help="a profiler command to run the miner under")
    parser.add_argument("--miner", help="the miner binary (default: the build's)")
    parser.add_argument("--miner-args", default="",
                        help="more options for the miner, e.g. --miner-args=\"--log-level debug\" to see "
                        "each lane's template requests in the log")
    options = parser.parse_args()

    common = ["--target-bits", str(options.target_bits), "--expires-s", "120"]
    # Single-use ids (and the consumed-id books) on the backup, which never
    # restarts; reusable ids on the pools that come back.
    developer = Pool(options.build_dir, "developer", common + ["--reusable-ids"])
    primary = Pool(options.build_dir, "operator primary", common + ["--reusable-ids"])
    backup = Pool(options.build_dir, "operator backup", common)
    api_port = free_port()
    miner_path = options.miner or os.path.join(options.build_dir,
                                               "zelk_cuda_miner/brackwyn-zelk")
    args = shlex.split(options.wrap) + [
        miner_path, "--rpc", primary.url, "--rpc-backup", backup.url,
        "--api-bind", f"127.0.0.1:{api_port}", "--hashrate-every", "60",
        ] + shlex.split(options.miner_args)
    # The sandbox run settings of the tests: a loaded machine's emulated GPUs
    # meet the round deadline, and the first batches are small.
    env = dict(os.environ, ZELK_SANDBOX_DEVELOPER_PORT=str(developer.port),
               ZELK_EMULATED_GPUS=str(options.gpus), NO_COLOR="1",
               ZELK_SANDBOX_ROUND_DEADLINE_SECONDS="120",
               ZELK_SANDBOX_INITIAL_BATCH_NONCES="8192")
    env.pop("ZELK_MINING_KEY", None)

    for pool in (developer, primary, backup):
        pool.start(FAULT_MIX)
    log = tempfile.NamedTemporaryFile("w+", prefix="zelk-soak-", suffix=".log", delete=False)
    # In a session of its own, so that the stop reaches the miner under a
    # profiler's wrapper script too.
    miner = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=log, text=True,
                             start_new_session=True)
    print(f"miner pid {miner.pid}, log {log.name}, API port {api_port}", flush=True)

    scrapes = {"ok": 0, "failed": 0}
    samples = []  # (minutes, rss bytes)
    stop = threading.Event()

    def scraper():
        while not stop.wait(5):
            try:
                scrape(api_port, "/api/v1/summary")
                rss = rss_from_metrics(scrape(api_port, "/metrics"))
                scrapes["ok"] += 1
                if rss is not None:
                    samples.append(((time.monotonic() - started) / 60, rss))
            except OSError:
                scrapes["failed"] += 1

    started = time.monotonic()
    thread = threading.Thread(target=scraper, daemon=True)
    thread.start()

    total = options.minutes * 60
    deaths = [total * (i + 1) / (options.deaths + 1) for i in range(options.deaths)]
    next_faults = options.fault_every * 60
    next_print = options.every * 60
    printed = []
    try:
        while True:
            elapsed = time.monotonic() - started
            if miner.poll() is not None:
                raise SystemExit(f"miner exited early with {miner.returncode}; see {log.name}")
            if elapsed >= total:
                break
            if deaths and elapsed >= deaths[0]:
                deaths.pop(0)
                primary.stop()
                print(f"{elapsed / 60:6.1f} min  operator primary down", flush=True)
                time.sleep(options.down_seconds)
                primary.start(FAULT_MIX)
                print(f"{(time.monotonic() - started) / 60:6.1f} min  operator primary back",
                      flush=True)
                continue
            if elapsed >= next_faults:
                next_faults += options.fault_every * 60
                developer.stop()
                developer.start(FAULT_MIX)
            if elapsed >= next_print and samples:
                next_print = elapsed + options.every * 60
                minute, rss = samples[-1]
                printed.append((minute, rss))
                print(f"{minute:6.1f} min  RSS {rss / 1e6:7.2f} MB  "
                      f"(scrapes {scrapes['ok']} ok, {scrapes['failed']} failed)", flush=True)
            time.sleep(1)
    finally:
        stop.set()
        try:
            os.killpg(miner.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        try:
            status = miner.wait(timeout=300)
        except subprocess.TimeoutExpired:
            miner.kill()
            status = miner.wait()
        for pool in (developer, primary, backup):
            pool.stop()
    log.seek(0)
    final = [line.rstrip() for line in log if " \u00b7 uptime " in line or "TOTAL" in line]
    # Under --wrap the status is the wrapper's, which the stop may end with
    # the signal: the miner's own final report line says it stopped cleanly.
    print(f"{'wrapper' if options.wrap else 'miner'} exit status {status}")
    for line in final[-2:]:
        print(line)
    if samples:
        first = samples[0]
        last = samples[-1]
        half = [s for s in samples if s[0] >= last[0] / 2]
        print(f"RSS first {first[1] / 1e6:.2f} MB at {first[0]:.1f} min, "
              f"last {last[1] / 1e6:.2f} MB at {last[0]:.1f} min, "
              f"max {max(s[1] for s in samples) / 1e6:.2f} MB")
        if half and last[0] > half[0][0]:
            slope = (last[1] - half[0][1]) / (last[0] - half[0][0]) * 60 / 1e6
            print(f"second half: {half[0][1] / 1e6:.2f} -> {last[1] / 1e6:.2f} MB "
                  f"({slope:+.3f} MB per hour)")
    with open(log.name + ".rss.json", "w") as out:
        json.dump(samples, out)
    stopped = any(" \u00b7 uptime " in line for line in final)
    return 0 if (status == 0 or (options.wrap and stopped)) else 1


if __name__ == "__main__":
    sys.exit(main())
