#!/usr/bin/env python3
"""What an import of a CSV with one huge quoted field costs plovex-server in memory: its peak
resident memory (VmHWM) before and after, and what it keeps resident (VmRSS) once it answered.

    bench/import_memory.py --server build/Plovex.app/Contents/MacOS/plovex-server --mib 950
"""

import argparse
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def request(port, method, path, body=b"", headers=None):
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close",
            f"Content-Length: {len(body)}"]
    head += [f"{k}: {v}" for k, v in (headers or {}).items()]
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        return read_reply(s)


def read_reply(s):
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        chunks.append(b)
    raw = b"".join(chunks)
    return int(raw.split(b" ", 2)[1]), raw[raw.find(b"\r\n\r\n") + 4:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--mib", type=int, default=950, help="the size of the one huge field")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        db = os.path.join(tmp, "huge.db")
        sqlite3.connect(db).execute("PRAGMA user_version = 1").connection.close()
        proc = subprocess.Popen([args.server, "serve", "--data", os.path.join(tmp, "data")],
                                stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
            status, reply = request(port, "POST", "/api/connections/open-file",
                                    ("{ path: '" + db + "' }").encode(),
                                    {"Content-Type": "text/plain; charset=utf-8"})
            conn = reply.decode().split("'")[1]
            before = status_kib(proc.pid, "VmHWM")
            head_bytes = b'id,big\n1,"'
            tail_bytes = b'"\n2,small\n'
            block = b"x" * (1 << 20)
            length = len(head_bytes) + args.mib * len(block) + len(tail_bytes)
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall((f"POST /api/connections/{conn}/import?table=huge HTTP/1.1\r\n"
                           f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n"
                           f"Content-Type: text/csv\r\nContent-Length: {length}\r\n\r\n").encode())
                s.sendall(head_bytes)
                for _ in range(args.mib):
                    s.sendall(block)
                s.sendall(tail_bytes)
                status, reply = read_reply(s)
            elapsed = time.monotonic() - started
            # The pool keeps its connection: what stays resident is read once the reply is in.
            time.sleep(0.5)
            print(f"field of {args.mib} MiB: {status} {reply.decode()[:200]} in {elapsed:.1f} s")
            print(f"peak RSS {before / 1024:.1f} MiB before, {status_kib(proc.pid, 'VmHWM') / 1024:.1f} MiB "
                  f"after; resident afterwards {status_kib(proc.pid, 'VmRSS') / 1024:.1f} MiB")
        finally:
            proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
