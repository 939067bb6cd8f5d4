#!/usr/bin/env python3
"""Clients for bench/net/run_limits.sh, all on loopback.

uploads PORT N MIB: N clients at once each POST a body of MIB MiB to /api/estimate; prints
    the statuses as "status:count ...".
idle PORT N NEW: N keep-alive clients each make one request and then stay idle; then NEW
    clients one after another each ask GET /api/health on a fresh connection (2 s limit);
    prints "answered200 NEW".
streams PORT N SECONDS: N event streams that read nothing, held SECONDS, then closed.
"""
import socket
import sys
import threading
import time
from collections import Counter


def status_of(sock):
    got = b""
    while b"\r\n" not in got:
        part = sock.recv(4096)
        if not part:
            break
        got += part
    line = got.split(b"\r\n", 1)[0].split(b" ")
    return line[1].decode() if len(line) > 1 else "none"


def upload(port, size, start, out):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        head = f"POST /api/estimate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {size}\r\n\r\n"
        start.wait()
        s.sendall(head.encode())
        chunk = b" " * (256 << 10)
        sent = 0
        while sent < size:
            s.sendall(chunk[: min(len(chunk), size - sent)])
            sent += min(len(chunk), size - sent)
        out.append(status_of(s))
        s.close()
    except OSError as e:
        out.append(type(e).__name__)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "uploads":
        n, size = int(sys.argv[3]), int(sys.argv[4]) << 20
        start, out = threading.Event(), []
        threads = [threading.Thread(target=upload, args=(port, size, start, out)) for _ in range(n)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        start.set()
        for t in threads:
            t.join()
        print(" ".join(f"{k}:{v}" for k, v in sorted(Counter(out).items())))
    elif mode == "streams":
        n, seconds = int(sys.argv[3]), float(sys.argv[4])
        held = []
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                held.append(s)
            except OSError:
                pass
        time.sleep(seconds)
        for s in held:
            s.close()
        print(len(held))
    elif mode == "idle":
        n, new = int(sys.argv[3]), int(sys.argv[4])
        held = []
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                s.settimeout(5)
                s.recv(65536)
                held.append(s)
            except OSError:
                pass
        ok = 0
        for _ in range(new):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2)
                s.settimeout(2)
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                if status_of(s) == "200":
                    ok += 1
                s.close()
            except OSError:
                pass
            time.sleep(0.02)
        print(ok, new)
        for s in held:
            s.close()


if __name__ == "__main__":
    main()
