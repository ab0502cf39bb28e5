#!/usr/bin/env python3
"""How long the miner takes to stop while a pool holds a long-poll.

Starts two pool simulators of a host build on 127.0.0.1: a developer pool
whose work never changes (so every long-poll is held for the full wait the
miner asks for, 20 s) and an operator pool. Runs the miner of the same build
until its first accepted developer share and its first long-poll, then stops
it (SIGINT, SIGTERM, or --max-seconds), and times from the signal (or from
the wall-clock limit) to the process's exit. Repeats and prints each run and
the median.

    tools/stop_time/measure_stop_time.py [--build-dir build/host] [--runs 5]
                                         [--stop INT|TERM|max-seconds]

The time includes finishing the round under way, as a stop does.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def start_simulator(build_dir, extra):
    sim = os.path.join(build_dir, "tools/pool_simulator/pool_simulator")
    pki = os.path.join(build_dir, "test-pki")
    proc = subprocess.Popen([sim, "--pki-dir", pki, *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("https://"):
        proc.kill()
        raise SystemExit(f"simulator did not start: {url!r}")
    return proc, url


def long_polls(record_file):
    try:
        with open(record_file) as f:
            return sum(1 for line in f
                       if "current_template_id" in json.loads(line).get("params", ""))
    except (FileNotFoundError, json.JSONDecodeError):
        return 0


def one_run(build_dir, stop, timeout=120):
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "developer.jsonl")
        dev, dev_url = start_simulator(build_dir, ["--reusable-ids", "--rotation-ms", "0",
                                                   "--expires-s", "600", "--target-bits", "8",
                                                   "--record", record])
        op, op_url = start_simulator(build_dir, ["--target-bits", "8"])
        try:
            port = dev_url.split(":")[2].split("/")[0]
            env = dict(os.environ, ZELK_SANDBOX_DEVELOPER_PORT=port, ZELK_EMULATED_GPUS="1")
            env.pop("ZELK_MINING_KEY", None)
            args = [os.path.join(build_dir, "zelk_cuda_miner/brackwyn-zelk"), "--rpc", op_url,
                    "--log-level", "verbose", "--hashrate-every", "0",
                    "--vesk-long-poll-wait-ms", "20000", "--vesk-max-job-age-seconds", "600"]
            limit = 3
            if stop == "max-seconds":
                args += ["--max-seconds", str(limit)]
            started = time.monotonic()
            miner = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
            accepted = threading.Event()

            def read():
                for line in miner.stderr:
                    if "SHARE  developer accepted" in line:
                        accepted.set()
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            deadline = time.monotonic() + timeout
            while not (accepted.is_set() and long_polls(record) > 0):
                if time.monotonic() > deadline or miner.poll() is not None:
                    miner.kill()
                    raise SystemExit("no accepted share and long-poll in time")
                time.sleep(0.01)
            if stop == "max-seconds":
                stopped_at = started + limit
            else:
                stopped_at = time.monotonic()
                miner.send_signal(signal.SIGINT if stop == "INT" else signal.SIGTERM)
            status = miner.wait(timeout=timeout)
            took = time.monotonic() - stopped_at
            reader.join(timeout=5)
            if status != 0:
                raise SystemExit(f"miner exited with {status}")
            return took
        finally:
            for p in (dev, op):
                p.send_signal(signal.SIGINT)
                p.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/host")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stop", choices=["INT", "TERM", "max-seconds"], default="INT")
    options = parser.parse_args()
    times = []
    for i in range(options.runs):
        took = one_run(options.build_dir, options.stop)
        times.append(took)
        print(f"run {i + 1}: {took:.2f} s", flush=True)
    print(f"median of {len(times)}: {statistics.median(times):.2f} s "
          f"(min {min(times):.2f}, max {max(times):.2f})")


if __name__ == "__main__":
    sys.exit(main())
