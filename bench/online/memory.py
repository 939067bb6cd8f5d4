#!/usr/bin/env python3
"""What many projects cost the online engine in memory, from outside, against the fakegateway.

Per engine build (one column each, so a build of older code runs beside this one):
  creates   100 users, each making 29 projects, 100 creates at once (one per user) until
            2,900 are made: the engine's RSS at its peak, right after and 5 s later;
  streams   the same 2,900 creates on a fresh engine while 1,000 event streams are open
            (10 per user, every one read as it arrives): RSS at the peak, right after and
            5 s later, and where the project events went (all 29,000 to their owners'
            streams, none to another's).
The columns run one after the other, each engine alone on the machine.

Usage: memory.py BUILD[=NAME] [BUILD[=NAME] ...]   (each configured with -DKR_BENCH=ON)
"""

import json
import os
import resource
import selectors
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import Engine, Sampler, at_once, login, columns, print_table, session_of, start_gateway  # noqa: E402

USERS = 100
PER_USER = 29
STREAMS_PER_USER = 10
MB = 1 << 20


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Peak(Sampler):
    """The engine's highest RSS while it runs, sampled every 20 ms."""

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss(self.eng.p.pid))
            time.sleep(0.02)


def sign_in(eng):
    sessions = []
    for i in range(USERS):
        st, _, cookie = login(eng, i, f"10.7.{i // 250}.{i % 250 + 1}")
        if st != 200:
            raise SystemExit(f"sign-in {i}: {st}")
        sessions.append(session_of(cookie))
    return sessions


class Streams:
    """Event streams read on one thread; counts what each user's streams got."""

    def __init__(self, eng, sessions):
        self.sel = selectors.DefaultSelector()
        self.stop = False
        self.seen = []  # (project id, user of the stream) of every project event
        self.socks = []
        for u, s in enumerate(sessions):
            for _ in range(STREAMS_PER_USER):
                c = socket.create_connection(("127.0.0.1", eng.port))
                c.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{eng.port}\r\n"
                          f"Cookie: kr_session={s}\r\n\r\n".encode())
                c.setblocking(False)
                self.sel.register(c, selectors.EVENT_READ, {"user": u, "buf": b""})
                self.socks.append(c)
        self.owner = {}  # project id -> user index, filled by the creates
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.1):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    self.sel.unregister(key.fileobj)
                    continue
                buf = key.data["buf"] + data
                # Each event is one line "data: {...}"; a project's ID names its owner.
                *lines, key.data["buf"] = buf.split(b"\n")
                for line in lines:
                    if not line.startswith(b"data: {\"type\":\"project\""):
                        continue
                    try:
                        pid = json.loads(line[6:]).get("project_id", "")
                    except ValueError:
                        continue
                    self.seen.append((pid, key.data["user"]))

    def close(self):
        """Project events that reached their owner's streams, and those that reached another's."""
        self.stop = True
        self.t.join()
        for c in self.socks:
            c.close()
        own = sum(1 for pid, u in self.seen if self.owner.get(pid) == u)
        return own, len(self.seen) - own


def creates(eng, sessions, owner=None):
    made = 0
    for r in range(PER_USER):
        def one(u):
            st, data, _ = eng.call("POST", "/api/projects", {"title": f"项目{r}-{u}"},
                                   {"Cookie": f"kr_session={sessions[u]}"})
            if st != 201:
                return ""
            pid = json.loads(data).get("id", "")
            if owner is not None:
                owner[pid] = u
            return pid
        made += sum(1 for (pid, _) in at_once(USERS, one) if pid)
    return made


def phase(eng, res, name, with_streams):
    sessions = sign_in(eng)
    streams = Streams(eng, sessions) if with_streams else None
    if streams:
        time.sleep(2)  # every stream open and read
        res[f"{name}: RSS with the streams open, before (MB)"] = "%.0f" % (rss(eng.p.pid) / MB)
    else:
        res[f"{name}: RSS before (MB)"] = "%.0f" % (rss(eng.p.pid) / MB)
    peak = Peak(eng)
    t0 = time.monotonic()
    made = creates(eng, sessions, streams.owner if streams else None)
    took = time.monotonic() - t0
    after = rss(eng.p.pid)
    time.sleep(5)
    settled = rss(eng.p.pid)
    top = peak.end()
    res[f"{name}: projects made"] = str(made)
    res[f"{name}: creates took (s)"] = "%.1f" % took
    res[f"{name}: RSS peak (MB)"] = "%.0f" % (top / MB)
    res[f"{name}: RSS right after (MB)"] = "%.0f" % (after / MB)
    res[f"{name}: RSS 5 s later (MB)"] = "%.0f" % (settled / MB)
    if streams:
        own, foreign = streams.close()
        res[f"{name}: project events at their owner's streams"] = str(own)
        res[f"{name}: project events at another user's stream"] = str(foreign)


def column(build, name, work, results):
    res = results[name]
    gw, api = start_gateway(build, work, 0)
    try:
        for label, with_streams in (("creates", False), ("streams", True)):
            eng = Engine(build, work, label, api)
            try:
                phase(eng, res, label, with_streams)
            finally:
                eng.stop()
    finally:
        gw.terminate()


def main():
    cols = columns(sys.argv[1:], __doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # a socket per stream
    results = {name: {} for _, name in cols}
    with tempfile.TemporaryDirectory() as work:
        for build, name in cols:
            os.makedirs(os.path.join(work, name))
            column(build, name, os.path.join(work, name), results)
    print_table([name for _, name in cols], results)


if __name__ == "__main__":
    main()
