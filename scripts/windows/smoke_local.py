#!/usr/bin/env python3
"""The Linux side of the Windows smoke test: local servers and SOCKS5 clients, loopback only.

  serve DIR SECONDS     an HTTP origin (GET /blob), a logout sink (POST /logout, each notice
                        saved in DIR) and a UDP echo; prints "ready http=P udp=Q" and ends
                        after SECONDS
  blob                  the origin's body, to compare downloads with
  udp PROXY TARGET      one SOCKS5 UDP request through the proxy port; checks the reply
  hold PROXY TARGET S   a SOCKS5 CONNECT through the proxy, held open S seconds; prints "held"
  freeport              a port free for TCP and UDP on 127.0.0.1
"""
import http.server
import os
import random
import socket
import socketserver
import struct
import sys
import threading
import time

LOOPBACK = "127.0.0.1"


def blob():
    rng = random.Random(7)
    return rng.randbytes(3 * 1024 * 1024 + 12345)


def serve(directory, seconds):
    body = blob()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path != "/blob":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            count[0] += 1
            name = os.path.join(directory, "notice%d" % count[0])
            with open(name + ".type", "w") as f:
                f.write(self.headers.get("Content-Type", ""))
            with open(name + ".json", "wb") as f:
                f.write(data)
            reply = b"logged out"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    httpd = Server((LOOPBACK, 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((LOOPBACK, 0))
    udp.settimeout(0.2)
    print("ready http=%d udp=%d" % (httpd.server_address[1], udp.getsockname()[1]), flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, peer = udp.recvfrom(65536)
            udp.sendto(data, peer)
        except socket.timeout:
            pass
    httpd.shutdown()


def socks_addr(port):
    return b"\x01" + socket.inet_aton(LOOPBACK) + struct.pack(">H", port)


def udp(proxy, target):
    payload = b"ping through the tunnel"
    request = b"\x00\x00\x00" + socks_addr(target) + payload
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.25)
    for _ in range(20):  # datagrams may be lost: a bounded number of tries
        s.sendto(request, (LOOPBACK, proxy))
        try:
            reply = s.recv(65536)
        except socket.timeout:
            continue
        if reply == request:
            return 0
        print("unexpected reply: %r" % reply)
        return 1
    print("no reply")
    return 1


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def hold(proxy, target, seconds):
    s = socket.create_connection((LOOPBACK, proxy), timeout=10)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        print("greeting refused")
        return 1
    s.sendall(b"\x05\x01\x00" + socks_addr(target))
    reply = recv_exact(s, 10)
    if reply[:2] != b"\x05\x00":
        print("connect refused: %r" % reply)
        return 1
    print("held", flush=True)
    time.sleep(seconds)
    s.close()
    return 0


def freeport():
    for _ in range(50):
        t = socket.socket()
        t.bind((LOOPBACK, 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((LOOPBACK, port))
        except OSError:
            continue
        finally:
            u.close()
            t.close()
        print(port)
        return 0
    return 1


def main(argv):
    cmd = argv[1]
    if cmd == "serve":
        serve(argv[2], float(argv[3]))
        return 0
    if cmd == "blob":
        sys.stdout.buffer.write(blob())
        return 0
    if cmd == "udp":
        return udp(int(argv[2]), int(argv[3]))
    if cmd == "hold":
        return hold(int(argv[2]), int(argv[3]), float(argv[4]))
    if cmd == "freeport":
        return freeport()
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
