#!/usr/bin/python3
"""Abuse checks for the HTTP server: idle connections, a slow header, a huge declared body and
a WebSocket peer that never reads. After each, a fresh client must still be served; the
server's resident memory is sampled throughout and its peak reported.

    tests/http/abuse.py --server build/tests/http/http_abuse_server        # starts it
    tests/http/abuse.py --addr 127.0.0.1:9080 --pid 1234 \
        --pub-path /v1/pub/main/t --ws-path '/v1/sub/main/t/s?create=1' --token T

Figures are printed; nothing here asserts a time.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.request


def rss_kib(pid):
    cur = peak = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                cur = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    return cur, peak


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Checker:
    def __init__(self, host, port, pid, args):
        self.host, self.port, self.pid, self.args = host, port, pid, args
        self.failures = []

    def responsive(self, what):
        """A fresh client gets an answer; returns the round trip in ms."""
        t0 = time.monotonic()
        try:
            req = urllib.request.Request(
                f"http://{self.host}:{self.port}{self.args.pub_path}", data=b"hello", method="POST",
                headers={"Authorization": f"Bearer {self.args.token}"} if self.args.token else {})
            with urllib.request.urlopen(req, timeout=10) as r:
                r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            status = e.code
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            self.failures.append(f"{what}: not served: {e}")
            print(f"  {what}: NOT SERVED ({e})")
            return None
        ms = (time.monotonic() - t0) * 1000
        cur, peak = rss_kib(self.pid)
        print(f"  {what}: served (status {status}) in {ms:.1f} ms; server RSS {cur/1024:.1f} MiB, "
              f"peak {peak/1024:.1f} MiB, fds {fds(self.pid)}")
        return ms

    def connect(self):
        s = socket.create_connection((self.host, self.port), timeout=10)
        return s

    def idle_connections(self, n):
        print(f"{n} idle TCP connections")
        socks = []
        t0 = time.monotonic()
        for i in range(n):
            try:
                socks.append(self.connect())
            except OSError as e:
                self.failures.append(f"idle connection {i}: {e}")
                print(f"  connection {i} failed: {e}")
                break
        print(f"  opened {len(socks)} in {time.monotonic() - t0:.1f} s")
        self.responsive("with all of them open")
        for s in socks:
            s.close()
        time.sleep(1)
        self.responsive("after closing them")

    def slow_header(self, seconds, clients):
        print(f"{clients} clients sending one header byte per second for {seconds} s")
        header = (b"POST " + self.args.pub_path.encode() + b" HTTP/1.1\r\nHost: x\r\n" +
                  b"X-Pad: " + b"a" * 200 + b"\r\n\r\n")
        socks = [self.connect() for _ in range(clients)]
        dropped = [None] * clients
        t0 = time.monotonic()
        for sec in range(seconds):
            for i, s in enumerate(socks):
                if dropped[i] is not None:
                    continue
                try:
                    s.send(header[sec:sec + 1])
                except OSError:
                    dropped[i] = time.monotonic() - t0
            if sec % 15 == 0:
                self.responsive(f"after {sec} s")
            time.sleep(1)
        for i, s in enumerate(socks):
            if dropped[i] is None:
                s.settimeout(5)
                try:
                    if s.recv(1) == b"":
                        dropped[i] = time.monotonic() - t0
                except OSError:
                    dropped[i] = time.monotonic() - t0
            s.close()
        n = sum(d is not None for d in dropped)
        times = sorted(d for d in dropped if d is not None)
        print(f"  {n} of {clients} dropped by the server" +
              (f" (after {times[0]:.0f}-{times[-1]:.0f} s)" if times else ""))
        if n != clients:
            self.failures.append(f"slow header: only {n} of {clients} dropped")
        self.responsive("after the slow clients")

    def huge_body(self):
        print("a 1 GiB declared body")
        s = self.connect()
        auth = f"Authorization: Bearer {self.args.token}\r\n".encode() if self.args.token else b""
        s.sendall(b"POST " + self.args.pub_path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + auth +
                  b"Content-Length: 1073741824\r\n\r\n")
        s.settimeout(10)
        t0 = time.monotonic()
        answer = b""
        try:
            # Keep sending while the server answers; it must not read the whole GiB.
            s.setblocking(False)
            chunk = b"z" * 65536
            sent = 0
            while time.monotonic() - t0 < 10:
                try:
                    answer += s.recv(4096)
                    if answer.endswith(b"}") or b"\r\n\r\n" in answer and len(answer) > 100:
                        break
                except BlockingIOError:
                    pass
                try:
                    sent += s.send(chunk)
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    break
        except OSError:
            pass
        s.close()
        first = answer.split(b"\r\n", 1)[0].decode(errors="replace")
        print(f"  answered {first!r} after {time.monotonic() - t0:.2f} s, {sent/1048576:.1f} MiB sent meanwhile")
        if " 413 " not in first and " 401 " not in first:
            self.failures.append(f"huge body: answered {first!r}")
        self.responsive("after the huge body")

    def ws_never_reads(self, clients, seconds):
        print(f"{clients} WebSocket peers that never read, for {seconds} s")
        import base64
        socks = []
        for _ in range(clients):
            s = self.connect()
            key = base64.b64encode(os.urandom(16)).decode()
            path = self.args.ws_path
            if self.args.token:
                path += ("&" if "?" in path else "?") + "token=" + self.args.token
            s.sendall((f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            resp = b""
            while b"\r\n\r\n" not in resp:
                resp += s.recv(1)
            if b" 101 " not in resp.split(b"\r\n", 1)[0]:
                self.failures.append(f"ws: handshake answered {resp[:40]!r}")
            if self.args.credit:
                # One masked text frame granting credit, then never another read.
                payload = b'{"t":"credit","n":1024}'
                mask = os.urandom(4)
                masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)
            # A small receive buffer so the server's writes stall quickly.
            socks.append(s)
        feeder = None
        if self.args.feed:
            feeder = threading.Thread(target=self.feed, args=(seconds,), daemon=True)
            feeder.start()
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(5)
            self.responsive(f"after {time.monotonic() - t0:.0f} s")
        closed = 0
        for s in socks:
            s.settimeout(0.5)
            try:
                while True:
                    d = s.recv(1 << 20)
                    if not d:
                        closed += 1
                        break
            except OSError:
                pass
            s.close()
        print(f"  {closed} of {clients} closed by the server")
        if feeder:
            feeder.join()

    def feed(self, seconds):
        """Publishes 64 KiB messages so the never-reading consumers have something queued."""
        t0 = time.monotonic()
        body = b"m" * 65536
        while time.monotonic() - t0 < seconds:
            try:
                req = urllib.request.Request(
                    f"http://{self.host}:{self.port}{self.args.pub_path}", data=body, method="POST",
                    headers={"Authorization": f"Bearer {self.args.token}"})
                urllib.request.urlopen(req, timeout=10).read()
            except Exception:  # noqa: BLE001
                time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", help="http_abuse_server binary to start")
    ap.add_argument("--addr", help="address of a running server")
    ap.add_argument("--pid", type=int, help="pid of the running server")
    ap.add_argument("--pub-path", default="/pub")
    ap.add_argument("--ws-path", default="/ws")
    ap.add_argument("--token", default="")
    ap.add_argument("--credit", action="store_true", help="grant credit after the handshake")
    ap.add_argument("--feed", action="store_true", help="publish 64 KiB messages during the WebSocket check")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--slow-seconds", type=int, default=75)
    ap.add_argument("--slow-clients", type=int, default=50)
    ap.add_argument("--ws-clients", type=int, default=20)
    ap.add_argument("--ws-seconds", type=int, default=30)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, args.idle + 1000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    proc = None
    if args.server:
        proc = subprocess.Popen([args.server, "127.0.0.1:0"], stdout=subprocess.PIPE)
        addr = proc.stdout.readline().decode().strip()
        pid = proc.pid
    else:
        addr, pid = args.addr, args.pid
    host, port = addr.rsplit(":", 1)
    c = Checker(host, int(port), pid, args)
    print(f"server pid {pid} at {addr}; fd limit {want}")
    c.responsive("at start")
    try:
        if args.idle:
            c.idle_connections(args.idle)
        if args.slow_seconds:
            c.slow_header(args.slow_seconds, args.slow_clients)
        c.huge_body()
        if args.ws_clients:
            c.ws_never_reads(args.ws_clients, args.ws_seconds)
        c.responsive("at the end")
        cur, peak = rss_kib(pid)
        print(f"peak RSS {peak/1024:.1f} MiB (now {cur/1024:.1f} MiB)")
    finally:
        if proc:
            proc.kill()
            proc.wait()
    if c.failures:
        print("FAILURES:\n  " + "\n  ".join(c.failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
