#!/usr/bin/env python3
"""How long the miner takes to stop while a pool holds a long-poll.

Starts two pool simulators of a host build on 127.0.0.1: a developer pool
whose work never changes (so every long-poll is held for the full wait the
miner asks for, 20 s) and an operator pool. Runs the miner of the same build
until its first accepted developer share and its first long-poll, then stops
it (SIGINT, SIGTERM, or --max-seconds), and times from the signal (or from
the wall-clock limit) to the process's exit. Repeats and prints each run and
the median. With --stop 401 the run ends on its own: the operator pool
refuses a template request (HTTP 401) while the developer pool holds a
long-poll, and the time is from that refusal to the exit.

    tools/stop_time/measure_stop_time.py [--build-dir build/host] [--runs 5]
                                         [--stop INT|TERM|max-seconds|401]
                                         [--slow-submits MS] [--miner PATH]

The time includes finishing the round under way, as a stop does. With
--slow-submits the developer pool holds every share submission that long, so
that a stop finds shares queued and in flight, and each run also reports the
shares the final statistics still count as pending (handed over, never
answered: lost).
"""

import argparse
import json
import os
import re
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


def requests_in(record_file):
    try:
        with open(record_file) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def long_polls(record_file):
    try:
        with open(record_file) as f:
            return sum(1 for line in f
                       if "current_template_id" in json.loads(line).get("params", ""))
    except (FileNotFoundError, json.JSONDecodeError):
        return 0


def one_run(build_dir, stop, slow_submits=0, miner_path=None, timeout=120):
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "developer.jsonl")
        faults = ["--fault", f"delay={slow_submits}:1000000@submit"] if slow_submits else []
        dev, dev_url = start_simulator(build_dir, ["--reusable-ids", "--rotation-ms", "0",
                                                   "--expires-s", "600", "--target-bits", "8",
                                                   "--record", record, *faults])
        op_record = os.path.join(work, "operator.jsonl")
        if stop == "401":
            # The operator pool answers its first request late, then refuses
            # every later one: the run ends on an authentication error while
            # the developer pool holds a long-poll.
            op, op_url = start_simulator(build_dir, ["--reusable-ids", "--record", op_record,
                                                     "--fault", "delay=2000:1@template",
                                                     "--fault", "401:1000000@template"])
            # On the pinned host, the operator lane long-polls as the developer's does.
            op_url = op_url.replace("127.0.0.1", "localhost")
        else:
            op, op_url = start_simulator(build_dir, ["--target-bits", "8"])
        try:
            port = dev_url.split(":")[2].split("/")[0]
            env = dict(os.environ, ZELK_SANDBOX_DEVELOPER_PORT=port, ZELK_EMULATED_GPUS="1")
            env.pop("ZELK_MINING_KEY", None)
            args = [miner_path or os.path.join(build_dir, "zelk_cuda_miner/brackwyn-zelk"),
                    "--rpc", op_url,
                    "--log-level", "debug", "--hashrate-every", "0",
                    "--vesk-long-poll-wait-ms", "20000", "--vesk-max-job-age-seconds", "600"]
            limit = 3
            if stop == "max-seconds":
                args += ["--max-seconds", str(limit)]
            started = time.monotonic()
            miner = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
            accepted = threading.Event()
            final = []

            def read():
                for line in miner.stderr:
                    if "developer share accepted" in line:
                        accepted.set()
                    if " \u00b7 uptime " in line:
                        final.append(line)
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            deadline = time.monotonic() + timeout
            if stop == "401":
                while requests_in(op_record) < 2:
                    if time.monotonic() > deadline or miner.poll() is not None:
                        break
                    time.sleep(0.005)
                stopped_at = time.monotonic()
                status = miner.wait(timeout=timeout)
                reader.join(timeout=5)
                if status != 1:
                    raise SystemExit(f"miner exited with {status}, not the authentication error")
                return time.monotonic() - stopped_at, None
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
            pending = None
            if final:
                found = re.search(r"dev_pending (\d+)", final[-1])
                pending = int(found.group(1)) if found else None
            return took, pending
        finally:
            for p in (dev, op):
                p.send_signal(signal.SIGINT)
                p.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/host")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stop", choices=["INT", "TERM", "max-seconds", "401"], default="INT")
    parser.add_argument("--slow-submits", type=int, default=0, metavar="MS")
    parser.add_argument("--miner", help="another build's miner, against this build's simulators "
                        "(it must trust the same test CA)")
    options = parser.parse_args()
    times = []
    lost = 0
    for i in range(options.runs):
        took, pending = one_run(options.build_dir, options.stop, options.slow_submits,
                                options.miner)
        times.append(took)
        lost += pending or 0
        print(f"run {i + 1}: {took:.2f} s, shares pending at exit: {pending}", flush=True)
    print(f"median of {len(times)}: {statistics.median(times):.2f} s "
          f"(min {min(times):.2f}, max {max(times):.2f}); shares lost in all: {lost}")


if __name__ == "__main__":
    sys.exit(main())
