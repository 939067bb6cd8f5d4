#!/usr/bin/env python3
"""The pieces of run_hung.sh.

  hung.py serve
      A gateway that accepts every connection and never answers; prints its address.
  hung.py measure ADDR TRIES BURST METHOD PATH [COOKIE] [OTHER_COOKIE]
      Project creation latency on ADDR (TRIES creations, each on a new connection, with
      OTHER_COOKIE) on the idle engine, then again while BURST requests METHOD PATH (with
      COOKIE, each on a connection of its own) wait on the gateway. Prints one line:
      "idle_p50 idle_p99 idle_max idle_bad hung_p50 hung_p99 hung_max hung_bad burst_statuses"
      in milliseconds; *_bad counts creations not answered 201; burst_statuses counts the
      burst's replies by status ("429x296,open x4").
"""

import socket
import sys
import threading
import time


def serve():
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4096)
    print("127.0.0.1:%d" % lsock.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = lsock.accept()
        held.append(conn)  # read nothing, answer nothing, close nothing


def request(method, path, cookie, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    if cookie:
        head += "Cookie: kr_session=%s\r\n" % cookie
    return head.encode() + b"\r\n" + body


def status_of(sock_, limit):
    sock_.settimeout(limit)
    data = b""
    try:
        while b"\r\n" not in data:
            got = sock_.recv(4096)
            if not got:
                break
            data += got
    except OSError:
        return None
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def create(host, port, cookie, limit=10.0):
    start = time.monotonic()
    try:
        s = socket.create_connection((host, port), timeout=limit)
        s.sendall(request("POST", "/api/projects", cookie, b'{"title":"bench"}'))
        st = status_of(s, limit)
        s.close()
    except OSError:
        st = None
    return (time.monotonic() - start) * 1000.0, st


def summary(samples):
    times = sorted(t for t, _ in samples)
    bad = sum(1 for _, st in samples if st != 201)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99 + 0.999) - 1)]
    return "%.1f %.1f %.1f %d" % (times[(len(times) - 1) // 2], p99, times[-1], bad)


def measure(addr, tries, burst, method, path, cookie="", other=""):
    host, port = addr.rsplit(":", 1)
    port = int(port)
    idle = [create(host, port, other) for _ in range(tries)]

    socks = []
    for _ in range(burst):
        s = socket.create_connection((host, port), timeout=10)
        socks.append(s)
    for s in socks:
        s.sendall(request(method, path, cookie))
    # What the burst was answered within a second; the rest wait on the gateway.
    statuses = {}
    lock = threading.Lock()

    def read(s):
        st = status_of(s, 1.0)
        with lock:
            key = str(st) if st else "open"
            statuses[key] = statuses.get(key, 0) + 1

    threads = [threading.Thread(target=read, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    hung = [create(host, port, other) for _ in range(tries)]
    burst_text = ",".join("%sx%d" % (k, v) for k, v in sorted(statuses.items()))
    print(summary(idle), summary(hung), burst_text, flush=True)
    for s in socks:
        s.close()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    else:
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], *sys.argv[7:9])
