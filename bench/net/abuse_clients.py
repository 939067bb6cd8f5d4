#!/usr/bin/env python3
"""Clients for bench/net/run_abuse.sh: one greedy address against the engine while another
address goes on working. All on loopback: the greedy client connects from 127.0.0.2, the
other from 127.0.0.3, the engine listens on 127.0.0.1.

slow PORT CONNS SECONDS LOW HIGH: CONNS connections each announce a 4 MiB body to
    POST /api/estimate and send one byte of it every LOW to HIGH seconds (a seeded
    generator picks each pause); meanwhile the other address sends a request every 0.25 s on
    a fresh connection, three of four a two-byte "{}" POST, the fourth GET /api/health, for
    SECONDS. Prints "served N refused N first_refused_s N other N": its replies that were
    not 503, its 503s, when the first 503 came, and its failures of other kinds.
flood PORT CONNS SECONDS PROBES PID: CONNS connections each send about 960 KB of header
    fields (15 fields of 64,000 bytes) and never the blank line, a connection that ends
    being opened anew, for SECONDS; meanwhile the other address asks GET /api/health PROBES
    times, spread over the time. Prints "health STATUS:N ... of N, peak_rss_mb N,
    peak_vm_mb N, flood_ends ...": how the health checks went (status, or the failure), the
    engine's (pid PID) largest resident set during the flood and its largest address space,
    and how the flood's connections ended (status, or reset/closed).
"""
import random
import select
import socket
import sys
import threading
import time
from collections import Counter


GREEDY = "127.0.0.2"
OTHER = "127.0.0.3"


def connect(port, source, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def ask(port, raw):
    """The reply's status; a 503 with the end of its text, which tells the refusals apart."""
    try:
        s = connect(port, OTHER)
        s.sendall(raw)
        got = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
        s.close()
        line = got.split(b"\r\n", 1)[0].split(b" ")
        st = line[1].decode() if len(line) > 1 else "none"
        if st == "503":
            st += " (" + got.rsplit(b"\n", 1)[-1][-32:].decode(errors="replace").replace(":", "") + ")"
        return st
    except OSError as e:
        return type(e).__name__


ESTIMATE = (b"POST /api/estimate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
HEALTH = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def slow(port, conns, seconds, low, high):
    rng = random.Random(20260101)
    stop = time.monotonic() + seconds
    held = []
    due = []
    for _ in range(conns):
        try:
            s = connect(port, GREEDY)
            s.sendall(b"POST /api/estimate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 4194304\r\n\r\n ")
            held.append(s)
            due.append(time.monotonic() + rng.uniform(low, high))
        except OSError:
            pass

    def trickle():
        while time.monotonic() < stop:
            now = time.monotonic()
            for i, s in enumerate(held):
                if s is not None and now >= due[i]:
                    try:
                        s.sendall(b" ")
                    except OSError:
                        held[i] = None
                    due[i] = now + rng.uniform(low, high)
            time.sleep(0.1)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    start = time.monotonic()
    counts = Counter()
    first = None
    i = 0
    while time.monotonic() < stop:
        st = ask(port, HEALTH if i % 4 == 3 else ESTIMATE)
        i += 1
        if st.startswith("503"):
            counts["refused"] += 1
            if first is None:
                first = time.monotonic() - start
        elif st.isdigit():
            counts["served"] += 1
        else:
            counts["other"] += 1
        time.sleep(0.25)
    t.join()
    for s in held:
        if s is not None:
            s.close()
    print(f"served {counts['served']} refused {counts['refused']} "
          f"first_refused_s {'-' if first is None else f'{first:.1f}'} other {counts['other']}")


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def flood(port, conns, seconds, probes, pid):
    field = b"X-Fill: " + b"f" * 64000 + b"\r\n"
    head = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field * 15
    stop = time.monotonic() + seconds
    ends = Counter()
    peak = [rss_kb(pid)]
    live = {}  # socket -> bytes sent

    def open_one():
        try:
            s = connect(port, GREEDY, timeout=2)
            s.setblocking(False)
            live[s] = 0
        except OSError as e:
            ends["connect " + type(e).__name__] += 1

    def end(s, why):
        ends[why] += 1
        live.pop(s, None)
        s.close()

    def run():
        opened = 0
        while time.monotonic() < stop:
            while len(live) < conns and opened < conns * 20 and time.monotonic() < stop:
                open_one()
                opened += 1
            socks = list(live)
            r, w, _ = select.select(socks, [s for s in socks if live[s] < len(head)], [], 0.1)
            for s in r:
                try:
                    got = s.recv(65536)
                except OSError as e:
                    end(s, type(e).__name__)
                    continue
                if not got:
                    end(s, "closed")
                else:
                    parts = got.split(b" ")
                    end(s, parts[1].decode() if len(parts) > 1 and got.startswith(b"HTTP/") else "bytes")
            for s in w:
                if s not in live:
                    continue
                try:
                    live[s] += s.send(head[live[s]:live[s] + 262144])
                except BlockingIOError:
                    pass
                except OSError as e:
                    end(s, type(e).__name__)
            peak[0] = max(peak[0], rss_kb(pid))
        for s in list(live):
            s.close()

    t = threading.Thread(target=run)
    t.start()
    health = Counter()
    pause = seconds / (probes + 1)
    for _ in range(probes):
        time.sleep(pause)
        health[ask(port, HEALTH)] += 1
        peak[0] = max(peak[0], rss_kb(pid))
    t.join()
    replies = " ".join(f"{k}:{v}" for k, v in sorted(ends.items()))
    checks = " ".join(f"{k}:{v}" for k, v in sorted(health.items()))
    vm = status_kb(pid, "VmPeak") // 1024
    print(f"health {checks} of {probes}, peak_rss_mb {peak[0] // 1024}, peak_vm_mb {vm}, flood_ends {replies}")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "slow":
        slow(port, int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    elif mode == "flood":
        flood(port, int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))


if __name__ == "__main__":
    main()
