#!/usr/bin/env python3
"""Live seasons under stops, for run_stops.sh: each engine given makes 3-episode seasons over
HTTP against the fake gateway behind a billing proxy of this script's own, which bills each
chat answered and each submission accepted (as a real gateway bills: the model ran, whether
or not the engine was still there to read the reply), answering chats after 1.5-4 s and
submissions after 3-8 s. The seasons are stopped by SIGTERMs (some after a SIGSTOP), pauses
and kill -9, each aimed at a moment when a paid request is on its way, and each followed by
a restart (when the process ended) and a resume. Then it prints, per engine: what was
billed and what was booked, chats asked twice (by the stop before and by task; the details
go to standard error), what was answered only once the engine had ended, seasons that ended
with fewer episodes than planned, and the marks left at stops and warnings given for
requests the gateway never received. Everything on loopback; every wait is bounded.

  stops.py --fakegateway PATH --scenario DIR --sigterms N --sigstops N --pauses N --kills N
           [--stop-seconds MIN MAX] [--minutes M] [--seed S] NAME=ENGINE ...
"""

import argparse
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CHAT = "/v1/chat/completions"
FAL = "/v1/proxy/fal/"
TASKS = "/v1/proxy/volcengine/contents/generations/tasks"
WARNING = "上次提交的请求未等到回复，可能已计费，现重新提交："
EPISODES = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fnv1a64(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def request_hash(path: str, body: bytes) -> str:
    """The engine's hash of a submission (its endpoint, a line break, the body it sent)."""
    if path.startswith(FAL):
        endpoint = path[len(FAL):]
    else:
        try:
            endpoint = json.loads(body).get("model", "")
        except ValueError:
            endpoint = ""
    return fnv1a64(endpoint.encode() + b"\n" + body)


def chat_task(body: bytes) -> str:
    """The first line of a chat's prompt: it says which task asked."""
    try:
        msgs = json.loads(body).get("messages") or []
        text = str(msgs[-1].get("content", "")) if msgs else ""
    except (ValueError, AttributeError):
        return "?"
    return text.strip().split("\n", 1)[0][:16] or "?"


class Billing:
    """What the proxy saw; shared by its handler threads."""

    def __init__(self, seed):
        self.mu = threading.Lock()
        self.rand = random.Random(seed)
        self.chats = 0
        self.pictures = 0
        self.clips = 0
        self.chat_times = {}  # (season, body hash) -> (received, life sent in, answered late?) of each billing
        self.chat_tasks = {}  # (season, body hash) -> the start of its prompt, which names the task
        self.season = 0  # the season being made
        # Submission hashes received, in any of the engine's lives: a mark kept from an earlier
        # life stands for a request of that life.
        self.received = set()
        self.in_flight = 0  # paid requests received and not yet answered
        self.life = 0  # the engine's starts
        self.alive = False  # whether the engine of this life still runs
        self.ready = False  # whether it has answered since it began: it sends nothing before
        self.late = {"chat": 0, "picture": 0, "clip": 0}  # billed once the engine had gone

    def delay(self, lo, hi):
        with self.mu:
            return self.rand.uniform(lo, hi)


def b_times(billing):
    with billing.mu:
        return {h: sorted(t) for h, t in billing.chat_times.items()}


def make_proxy(upstream_port, billing):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            path = self.path.split("?", 1)[0]
            post = self.command == "POST"
            kind = None
            if post and path == CHAT:
                kind = "chat"
            elif post and path.startswith(FAL):
                kind = "picture"
            elif post and path == TASKS:
                kind = "clip"
            if kind:
                with billing.mu:
                    billing.in_flight += 1
                    if kind != "chat":
                        billing.received.add(request_hash(path, body))
                    # One received before this life's engine answered was sent by the one before.
                    life = billing.life if billing.ready else billing.life - 1
                    sent = time.time()
                lo, hi = (1.5, 4.0) if kind == "chat" else (3.0, 8.0)
                time.sleep(billing.delay(lo, hi))
            headers = {k: v for k, v in self.headers.items()
                       if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length")}
            try:
                up = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
                up.request(self.command, self.path, body=body if (post or body) else None, headers=headers)
                resp = up.getresponse()
                data = resp.read()
                status = resp.status
                ctype = resp.getheader("Content-Type", "application/json")
                up.close()
            except OSError:
                status, data, ctype = 502, b'{"error":"upstream"}', "application/json"
            if kind:
                with billing.mu:
                    billing.in_flight -= 1
                    if 200 <= status < 300:
                        if billing.life != life or not billing.alive:
                            billing.late[kind] += 1
                        if kind == "chat":
                            billing.chats += 1
                            # Seasons are made one after another, and ask the same things.
                            h = (billing.season, fnv1a64(body))
                            billing.chat_times.setdefault(h, []).append(
                                (sent, life, billing.life != life or not billing.alive))
                            billing.chat_tasks.setdefault(h, chat_task(body))
                        elif kind == "picture":
                            billing.pictures += 1
                        else:
                            billing.clips += 1
            try:
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                self.close_connection = True

        do_GET = handle_any
        do_POST = handle_any
        do_PUT = handle_any
        do_DELETE = handle_any

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            pass  # an engine killed mid-request resets its connections

    srv = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Lane:
    """One engine, its data folder, its fake gateway and its billing proxy."""

    def __init__(self, name, engine, args, seed):
        self.name = name
        self.engine = os.path.abspath(engine)
        self.args = args
        self.rand = random.Random(seed)
        self.work = tempfile.mkdtemp(prefix=f"stops-{name}-")
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)
        self.billing = Billing(seed + 1)
        self.proc = None
        self.gw = None
        self.port = free_port()
        self.projects = []
        self.stops = {"sigterm": 0, "sigstop": 0, "pause": 0, "kill": 0, "hung shutdown": 0}
        self.marks = 0  # marks (submissions recorded as on their way) found at stops
        self.marks_unsent = 0  # of them, for requests the gateway never received
        self.snapshots = []  # per stop: {key: received?}
        self.seen_marks = set()  # (key, hash) of every mark counted
        self.stop_times = []  # (when, what) for each stop
        self.repeats = []  # (stop, first billed - stop, task) for each chat asked again
        self.life_ends = {}  # life -> the stop that ended it
        self.life_starts = {}  # life -> when it began
        self.log = open(os.path.join(self.work, "engine.log"), "ab")

    # ----- processes -----

    def start_gateway(self):
        src = os.path.abspath(self.args.scenario)
        sc = json.load(open(os.path.join(src, "season.json")))
        sc["video_file"] = os.path.join(src, sc.get("video_file", ""))
        sc["queue"]["statuses"] = ["IN_PROGRESS", "COMPLETED"]
        sc["tasks"]["statuses"] = ["running", "succeeded"]
        # A revision that reads like the script it revises would make its recheck the same chat
        # as the first review, and pass for a chat asked twice.
        for r in sc["routes"]:
            if r.get("when") == "请按剧本医生的意见改写":
                r["always"]["content"]["scenes"][0]["beats"][0]["text"] += "（改写）"
        path = os.path.join(self.work, "scenario.json")
        json.dump(sc, open(path, "w"), ensure_ascii=False)
        gport = free_port()
        self.gw = subprocess.Popen([self.args.fakegateway, path, "--addr", f"127.0.0.1:{gport}", "--quiet"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not self.gw.stdout.readline().startswith(b"http://"):
            raise RuntimeError(f"{self.name}: the fake gateway did not start")
        self.proxy = make_proxy(gport, self.billing)

    def start_engine(self):
        env = {"PATH": os.environ.get("PATH", ""), "HOME": self.work, "KR_NO_BROWSER": "1",
               "KR_DATA_DIR": self.data, "KR_ADDR": f"127.0.0.1:{self.port}",
               "ORVANE_BASE_URL": f"http://127.0.0.1:{self.proxy.server_address[1]}/v1",
               "ORVANE_API_KEY": "test-key"}
        self.proc = subprocess.Popen([self.engine], env=env, cwd=self.work, stdout=self.log, stderr=self.log)
        with self.billing.mu:
            self.billing.life += 1
            self.billing.alive = True
            self.billing.ready = False
            self.life_starts[self.billing.life] = time.time()
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if self.http("GET", "/api/health")[0] == 200:
                    with self.billing.mu:
                        self.billing.ready = True
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"{self.name}: the engine did not start")

    def wait_exit(self, limit):
        try:
            self.proc.wait(limit)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False

    def http(self, method, path, body=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=json.dumps(body) if body is not None else None,
                      headers={"Content-Type": "application/json"} if body is not None else {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def snapshot(self, pid):
        try:
            s, b = self.http("GET", f"/api/projects/{pid}")
            return json.loads(b) if s == 200 else None
        except (OSError, ValueError):
            return None

    # ----- seasons -----

    def new_season(self):
        # A brief of its own, so that a chat asked twice is one of this season's.
        n = len(self.projects) + 1
        brief = {"title": f"雨夜来信 {n}", "brief": f"一封迟到十年的信改变了两个人的命运（第 {n} 季）", "genre": "都市",
                 "episodes": EPISODES, "ep_seconds": 20, "mode": "season", "previz_gate": False,
                 "tier": "standard"}
        s, b = self.http("POST", "/api/projects", brief)
        pid = json.loads(b)["id"]
        self.projects.append(pid)
        with self.billing.mu:
            self.billing.season = len(self.projects)
        self.resume(pid)
        return pid

    def resume(self, pid):
        snap = self.snapshot(pid)
        if snap and (snap.get("running") or snap["project"].get("status") in ("done", "failed")):
            return
        self.http("POST", f"/api/projects/{pid}/run")

    def current(self):
        """The season being made: a new one once the last has ended."""
        pid = self.projects[-1] if self.projects else None
        if pid:
            snap = self.snapshot(pid)
            if snap and snap.get("running"):
                return pid
            status = snap["project"].get("status") if snap else ""
            if status not in ("done", "failed"):
                self.resume(pid)
                return pid
        return self.new_season()

    def aim(self):
        """Waits (at most 20 s) for a paid request on its way, then a moment more."""
        deadline = time.time() + 20
        while time.time() < deadline and self.billing.in_flight == 0:
            time.sleep(0.05)
        time.sleep(self.rand.uniform(0.0, 2.5))

    def marks_now(self):
        """The marks in the stopped engine's store, and whether the gateway received each."""
        db = sqlite3.connect(os.path.join(self.data, "kestrun.db"), timeout=30)
        try:
            rows = db.execute("SELECT key, request_hash FROM jobs WHERE handle=''").fetchall()
        finally:
            db.close()
        with self.billing.mu:
            got = {k: h in self.billing.received for k, h in rows}
        # A mark still there from an earlier stop was counted at that stop.
        new = [(k, h) for k, h in rows if (k, h) not in self.seen_marks]
        self.seen_marks.update(new)
        self.marks += len(new)
        self.marks_unsent += sum(1 for k, _ in new if not got[k])
        self.snapshots.append(got)

    def stop(self, what):
        pid = self.current()
        self.aim()
        self.stop_times.append((time.time(), what))
        if what == "pause":
            self.http("POST", f"/api/projects/{pid}/pause")
            deadline = time.time() + 60
            while time.time() < deadline:
                snap = self.snapshot(pid)
                if snap and not snap.get("running"):
                    break
                time.sleep(0.1)
            self.stops["pause"] += 1
            self.resume(pid)
            return
        if what == "sigstop":
            self.proc.send_signal(signal.SIGSTOP)
            time.sleep(self.rand.uniform(*self.args.stop_seconds))
            self.proc.send_signal(signal.SIGCONT)
            time.sleep(self.rand.uniform(0.0, 0.5))
            self.stops["sigstop"] += 1
        if what == "kill":
            self.proc.kill()
            self.proc.wait()
            self.stops["kill"] += 1
        else:
            self.proc.send_signal(signal.SIGTERM)
            if not self.wait_exit(30):
                self.stops["hung shutdown"] += 1
            self.stops["sigterm"] += 1
        with self.billing.mu:
            self.billing.alive = False
            self.life_ends[self.billing.life] = (self.stop_times[-1][0], what)
        self.marks_now()
        self.start_engine()
        self.resume(pid)

    def run(self, plan, until):
        self.start_gateway()
        self.start_engine()
        for what in plan:
            if time.time() > until:
                break
            self.stop(what)
        # The last season is made to its end, then the engine stops for the count.
        deadline = time.time() + 60 * self.args.finish_minutes
        while self.projects and time.time() < deadline:
            pid = self.projects[-1]
            snap = self.snapshot(pid)
            if snap and not snap.get("running"):
                if snap["project"].get("status") in ("done", "failed"):
                    break
                self.resume(pid)
            time.sleep(1)
        self.seasons = [self.snapshot(p) for p in self.projects]
        self.proc.send_signal(signal.SIGTERM)
        self.wait_exit(30)
        self.gw.send_signal(signal.SIGTERM)
        self.gw.wait()
        self.proxy.shutdown()

    # ----- the count -----

    def figures(self):
        db = sqlite3.connect(os.path.join(self.data, "kestrun.db"))
        booked = dict(db.execute("SELECT kind, COUNT(*) FROM charges WHERE live=1 GROUP BY kind").fetchall())
        warnings = [m[len(WARNING):] if m.startswith(WARNING) else m for (m,) in db.execute(
            "SELECT message FROM events WHERE level='warn' AND message LIKE ? ORDER BY seq", (WARNING + "%",))]
        db.close()
        # A warning names its step; it is for the mark the latest stop before it left there.
        unsent = 0
        attributed = 0
        for step in warnings:
            for snap in reversed(self.snapshots):
                hit = [v for k, v in snap.items() if k.endswith("/" + step)]
                if hit:
                    attributed += 1
                    unsent += 0 if hit[0] else 1
                    break
        # Each chat asked again, by the stop that lost the answer before, and by task, in the
        # order they were sent. One answered once the engine had ended was lost by the stop
        # that ended that life; any other by the first stop of its life that came once it was
        # sent and before it was asked again.
        by_stop, by_task = {}, {}
        for h, times in b_times(self.billing).items():
            for (first, life, late), (again, _, _) in zip(times, times[1:]):
                if late and life in self.life_ends:
                    at, k = self.life_ends[life]
                    k += ", answered once ended"
                else:
                    since = max(first, self.life_starts.get(life, 0))
                    after = [(t, w) for t, w in self.stop_times if since <= t <= again]
                    at, k = after[0] if after else (first, "none")
                self.repeats.append((k, round(first - at, 2), self.billing.chat_tasks.get(h, "?")))
                by_stop[k] = by_stop.get(k, 0) + 1
                task = self.billing.chat_tasks.get(h, "?")
                by_task[task] = by_task.get(task, 0) + 1
        done = [s for s in self.seasons if s and s["project"].get("status") == "done"]
        short = [s for s in self.seasons if s and s["project"].get("status") == "done"
                 and len(s.get("episodes") or []) < EPISODES]
        b = self.billing
        return {
            "stops": dict(self.stops),
            "seasons": f"{len(done)} done of {len(self.seasons)}",
            "seasons with fewer episodes than planned": len(short),
            "chats billed / booked": f"{b.chats} / {booked.get('llm', 0)}",
            "chats asked twice": sum(len(t) - 1 for t in b_times(b).values()),
            "chats asked twice, by the stop before": " · ".join(f"{k} {v}" for k, v in sorted(by_stop.items())),
            "chats asked twice, by task": " · ".join(f"{k} {v}" for k, v in sorted(by_task.items())),
            "pictures billed / booked": f"{b.pictures} / {booked.get('image', 0)}",
            "clips billed / booked": f"{b.clips} / {booked.get('video', 0)}",
            "chats, pictures, clips answered once the engine had ended": " / ".join(
                str(b.late[k]) for k in ("chat", "picture", "clip")),
            "marks left at stops / for requests never received": f"{self.marks} / {self.marks_unsent}",
            "warnings / for requests never received": f"{len(warnings)} / {unsent}"
                                                      + ("" if attributed == len(warnings)
                                                         else f" ({len(warnings) - attributed} not matched)"),
        }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fakegateway", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--sigterms", type=int, default=100)
    ap.add_argument("--sigstops", type=int, default=6)
    ap.add_argument("--pauses", type=int, default=60)
    ap.add_argument("--kills", type=int, default=80)
    ap.add_argument("--stop-seconds", type=float, nargs=2, default=[20, 40])
    ap.add_argument("--minutes", type=float, default=30, help="no new stop after this")
    ap.add_argument("--finish-minutes", type=float, default=10)
    ap.add_argument("--seed", type=int, default=51)
    ap.add_argument("--keep", action="store_true", help="keep the working folders")
    ap.add_argument("engines", nargs="+", metavar="NAME=ENGINE")
    args = ap.parse_args()

    # One plan for every engine: the same stops in the same order.
    rand = random.Random(args.seed)
    plan = (["sigstop"] * args.sigstops + ["sigterm"] * max(0, args.sigterms - args.sigstops)
            + ["pause"] * args.pauses + ["kill"] * args.kills)
    rand.shuffle(plan)
    until = time.time() + 60 * args.minutes
    lanes = [Lane(e.split("=", 1)[0], e.split("=", 1)[1], args, args.seed * 7 + i) for i, e in enumerate(args.engines)]
    errors = {}

    def go(lane):
        try:
            lane.run(plan, until)
        except Exception as ex:  # noqa: BLE001 - said in the table, the other engines go on
            errors[lane.name] = repr(ex)
            if lane.proc and lane.proc.poll() is None:
                lane.proc.kill()

    threads = [threading.Thread(target=go, args=(lane,)) for lane in lanes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    rows = {}
    for lane in lanes:
        try:
            rows[lane.name] = lane.figures() if lane.name not in errors else {"error": errors[lane.name]}
        except Exception as ex:  # noqa: BLE001
            rows[lane.name] = {"error": repr(ex)}
    keys = []
    for r in rows.values():
        for k in r:
            if k not in keys:
                keys.append(k)
    print(f"Plan: {args.sigterms} SIGTERMs ({args.sigstops} after a SIGSTOP of {args.stop_seconds[0]:g}-"
          f"{args.stop_seconds[1]:g} s), {args.pauses} pauses, {args.kills} kill -9, in a shuffled order (seed "
          f"{args.seed}); no new stop after {args.minutes:g} min.")
    print("| | " + " | ".join(rows) + " |")
    print("|---|" + "---|" * len(rows))
    for k in keys:
        print(f"| {k} | " + " | ".join(str(rows[n].get(k, "")) for n in rows) + " |")
    for lane in lanes:
        for r in lane.repeats:
            print(f"{lane.name}: asked again after a {r[0]}, first billed {r[1]:+} s from it: {r[2]}", file=sys.stderr)
        if args.keep:
            print(f"{lane.name}: {lane.work}", file=sys.stderr)
        else:
            shutil.rmtree(lane.work, ignore_errors=True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
