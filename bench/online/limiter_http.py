#!/usr/bin/env python3
"""Sign-in attempts per second from new addresses, over HTTP, once the login limiter holds
1k, 10k and 100k addresses: 2,000 attempts at each level (one column per engine build, so a build of older code runs
beside this one). Every attempt comes from an address not seen before (X-Real-IP behind a
loopback peer) with an empty body: the limiter counts it, then it is answered 400 without a
call of the account service, so the figure is the limiter's and the server's alone. The
engines run one after another at each level, on the same cores; the clients are 4
processes with keep-alive connections on the other cores.

Usage: limiter_http.py BUILD[=NAME] [BUILD[=NAME] ...]   (each configured with -DKR_BENCH=ON)
"""

import http.client
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

from scale import free_port

LEVELS = (1000, 10000, 100000)
CLIENTS = 4
MEASURED = 2000  # attempts from new addresses at each level


def addr(n):
    return f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"


def send(port, first, count, until, out):
    """Attempts from addresses first, first+1, ...: count of them, or until the clock says."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    n = first
    while (count is None or n < first + count) and (until is None or time.monotonic() < until):
        t = time.monotonic()
        conn.request("POST", "/api/auth/login", body="{}", headers={"Content-Type": "application/json",
                                                                     "X-Real-IP": addr(n)})
        r = conn.getresponse()
        r.read()
        if r.status != 400:
            raise SystemExit(f"attempt answered {r.status}")
        times.append(time.monotonic() - t)
        n += 1
    out.put((n - first, times))


def run(port, starts, count=None, until=None):
    q = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=send, args=(port, s, count, until, q)) for s in starts]
    for p in ps:
        p.start()
    done, times = 0, []
    for _ in ps:
        d, t = q.get()
        done += d
        times += t
    for p in ps:
        p.join()
    return done, times


class Engine:
    def __init__(self, build, work, name):
        self.port = free_port()
        env = {"PATH": os.environ["PATH"], "HOME": work, "KR_EDITION": "saas",
               "KR_SECRET": "bench-secret-0123456789abcdef", "ORVANE_AUTH_URL": "http://127.0.0.1:9",
               "ORVANE_BASE_URL": "http://127.0.0.1:9/v1", "KR_ADDR": f"127.0.0.1:{self.port}",
               "KR_DATA_DIR": os.path.join(work, f"data-{name}"), "KR_NO_BROWSER": "1"}
        self.p = subprocess.Popen(["taskset", "-c", "0-3", os.path.join(build, "engine/cmd/kestrun/kestrun")], env=env,
                                  cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/health")
                if c.getresponse().status == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise SystemExit(f"engine {name} did not start")

    def stop(self):
        self.p.terminate()
        self.p.wait(15)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    os.sched_setaffinity(0, set(range(4, min(os.cpu_count(), 12))))
    cols = []
    for arg in sys.argv[1:]:
        build, _, name = arg.partition("=")
        cols.append((os.path.abspath(build), name or os.path.basename(build.rstrip("/"))))
    rows = {}
    with tempfile.TemporaryDirectory() as work:
        engines = [(name, Engine(build, work, name)) for build, name in cols]
        held = {name: 0 for name, _ in engines}
        try:
            for level in LEVELS:
                for name, eng in engines:
                    # Up to the level, in parts of one client each.
                    more = level - held[name]
                    part = (more + CLIENTS - 1) // CLIENTS
                    run(eng.port, [held[name] + i * part for i in range(CLIENTS)], count=part)
                    held[name] += part * CLIENTS
                    # Then the measured attempts, from addresses numbered far apart from the held ones.
                    base = (1 << 24) + level * 16
                    t0 = time.monotonic()
                    done, times = run(eng.port, [base + i * (1 << 20) for i in range(CLIENTS)],
                                      count=MEASURED // CLIENTS)
                    took = time.monotonic() - t0
                    held[name] += done
                    times.sort()
                    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else 0
                    rows.setdefault(level, {})[name] = (done / took, p99)
        finally:
            for _, eng in engines:
                eng.stop()
    names = [name for _, name in cols]
    print("| addresses held | " + " | ".join(f"{n}: attempts/s | {n}: p99 ms" for n in names) + " |")
    print("|---|" + "---|---|" * len(names))
    for level in LEVELS:
        cells = " | ".join("%.0f | %.1f" % rows[level][n] for n in names)
        print(f"| {level:,} | {cells} |")
    for n in names:
        print(f"{n}: 100k / 1k = {rows[LEVELS[-1]][n][0] / rows[LEVELS[0]][n][0]:.2f}")


if __name__ == "__main__":
    main()
