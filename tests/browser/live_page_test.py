#!/usr/bin/env python3
"""The live view's page in a real browser (headless Chromium) against the real binary.

localproxy runs a proxy through our far end (localproxy_peer) to a small local origin; SOCKS5
clients download from it while Chromium, driven over the DevTools protocol on a pipe, shows the
page. The DOM must show the connection's target with growing byte counts and a moving rate, the
latency probe must answer, a connection's close button must end it for its client, Stop must
change the state, and the page must say so when the process goes away. A screenshot is kept.

Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium on a machine that is not CI). Only the
processes started here are ended, by their own handles; every wait is bounded.
"""
import argparse
import base64
import http.client
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
DEADLINE = time.monotonic() + 75  # the whole run, whatever happens


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, what, limit=10.0, every=0.1):
    end = min(time.monotonic() + limit, DEADLINE)
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(every)


# ---------------------------------------------------------------- processes

class Proc:
    def __init__(self, name, argv, workdir):
        self.name = name
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"),
                                     stderr=open(self.err_path, "wb"))

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def post(port, path, body=None, timeout=5.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else b""
        conn.request("POST", path, body=data, headers={"Content-Type": "application/json"})
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


# ---------------------------------------------------------------- origin and clients

class Origin:
    """GET /stream answers with bytes at a steady pace until the client goes; any other GET
    answers 200 with a short body at once."""

    CHUNK = 128 * 1024
    PACE = 0.05

    def __init__(self):
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self.serve, args=(c,), daemon=True)
            self.threads.append(t)
            t.start()

    def serve(self, c):
        with c:
            c.settimeout(0.2)
            request = b""
            while b"\r\n\r\n" not in request and not self.stop.is_set():
                try:
                    part = c.recv(4096)
                except socket.timeout:
                    continue
                if not part:
                    return
                request += part
            if not request.startswith(b"GET /stream "):
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
                return
            c.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            chunk = b"d" * self.CHUNK
            end = time.monotonic() + 60
            while not self.stop.is_set() and time.monotonic() < end:
                try:
                    c.sendall(chunk)
                except OSError:
                    return
                time.sleep(self.PACE)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=2)
        self.sock.close()


class Download:
    """A SOCKS5 client that fetches /stream from the origin and reads until told to stop or the
    proxy ends the connection."""

    def __init__(self, socks_port, origin_port):
        self.sock = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
        self.sock.sendall(b"\x05\x01\x00")
        check(self.recv_exact(2) == b"\x05\x00", "SOCKS greeting refused")
        self.sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                          struct.pack(">H", origin_port))
        check(self.recv_exact(10)[:2] == b"\x05\x00", "SOCKS CONNECT refused")
        self.client = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.sock.sendall(b"GET /stream HTTP/1.1\r\nHost: origin\r\n\r\n")
        self.received = 0
        self.ended = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                break
            data += part
        return data

    def read(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                part = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not part:
                break
            self.received += len(part)
        self.ended.set()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=2)
        self.sock.close()


# ---------------------------------------------------------------- the browser

class Browser:
    """Chromium driven over the DevTools protocol on a pipe (fd 3 in, fd 4 out, one JSON
    message per NUL-terminated record)."""

    def __init__(self, chromium, workdir):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-quic", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--mute-audio", "--hide-scrollbars", "--no-proxy-server",
            "--password-store=basic", "--remote-debugging-pipe",
            "--user-data-dir=" + os.path.join(workdir, "profile"), "about:blank",
        ]
        # The shell puts the two pipe ends on fds 3 and 4, where the browser looks for them (bash:
        # dash takes no descriptor above 9).
        script = f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w} {to_browser_r}<&- {from_browser_w}>&-'
        self.proc = subprocess.Popen(["bash", "-c", script, "bash", chromium] + args,
                                     pass_fds=(to_browser_r, from_browser_w),
                                     stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(workdir, "chromium.out"), "wb"),
                                     stderr=open(os.path.join(workdir, "chromium.err"), "wb"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.replies = {}
        self.events = queue.Queue()
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.session = None

    def read(self):
        buf = b""
        while True:
            try:
                part = os.read(self.from_browser, 1 << 16)
            except OSError:
                part = b""
            if not part:
                with self.cond:
                    self.replies[None] = "closed"
                    self.cond.notify_all()
                return
            buf += part
            while b"\0" in buf:
                record, buf = buf.split(b"\0", 1)
                msg = json.loads(record)
                if "id" in msg:
                    with self.cond:
                        self.replies[msg["id"]] = msg
                        self.cond.notify_all()
                else:
                    self.events.put(msg)

    def call(self, method, params=None, session=True, limit=15.0):
        self.next_id += 1
        mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        end = min(time.monotonic() + limit, DEADLINE)
        with self.cond:
            while mid not in self.replies:
                if None in self.replies:
                    raise Failure(f"the browser went away during {method}")
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure(f"no answer from the browser to {method}")
                self.cond.wait(left)
            reply = self.replies.pop(mid)
        if "error" in reply:
            raise Failure(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.call("Runtime.enable")
        self.call("Log.enable")
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1200, "height": 820, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.navigate", {"url": url})
        wait_for(lambda: self.eval("location.href === %s && document.readyState === 'complete'"
                                   % json.dumps(url)), "the page to load")

    def eval(self, expression):
        r = self.call("Runtime.evaluate",
                      {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise Failure(f"script error in {expression!r}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def problems(self):
        """Script errors and policy violations the page reported so far."""
        found = []
        while True:
            try:
                ev = self.events.get_nowait()
            except queue.Empty:
                return found
            method, params = ev.get("method"), ev.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(json.dumps(params.get("exceptionDetails", {}))[:400])
            elif method == "Log.entryAdded":
                entry = params.get("entry", {})
                text = entry.get("text", "")
                # The page's own fetches fail on purpose at the end (the process is gone), and a
                # missing favicon is no fault of the page.
                if entry.get("level") == "error" and "Content Security Policy" in text:
                    found.append(text)
                if entry.get("level") == "error" and entry.get("source") == "javascript":
                    found.append(text)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            os.close(self.to_browser)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


# ---------------------------------------------------------------- the test

ROW = """(() => {
  const row = [...document.querySelectorAll('#conns tbody tr')]
      .find(tr => tr.querySelector('.client').textContent === %s);
  if (!row) return null;
  return {id: Number(row.dataset.id), target: row.querySelector('.target').textContent,
          down: Number(row.querySelector('.down').dataset.bytes),
          up: Number(row.querySelector('.up').dataset.bytes)};
})()"""


def run(args, workdir, cleanup):
    lp_port = free_port()
    lp = Proc("localproxy", [args.bin, "-p", str(lp_port)], workdir)
    cleanup.append(lp.stop)
    wait_for(lambda: _answers(lp_port), "the control port")

    password = "browser test password"
    peer = Proc("peer", [args.peer, "--method", "chacha20-ietf-poly1305", "--password", password,
                         "--quiet"], workdir)
    cleanup.append(peer.stop)
    peer_port = int(wait_for(lambda: _listening(peer.out()), "the far end's port"))

    origin = Origin()
    cleanup.append(origin.close)
    socks_port = free_port()
    started = post(lp_port, "/start", {
        "server_addr": "127.0.0.1", "server_port": peer_port, "method": "chacha20-ietf-poly1305",
        "password": password, "local_addr": "127.0.0.1", "local_port": socks_port,
        "uid": 1001, "company_id": 7})
    check(started.get("status") == "success", f"/start: {started}")

    def download():
        def connect():
            try:
                return Download(socks_port, origin.port)
            except OSError:
                return None  # the listener opens a moment after /start answers
        return wait_for(connect, "a SOCKS connection")

    first = download()
    cleanup.append(first.close)
    downloading_since = time.monotonic()
    second = download()
    cleanup.append(second.close)

    browser = Browser(args.chromium, workdir)
    cleanup.append(browser.close)
    browser.open(f"http://127.0.0.1:{lp_port}/")

    wait_for(lambda: browser.eval("document.getElementById('state').dataset.state") == "running",
             "the page to show the proxy running")
    check(browser.eval("document.getElementById('socks').textContent") == f"127.0.0.1:{socks_port}",
          "the SOCKS endpoint shown")
    check(browser.eval("document.getElementById('method').textContent") == "chacha20-ietf-poly1305",
          "the method shown")

    # The connection appears with its target, and its byte counts grow while it downloads.
    row = wait_for(lambda: browser.eval(ROW % json.dumps(first.client)), "the connection's row")
    check(row["target"] == f"127.0.0.1:{origin.port}", f"target shown as {row['target']!r}")
    wait_for(lambda: (browser.eval(ROW % json.dumps(first.client)) or {}).get("down", 0)
             > row["down"] + Origin.CHUNK, "the row's byte count to grow")
    wait_for(lambda: browser.eval("Number(document.getElementById('rate-down').dataset.value)") > 0,
             "the down rate to move")

    # The latency probe through the page's form.
    browser.eval(f"""(() => {{
      document.getElementById('probe-url').value = 'http://127.0.0.1:{origin.port}/hello';
      document.getElementById('probe-go').click(); }})()""")
    result = wait_for(lambda: browser.eval(
        "(() => { const r = document.getElementById('probe-result');"
        " return r.classList.contains('ok') || r.classList.contains('bad') ? "
        "{cls: r.className, text: r.textContent} : null; })()"), "the probe's result")
    check("ok" in result["cls"] and "HTTP/1.1 200 OK" in result["text"], f"probe: {result}")

    # The close button ends that connection for its client; the other goes on.
    second_row = wait_for(lambda: browser.eval(ROW % json.dumps(second.client)), "the second row")
    browser.eval(f"document.querySelector('#conns tbody tr[data-id=\"{second_row['id']}\"] "
                 "button.close').click()")
    check(second.ended.wait(timeout=10), "the closed connection did not end for its client")
    wait_for(lambda: browser.eval(ROW % json.dumps(second.client)) is None,
             "the closed connection to leave the list")
    check(not first.ended.is_set(), "the other connection ended too")

    # A few seconds of history in the graph, then the picture.
    wait_for(lambda: time.monotonic() - downloading_since > 6, "some history", limit=10)
    os.makedirs(args.artifacts, exist_ok=True)
    shot = os.path.join(args.artifacts, "live-view.png")
    browser.screenshot(shot)
    check(os.path.getsize(shot) > 10000, "the screenshot is suspiciously small")

    # Stop changes the state; the page reports the process going away.
    browser.eval("document.getElementById('stop').click()")
    wait_for(lambda: browser.eval("document.getElementById('state').dataset.state") == "stopped",
             "the page to show the proxy stopped")
    check(post(lp_port, "/status")["data"]["running"] is False, "/status still says running")
    check(browser.eval("document.getElementById('stop').disabled") is True, "Stop still enabled")

    problems = browser.problems()
    check(not problems, "the page reported problems: " + "; ".join(problems))

    lp.stop()
    wait_for(lambda: browser.eval("document.getElementById('state').dataset.state") == "unreachable"
             and not browser.eval("document.getElementById('banner').hidden"),
             "the page to say the process is gone")
    print(f"screenshot: {shot}")


def _answers(port):
    try:
        return post(port, "/status", timeout=1).get("code") == 200
    except (OSError, ValueError):
        return False


def _listening(out):
    for line in out.splitlines():
        if line.startswith("listening "):
            return line.split()[1]
    return None


def main(test=run):
    """Runs `test(args, workdir, cleanup)` with the browser found, and reports as described
    above; other browser tests (foreign_page_test.py) come through here too."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    args = ap.parse_args()
    if not os.access(args.chromium, os.X_OK):
        if os.environ.get("CI") == "true":
            print("FAILED: chromium is missing, and CI must run this test (scripts/test.sh "
                  "installs it)")
            return 1
        print("SKIPPED: chromium is not installed (scripts/test.sh installs it)")
        return SKIP

    cleanup = []
    with tempfile.TemporaryDirectory(prefix="lp-browser-") as workdir:
        try:
            test(args, workdir, cleanup)
            print("1 passed, 0 failed")
            return 0
        except Failure as e:
            print(f"FAILED: {e}")
            for name in ("localproxy.err", "peer.out", "chromium.err"):
                path = os.path.join(workdir, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        tail = f.read()[-3000:].decode(errors="replace")
                    print(f"--- {name} (tail)\n{tail}")
            return 1
        finally:
            for stop in reversed(cleanup):
                try:
                    stop()
                except Exception as e:  # a failed clean-up must not hide the result
                    print(f"clean-up: {e}")


if __name__ == "__main__":
    sys.exit(main())
