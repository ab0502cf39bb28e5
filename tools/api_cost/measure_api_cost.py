#!/usr/bin/env python3
"""What watching a rig costs it: the latency of a scrape, and the scheduler's
efficiency with and without a scrape every second; or, with --idle-clients N,
the latency of scrapes while N idle clients keep reconnecting.

Starts two pool simulators of a host build on 127.0.0.1 and the miner of the
same build with its monitoring API on a free loopback port, then
  1. times GETs of /metrics one after another while the miner mines and
     prints their median and 99th percentile;
  2. mines twice for the same time, once unwatched and once scraped every
     second, and prints the median "eff" of the periodic statistics lines of
     each run (wall rate over kernel rate: what scheduling costs).

With --idle-clients N it instead keeps N connections open that never send a
byte, each reconnecting as soon as the server closes it (deadline or pushed
out), and times --gets scrapes of /metrics among them (failed ones counted,
not timed). Loopback only; the flood ends with the scrapes.

    tools/api_cost/measure_api_cost.py [--build-dir build/host] [--gets 1000]
                                       [--seconds 60] [--idle-clients N]
"""

import argparse
import os
import re
import resource
import selectors
import socket
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request


def start_simulator(build_dir, extra):
    sim = os.path.join(build_dir, "tools/pool_simulator/pool_simulator")
    proc = subprocess.Popen([sim, "--pki-dir", os.path.join(build_dir, "test-pki"), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("https://"):
        proc.kill()
        raise SystemExit(f"simulator did not start: {url!r}")
    return proc, url


def start_simulators(build_dir):
    """The developer and the operator pool simulators, as (process, url) pairs."""
    os.environ["no_proxy"] = "*"
    return [start_simulator(build_dir, ["--reusable-ids", "--target-bits", "16"]),
            start_simulator(build_dir, ["--target-bits", "16"])]


def stop_simulators(sims):
    for proc, _ in sims:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)


class Miner:
    def __init__(self, build_dir, dev_url, op_url, seconds, extra=()):
        port = dev_url.split(":")[2].split("/")[0]
        env = dict(os.environ, ZELK_SANDBOX_DEVELOPER_PORT=port, ZELK_EMULATED_GPUS="1",
                   NO_COLOR="1")
        env.pop("ZELK_MINING_KEY", None)
        args = [os.path.join(build_dir, "zelk_cuda_miner/brackwyn-zelk"), "--rpc", op_url,
                "--hashrate-every", "5", "--api-bind", "127.0.0.1:0", *extra]
        if seconds:
            args += ["--max-seconds", str(seconds)]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.api = threading.Event()
        self.base = None
        threading.Thread(target=self._read, daemon=True).start()
        if not self.api.wait(60):
            self.proc.kill()
            raise SystemExit("the miner did not say where its API listens")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            m = re.search(r"api listening on (https?://\S+/)", line)
            if m:
                self.base = m.group(1)
                self.api.set()

    def efficiencies(self):
        # Periodic lines only: the final one has "uptime".
        return [float(m.group(1)) for line in self.lines
                if line[10:16] == "STAT  " and "uptime" not in line
                for m in [re.search(r"eff ([0-9.]+)%", line)] if m]

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)


def get(url):
    with urllib.request.urlopen(url, timeout=30) as reply:
        reply.read()
        return reply.status


class IdleFlood:
    """N silent connections to host:port, each replaced as soon as it closes."""

    def __init__(self, host, port, clients):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < clients + 256:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, clients + 256), hard))
        self.address = (host, port)
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.reconnects = 0
        for _ in range(clients):
            self._connect()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(self.address)
        self.selector.register(s, selectors.EVENT_READ)

    def _run(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(s)
                    s.close()
                    self._connect()
                    self.reconnects += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def flood(o, dev_url, op_url):
    miner = Miner(o.build_dir, dev_url, op_url, 0)
    time.sleep(5)  # past the first rounds
    host, port = miner.base.split("//")[1].rstrip("/").rsplit(":", 1)
    crowd = IdleFlood(host, int(port), o.idle_clients)
    time.sleep(3)  # the crowd in place and reconnecting
    took, failed = [], 0
    t_end = time.monotonic() + 600
    for _ in range(o.gets):
        if time.monotonic() > t_end:
            break
        t0 = time.perf_counter()
        try:
            ok = get(miner.base + "metrics") == 200
        except OSError:
            ok = False
        if ok:
            took.append((time.perf_counter() - t0) * 1000)
        else:
            failed += 1
    crowd.stop()
    miner.stop()
    took.sort()
    print(f"{len(took) + failed} GETs of /metrics among {o.idle_clients} reconnecting idle "
          f"clients ({crowd.reconnects} reconnects): {failed} failed; median "
          f"{statistics.median(took):.2f} ms, p99 {took[max(int(len(took) * 0.99) - 1, 0)]:.2f} ms, "
          f"max {took[-1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/host")
    parser.add_argument("--gets", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--idle-clients", type=int, default=0)
    o = parser.parse_args()
    sims = start_simulators(o.build_dir)
    (_, dev_url), (_, op_url) = sims
    try:
        if o.idle_clients:
            return flood(o, dev_url, op_url)
        miner = Miner(o.build_dir, dev_url, op_url, 0)
        time.sleep(5)  # past the first rounds
        took = []
        for _ in range(o.gets):
            t0 = time.perf_counter()
            if get(miner.base + "metrics") != 200:
                raise SystemExit("a scrape failed")
            took.append((time.perf_counter() - t0) * 1000)
        miner.stop()
        took.sort()
        print(f"{o.gets} GETs of /metrics while mining: median {statistics.median(took):.2f} ms, "
              f"p99 {took[int(len(took) * 0.99) - 1]:.2f} ms, max {took[-1]:.2f} ms")

        for watched in (False, True):
            miner = Miner(o.build_dir, dev_url, op_url, o.seconds)
            scrapes = 0
            while miner.proc.poll() is None:
                if watched:
                    try:
                        get(miner.base + "metrics")
                        scrapes += 1
                    except OSError:
                        pass
                time.sleep(1)
            effs = miner.efficiencies()
            label = f"scraped every 1 s ({scrapes} scrapes)" if watched else "unwatched"
            print(f"{o.seconds} s {label}: median eff {statistics.median(effs):.1f}% "
                  f"over {len(effs)} periodic lines (min {min(effs):.1f}, max {max(effs):.1f})")
    finally:
        stop_simulators(sims)


if __name__ == "__main__":
    sys.exit(main())
