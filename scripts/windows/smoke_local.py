#!/usr/bin/env python3
"""The Linux side of the Windows smoke test: local servers and SOCKS5 clients, loopback only.

  serve DIR SECONDS     an HTTP origin (GET /blob), a logout sink (POST /logout, each notice
                        saved in DIR) and a UDP echo; prints "ready http=P udp=Q" and ends
                        after SECONDS
  blob                  the origin's body, to compare downloads with
  udp PROXY TARGET      one SOCKS5 UDP request through the proxy port; checks the reply
  hold PROXY TARGET S   a SOCKS5 CONNECT through the proxy, held open S seconds; prints "held"
  freeport              a port free for TCP and UDP on 127.0.0.1
  take PORT SECONDS     listens on 127.0.0.1:PORT (TCP) for SECONDS, as another program would;
                        prints "taken"
  errtext FILE PREFIX [chinese]
                        the text after PREFIX on the first line of FILE that has it must be UTF-8,
                        not empty (nor a placeholder: Asio's, or "error N") and, with "chinese",
                        hold a Chinese character
  replytext REPLY FILE PREFIX
                        the reply must be code 500 and carry that text of FILE in its message
  utf8 FILE...          every file must be valid UTF-8; names each line that is not
  replies FILE...       every file must be one JSON value in valid UTF-8
"""
import http.server
import json
import os
import random
import re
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


def take(port, seconds):
    s = socket.socket()
    s.bind((LOOPBACK, port))
    s.listen()
    print("taken", flush=True)
    time.sleep(seconds)
    s.close()
    return 0


def error_text(path, prefix):
    """The text after prefix on the first line of the file that has it, or None."""
    with open(path, "rb") as f:
        data = f.read()
    p = prefix.encode()
    for raw in data.split(b"\n"):
        at = raw.find(p)
        if at >= 0:
            return raw[at + len(p):].decode("utf-8").strip()  # strict: raises on invalid bytes
    return None


def errtext(path, prefix, chinese):
    try:
        text = error_text(path, prefix)
    except UnicodeDecodeError as e:
        print("     not UTF-8: %s" % e)
        return 1
    if not text or text == "asio.system error" or re.fullmatch(r"error \d+", text):
        print("     no text: %r" % text)
        return 1
    if chinese and not any("\u4e00" <= c <= "\u9fff" for c in text):
        print("     not worded in Chinese: %s" % text)
        return 1
    return 0


def replytext(reply_path, path, prefix):
    with open(reply_path, "rb") as f:
        reply = json.loads(f.read().decode("utf-8"))
    if reply.get("code") != 500:
        print("     not code 500: %r" % reply)
        return 1
    text = error_text(path, prefix)
    if text and text in reply.get("message", ""):
        return 0
    print("     the message lacks %r: %r" % (text, reply.get("message")))
    return 1


def utf8(paths):
    bad = 0
    for path in paths:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        for n, line in enumerate(lines, 1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError as e:
                print("     %s:%d: %s: %r" % (os.path.basename(path), n, e.reason, line[:120]))
                bad += 1
    return 1 if bad else 0


def replies(paths):
    bad = 0
    for path in paths:
        with open(path, "rb") as f:
            body = f.read()
        try:
            json.loads(body.decode("utf-8"))
        except ValueError as e:  # UnicodeDecodeError and JSONDecodeError alike
            print("     %s: %s: %r" % (os.path.basename(path), e, body[:120]))
            bad += 1
    return 1 if bad else 0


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
    if cmd == "take":
        return take(int(argv[2]), float(argv[3]))
    if cmd == "errtext":
        return errtext(argv[2], argv[3], len(argv) > 4 and argv[4] == "chinese")
    if cmd == "replytext":
        return replytext(argv[2], argv[3], argv[4])
    if cmd == "utf8":
        return utf8(argv[2:])
    if cmd == "replies":
        return replies(argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
