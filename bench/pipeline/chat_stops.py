#!/usr/bin/env python3
"""Writer chats at pauses and shutdowns, from outside, against the fakegateway program.

Per engine build (one column each, one after the other in the same invocation): a live
3-episode season (three episodes at a time, so several episodes' chats are on their way at
once) whose every chat is answered after --chat-ms; while the writing goes on, --rounds
stops, alternately a pause and a SIGTERM (then a restart), each aimed at a point inside a
chat on its way, and a resume after each. Then the season runs to its end (at most
--limit s). Printed: chats the gateway received (billed), writer rows on the ledger
(booked), chats received after a signal, episodes at the end against those planned, and
the season's status.

A small run of the rule, not the issue's full-scale figures.

Usage: chat_stops.py BUILD[=NAME] [BUILD[=NAME] ...]   [--rounds N] [--chat-ms MS] [--limit S] [--seed N]
"""

import argparse
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench/online"))
import scale  # noqa: E402  the engine's HTTP calls and start-up wait

SCENARIOS = os.path.join(ROOT, "engine/cmd/fakegateway/scenarios")
EPISODES = 3
free_port = scale.free_port


class Gateway:
    def __init__(self, build, work, chat_ms):
        with open(os.path.join(SCENARIOS, "season.json")) as f:
            sc = json.load(f)
        sc["video_file"] = os.path.join(SCENARIOS, sc.get("video_file", ""))
        sc["queue"]["statuses"] = ["COMPLETED"]
        sc["tasks"]["statuses"] = ["succeeded"]
        for r in sc["routes"]:
            if r.get("path") == "/v1/chat/completions" and "always" in r:
                r["always"]["delay_ms"] = chat_ms
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(sc, f)
        self.journal = os.path.join(work, "journal")
        port = free_port()
        self.url = f"http://127.0.0.1:{port}/v1"
        self.p = subprocess.Popen([os.path.join(build, "engine/cmd/fakegateway/fakegateway"), path, "--addr",
                                   f"127.0.0.1:{port}", "--journal", self.journal, "--quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("fakegateway did not start")

    def chats(self):
        n = 0
        try:
            with open(self.journal) as f:
                for line in f:
                    try:
                        j = json.loads(line)
                    except ValueError:
                        continue
                    n += j.get("method") == "POST" and j.get("path") == "/v1/chat/completions"
        except OSError:
            pass
        return n

    def stop(self):
        self.p.kill()
        self.p.wait()


class Engine(scale.Engine):
    def __init__(self, build, work, gw):
        self.exe = os.path.join(build, "engine/cmd/kestrun/kestrun")
        self.port = free_port()
        self.data = os.path.join(work, "data")
        self.env = {"PATH": os.environ["PATH"], "HOME": work, "KR_ADDR": f"127.0.0.1:{self.port}",
                    "KR_DATA_DIR": self.data, "KR_NO_BROWSER": "1", "ORVANE_BASE_URL": gw.url,
                    "ORVANE_API_KEY": "test-key", "KR_ORVANE_RPM": "600"}
        self.work = work
        self.start()

    def start(self):
        self.log = open(os.path.join(self.work, "engine.err"), "a")
        self.p = subprocess.Popen([self.exe], env=self.env, cwd=self.work, stdout=subprocess.DEVNULL,
                                  stderr=self.log)
        scale.wait_healthy(self, "under test")

    def snapshot(self, pid):
        status, data, _ = self.call("GET", f"/api/projects/{pid}")
        return json.loads(data) if status == 200 else {}

    def term(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(60)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.p.kill()


def writer_rows(data, pid):
    db = sqlite3.connect(os.path.join(data, "kestrun.db"))
    try:
        return db.execute("SELECT COUNT(*) FROM charges WHERE project_id=? AND kind='llm'", (pid,)).fetchone()[0]
    finally:
        db.close()


def column(build, args):
    work = tempfile.mkdtemp(prefix="chat-stops-")
    gw = Gateway(build, work, args.chat_ms)
    eng = Engine(build, work, gw)
    rnd = random.Random(args.seed)
    res = {"stops": 0, "pauses": 0, "sigterms": 0, "sent_after_signal": 0}
    try:
        status, data, _ = eng.call("POST", "/api/projects", {
            "title": "雨夜来信", "brief": "一封迟到十年的信改变了两个人的命运", "genre": "都市", "episodes": EPISODES,
            "ep_seconds": 20, "mode": "season", "concurrency": EPISODES, "previz_gate": False, "tier": "standard"})
        pid = json.loads(data)["id"]
        eng.call("POST", f"/api/projects/{pid}/run")
        for i in range(args.rounds):
            seen = gw.chats()
            t0 = time.time()
            while gw.chats() == seen and time.time() - t0 < 60:
                time.sleep(0.02)
            if gw.chats() == seen:
                break  # the writing is over
            time.sleep(rnd.uniform(0.1, max(0.2, args.chat_ms / 1000 - 0.2)))
            if i % 2 == 0:
                eng.call("POST", f"/api/projects/{pid}/pause")
                res["pauses"] += 1
            else:
                before = gw.chats()
                eng.term()
                res["sent_after_signal"] += gw.chats() - before
                res["sigterms"] += 1
                eng.start()
            res["stops"] += 1
            eng.call("POST", f"/api/projects/{pid}/run")
        t0 = time.time()
        snap = {}
        while time.time() - t0 < args.limit:
            snap = eng.snapshot(pid)
            st = snap.get("project", {}).get("status")
            if not snap.get("running", True) and st in ("done", "failed", "paused", "review"):
                if st == "paused":
                    eng.call("POST", f"/api/projects/{pid}/run")
                else:
                    break
            time.sleep(0.5)
        res["status"] = snap.get("project", {}).get("status", "?")
        res["episodes"] = f"{len(snap.get('episodes', []))}/{EPISODES}"
        res["billed"] = gw.chats()
        res["booked"] = writer_rows(eng.data, pid)
    finally:
        eng.stop()
        gw.stop()
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--rounds", type=int, default=24)
    ap.add_argument("--chat-ms", type=int, default=2500)
    ap.add_argument("--limit", type=int, default=600)
    ap.add_argument("--seed", type=int, default=51)
    args = ap.parse_args()
    cols = []
    for b in args.builds:
        build, _, name = b.partition("=")
        cols.append((name or build, column(os.path.abspath(build), args)))
    rows = ["stops", "pauses", "sigterms", "billed", "booked", "sent_after_signal", "episodes", "status"]
    print(f"{'':20}" + "".join(f"{n[-24:]:>26}" for n, _ in cols))
    labels = {"billed": "chats billed", "booked": "chats booked", "sent_after_signal": "sent after signal"}
    for r in rows:
        print(f"{labels.get(r, r):20}" + "".join(f"{str(c.get(r, '')):>26}" for _, c in cols))


if __name__ == "__main__":
    sys.exit(main())
