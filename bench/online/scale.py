#!/usr/bin/env python3
"""Many users on one online engine, from outside, against the fakegateway program.

Per engine build (one column each, so a build of older code runs beside this one):
  burst     200 first sign-ins at once, each account its own, each from its own address,
            the account service answering every call after 150 ms: how many succeed, p50/p99;
  office    20 first sign-ins at once from one address (one NAT), the same service;
  cycles    15,000 sign-in/out cycles (32 clients, a fast service): the size of
            kestrun.db-wal at its peak and a minute after the last cycle;
  runs      20 users each starting a mock run at once: the log's peak while they run
            (at most 60 s) and its size a minute after every run was paused.
The engines of all columns run at the same time, so they share the machine's load.

Usage: scale.py BUILD[=NAME] [BUILD[=NAME] ...]   (each configured with -DKR_BENCH=ON)
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ACCOUNTS = 240
SECRET = "bench-secret-0123456789abcdef"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_gateway(build, work, delay_ms, n_accounts=ACCOUNTS, hang_logins=False):
    accounts = [{"id": str(50000 + i), "name": f"u{i}", "email": f"u{i}@bench.test", "password": "pw"}
                for i in range(n_accounts)]
    scen = {"accounts": accounts, "routes": []}
    if hang_logins:
        scen["routes"].append({"method": "POST", "path": "/auth/login", "always": {"hang": True}})
    if delay_ms:
        for method, path in (("POST", "/auth/login"), ("POST", "/dash/keys"), ("GET", "/v1/balance")):
            scen["routes"].append({"method": method, "path": path, "always": {"builtin": True, "delay_ms": delay_ms}})
    tag = "hung" if hang_logins else delay_ms
    path = os.path.join(work, f"scenario-{tag}.json")
    with open(path, "w") as f:
        json.dump(scen, f)
    out = open(os.path.join(work, f"gw-{tag}.out"), "w+")
    p = subprocess.Popen([os.path.join(build, "engine/cmd/fakegateway/fakegateway"), path, "--quiet"],
                         stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(100):
        out.seek(0)
        line = out.readline().strip()
        if line:
            return p, line
        time.sleep(0.1)
    raise SystemExit("fakegateway did not start")


def wait_healthy(eng, name):
    """Returns once the engine answers /api/health (eng.call), at most 30 s."""
    for _ in range(300):
        try:
            if eng.call("GET", "/api/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"engine {name} did not start")


class Engine:
    def __init__(self, build, work, name, api):
        self.port = free_port()
        self.data = os.path.join(work, f"data-{name}")
        env = {"PATH": os.environ["PATH"], "HOME": work, "KR_EDITION": "saas", "KR_SECRET": SECRET,
               "ORVANE_AUTH_URL": api[:-len("/v1")], "ORVANE_BASE_URL": api, "KR_ADDR": f"127.0.0.1:{self.port}",
               "KR_DATA_DIR": self.data, "KR_NO_BROWSER": "1", "KR_MOCK": "1", "KR_MOCK_SPEED": "20"}
        self.log = open(os.path.join(work, f"kr-{name}.err"), "w")
        self.p = subprocess.Popen([os.path.join(build, "engine/cmd/kestrun/kestrun")], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=self.log)
        wait_healthy(self, name)

    def call(self, method, path, body=None, headers=None, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        h = {"Content-Type": "application/json"} if body is not None else {}
        h.update(headers or {})
        c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
        r = c.getresponse()
        data = r.read()
        cookie = r.getheader("Set-Cookie") or ""
        if conn is None:
            c.close()
        return r.status, data, cookie

    def wal(self):
        try:
            return os.path.getsize(os.path.join(self.data, "kestrun.db-wal"))
        except OSError:
            return 0

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()


def session_of(cookie):
    return cookie.split(";", 1)[0].split("=", 1)[1] if cookie.startswith("kr_session=") else ""


def login(eng, i, ip, conn=None):
    return eng.call("POST", "/api/auth/login", {"account": f"u{i}@bench.test", "password": "pw"},
                    {"X-Real-IP": ip}, conn)


def at_once(n, fn):
    """Runs fn(i) on n threads released together; their results and seconds taken."""
    gate = threading.Barrier(n)
    out = [None] * n

    def one(i):
        gate.wait()
        t = time.monotonic()
        r = fn(i)
        out[i] = (r, time.monotonic() - t)

    ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p + 0.999) - 1)] if xs else 0


def burst_phase(eng, res):
    got = at_once(200, lambda i: login(eng, i, f"198.51.{i // 250}.{i % 250 + 1}")[0])
    ok = [t for (s, t) in got if s == 200]
    res["burst: signed in of 200"] = str(len(ok))
    res["burst: refused 429"] = str(sum(1 for (s, _) in got if s == 429))
    res["burst: p50 / p99 (ms)"] = "%.0f / %.0f" % (pct([t for _, t in got], 0.5) * 1000, pct([t for _, t in got], 0.99) * 1000)
    office = at_once(20, lambda i: login(eng, 200 + i, "203.0.113.77")[0])
    res["office: signed in of 20, one address"] = str(sum(1 for (s, _) in office if s == 200))
    res["office: p99 (ms)"] = "%.0f" % (pct([t for _, t in office], 0.99) * 1000)


class Sampler:
    def __init__(self, eng):
        self.eng, self.peak, self.stop = eng, 0, False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, self.eng.wal())
            time.sleep(0.05)

    def end(self):
        self.stop = True
        self.t.join()
        return self.peak


MB = 1 << 20


def cycles_phase(eng, res, total=15000, clients=32):
    for i in range(64):  # accounts with keys, so cycles measure sign-in, not key creation
        login(eng, i, f"10.9.0.{i}")
    counter = iter(range(total))
    lock = threading.Lock()
    failed = [0]
    sampler = Sampler(eng)
    t0 = time.monotonic()

    def client(k):
        conn = http.client.HTTPConnection("127.0.0.1", eng.port, timeout=120)
        while True:
            with lock:
                n = next(counter, None)
            if n is None:
                break
            st, _, cookie = login(eng, n % 64, f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", conn)
            s = session_of(cookie)
            if st != 200 or not s:
                failed[0] += 1
                continue
            eng.call("POST", "/api/auth/logout", None, {"Cookie": f"kr_session={s}"}, conn)
        conn.close()

    ts = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - t0
    peak = sampler.end()
    time.sleep(60)
    res["cycles: 15,000 in (s)"] = "%.1f" % took
    res["cycles: failed sign-ins"] = str(failed[0])
    res["cycles: log peak (MB)"] = "%.1f" % (max(peak, eng.wal()) / MB)
    res["cycles: log a minute after (MB)"] = "%.1f" % (eng.wal() / MB)


def runs_phase(eng, res, users=20, limit=60):
    sessions = []
    for i in range(users):
        _, _, cookie = login(eng, 100 + i, f"10.8.0.{i}")
        sessions.append(session_of(cookie))
    brief = {"episodes": 3, "mode": "full", "previz_gate": False, "start": True}
    sampler = Sampler(eng)

    def start(i):
        st, data, _ = eng.call("POST", "/api/projects", dict(brief, title=f"并发{i}"),
                               {"Cookie": f"kr_session={sessions[i]}"})
        return json.loads(data).get("id", "") if st == 201 else ""

    ids = [r for (r, _) in at_once(users, start)]
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        running = 0
        for i, pid in enumerate(ids):
            if pid:
                st, data, _ = eng.call("GET", "/api/projects/" + pid, None, {"Cookie": f"kr_session={sessions[i]}"})
                running += st == 200 and json.loads(data).get("running", False)
        if not running:
            break
        time.sleep(1)
    took = time.monotonic() - t0
    for i, pid in enumerate(ids):
        if pid:
            eng.call("POST", f"/api/projects/{pid}/pause", None, {"Cookie": f"kr_session={sessions[i]}"})
    peak = sampler.end()
    time.sleep(60)
    res["runs: started of 20"] = str(sum(1 for pid in ids if pid))
    res["runs: ran (s)"] = "%.0f" % took
    res["runs: log peak (MB)"] = "%.1f" % (max(peak, eng.wal()) / MB)
    res["runs: log a minute after (MB)"] = "%.1f" % (eng.wal() / MB)


def column(build, name, work, results):
    res = results[name]
    slow_gw, slow_api = start_gateway(build, work + "/" + name, 150)
    fast_gw, fast_api = start_gateway(build, work + "/" + name, 0)
    try:
        eng = Engine(build, work + "/" + name, "burst", slow_api)
        try:
            burst_phase(eng, res)
        finally:
            eng.stop()
        eng = Engine(build, work + "/" + name, "cycles", fast_api)
        try:
            cycles_phase(eng, res)
        finally:
            eng.stop()
        eng = Engine(build, work + "/" + name, "runs", fast_api)
        try:
            runs_phase(eng, res)
        finally:
            eng.stop()
    finally:
        slow_gw.terminate()
        fast_gw.terminate()


def columns(argv, usage):
    """The (build folder, column name) of each BUILD[=NAME] argument."""
    if not argv:
        raise SystemExit(usage)
    cols = []
    for arg in argv:
        build, _, name = arg.partition("=")
        cols.append((os.path.abspath(build), name or os.path.basename(build.rstrip("/"))))
    return cols


def print_table(names, results):
    """One row per figure, one column per build, figures in the order they were first met."""
    keys = []
    for n in names:
        keys += [k for k in results[n] if k not in keys]
    print("| figure | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for key in keys:
        print(f"| {key} | " + " | ".join(results[n].get(key, "-") for n in names) + " |")


def main():
    cols = columns(sys.argv[1:], __doc__)
    results = {name: {} for _, name in cols}
    with tempfile.TemporaryDirectory() as work:
        threads = []
        for build, name in cols:
            os.makedirs(os.path.join(work, name))
            t = threading.Thread(target=column, args=(build, name, work, results))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
    print_table([name for _, name in cols], results)


if __name__ == "__main__":
    main()
