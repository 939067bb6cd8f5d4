#!/usr/bin/env python3
"""Bursts of first sign-ins on one online engine, from outside, against the fakegateway program
as the account service (every login, key and balance call answered after a delay).

Per engine build (one column each, so a build of older code is measured beside this one):
  burst N @ D   N first sign-ins at once (400 and 1,000), each account its own, each from its
                own address, the service answering after D (150 ms and 2 s): how many were
                signed in, refused 429 (busy or limited), refused 503, and p50/p99 of all;
  office @ 2 s  20 first sign-ins at once from one address (one NAT), then at once a retry of
                every one refused: how many were signed in, how many retries were signed in
                and how many were told the address is limited;
  hung          1,000 sign-ins at once against an account service that never answers: the
                engine's threads 5 s in, a blocking route's latency meanwhile (20 logouts,
                p50/max) and how the sign-ins were refused.
A fresh engine (and data folder) for each row, so every sign-in is a first one. The columns
run one after the other, so they never share the machine's load.

Usage: bursts.py BUILD[=NAME] [BUILD[=NAME] ...]   (each configured with -DKR_BENCH=ON)
"""

import json
import os
import resource
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import Engine, at_once, columns, login, pct, print_table, start_gateway  # noqa: E402

BURSTS = (400, 1000)
DELAYS = (150, 2000)
OFFICE = 20
LIMITED = "登录尝试过于频繁，请 10 分钟后再试"


def outcome(reply):
    status, data, _ = reply
    try:
        error = json.loads(data).get("error", "")
    except ValueError:
        error = data.decode(errors="replace")[:60]
    return status, error


def burst_row(eng, res, n, delay):
    got = at_once(n, lambda i: outcome(login(eng, i, f"10.{i // 250}.{i % 250}.1")))
    label = f"burst {n} @ {delay} ms"
    res[f"{label}: signed in"] = str(sum(1 for ((s, _), _) in got if s == 200))
    res[f"{label}: refused 429"] = str(sum(1 for ((s, _), _) in got if s == 429))
    res[f"{label}: refused 503"] = str(sum(1 for ((s, _), _) in got if s == 503))
    other = sorted({f"{s} {e}" for ((s, e), _) in got if s not in (200, 429, 503)})
    if other:
        res[f"{label}: other"] = "; ".join(other)[:120]
    times = [t for _, t in got]
    res[f"{label}: p50 / p99 (ms)"] = "%.0f / %.0f" % (pct(times, 0.5) * 1000, pct(times, 0.99) * 1000)


def office_row(eng, res):
    ip = "203.0.113.77"
    first = at_once(OFFICE, lambda i: outcome(login(eng, i, ip)))
    refused = [i for i, ((s, _), _) in enumerate(first) if s != 200]
    res["office @ 2 s: signed in of 20"] = str(OFFICE - len(refused))
    retry = at_once(len(refused), lambda k: outcome(login(eng, refused[k], ip))) if refused else []
    res["office retry: signed in"] = "%d of %d" % (sum(1 for ((s, _), _) in retry if s == 200), len(refused))
    res["office retry: told limited"] = str(sum(1 for ((_, e), _) in retry if e == LIMITED))


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def hung_row(eng, res, n=1000):
    box = {}
    burst = threading.Thread(target=lambda: box.update(
        got=at_once(n, lambda i: outcome(login(eng, i, f"10.{i // 250}.{i % 250}.2")))))
    burst.start()
    time.sleep(5)
    res["hung: engine threads, 1000 waiting"] = str(threads_of(eng.p.pid))
    took = []
    for _ in range(20):
        t = time.monotonic()
        status = eng.call("POST", "/api/auth/logout", {})[0]
        took.append((time.monotonic() - t) * 1000 if status == 200 else float("inf"))
    res["hung: logout meanwhile p50 / max (ms)"] = "%.1f / %.1f" % (pct(took, 0.5), max(took))
    burst.join()
    got = box["got"]
    res["hung: refused 429 / 503 / other"] = "%d / %d / %d" % (
        sum(1 for ((s, _), _) in got if s == 429), sum(1 for ((s, _), _) in got if s == 503),
        sum(1 for ((s, _), _) in got if s not in (429, 503)))


def column(build, work):
    res = {}
    accounts = max(BURSTS)
    gateways = {d: start_gateway(build, work, d, accounts) for d in DELAYS}
    try:
        for delay in DELAYS:
            for n in BURSTS:
                eng = Engine(build, work, f"b{n}-{delay}", gateways[delay][1])
                try:
                    burst_row(eng, res, n, delay)
                finally:
                    eng.stop()
        eng = Engine(build, work, "office", gateways[2000][1])
        try:
            office_row(eng, res)
        finally:
            eng.stop()
        hung = start_gateway(build, work, 0, accounts, hang_logins=True)
        gateways["hung"] = hung
        eng = Engine(build, work, "hung", hung[1])
        try:
            hung_row(eng, res)
        finally:
            eng.stop()
    finally:
        for p, _ in gateways.values():
            p.terminate()
            p.wait()
    return res


def main():
    cols = columns(sys.argv[1:], __doc__)
    # A thousand clients at once, each with a connection of its own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for build, name in cols:
            os.makedirs(os.path.join(work, name))
            results[name] = column(build, os.path.join(work, name))
    print_table([name for _, name in cols], results)


if __name__ == "__main__":
    main()
