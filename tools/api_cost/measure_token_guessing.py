#!/usr/bin/env python3
"""How fast a wrong API token can be tried: the tries per second that get an
answer other than 429 from a miner that serves its API with a token.

Starts two pool simulators of a host build on 127.0.0.1 and the miner of the
same build with --api-bind 127.0.0.1:0 and a 128-bit token (a LAN bind behaves
alike; the traffic stays on loopback), then sends GETs of /metrics with wrong
tokens from --threads threads for at most --seconds seconds or --tries tries,
whichever ends first, and prints the answers by status.

    tools/api_cost/measure_token_guessing.py [--build-dir build/host]
                                             [--seconds 10] [--tries 20000]
"""

import argparse
import collections
import os
import secrets
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure_api_cost import Miner, start_simulators, stop_simulators  # noqa: E402


def try_token(url, token):
    request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            reply.read()
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return "error"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/host")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--tries", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=4)
    o = parser.parse_args()
    sims = start_simulators(o.build_dir)
    (_, dev_url), (_, op_url) = sims
    try:
        token = secrets.token_hex(16)
        miner = Miner(o.build_dir, dev_url, op_url, 0, ["--api-token", token])
        url = miner.base + "metrics"
        counts = collections.Counter()
        lock = threading.Lock()
        left = [o.tries]
        deadline = time.monotonic() + o.seconds

        def guess():
            while time.monotonic() < deadline:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                status = try_token(url, secrets.token_hex(16))
                with lock:
                    counts[status] += 1

        t0 = time.monotonic()
        threads = [threading.Thread(target=guess) for _ in range(o.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        miner.stop()
        total = sum(counts.values())
        answered = total - counts[429] - counts["error"]
        print(f"{total} wrong tokens in {took:.1f} s from {o.threads} threads: "
              f"{dict(sorted(counts.items(), key=str))}; "
              f"{answered / took:.1f} tries/s answered other than 429 "
              f"({total / took:.1f} tries/s sent)")
    finally:
        stop_simulators(sims)


if __name__ == "__main__":
    sys.exit(main())
