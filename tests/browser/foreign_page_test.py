#!/usr/bin/env python3
"""A page on another loopback port cannot drive the real binary from a real browser.

The page is served here from a port of its own on 127.0.0.1, as a local development server or
any local web application would serve it. In headless Chromium it posts /start with a text/plain
body (no preflight needed) and sends /kill as a beacon; both must be refused: the process lives
on and /status says nothing runs. The control port's own page, opened under the name localhost,
still acts.

Exit codes and clean-up as in live_page_test.py, whose browser driver this test uses.
"""
import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_page_test import (Browser, Proc, _answers, check, free_port, main,  # noqa: E402
                            post, wait_for)

FOREIGN_PAGE = b"<!doctype html><title>a local web application</title><p>hello</p>"


class ForeignSite:
    """Any page, from its own port on 127.0.0.1."""

    def __init__(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def logged_status(out, path):
    """The status of the request log's first line for path; None before there is one."""
    for line in out.splitlines():
        if line.startswith("[HTTP]") and line.endswith(" " + json.dumps(path)):
            return int(line.split("|")[1])
    return None


def run(args, workdir, cleanup):
    lp_port = free_port()
    lp = Proc("localproxy", [args.bin, "-p", str(lp_port)], workdir)
    cleanup.append(lp.stop)
    wait_for(lambda: _answers(lp_port), "the control port")

    site = ForeignSite()
    cleanup.append(site.close)
    browser = Browser(args.chromium, workdir)
    cleanup.append(browser.close)
    browser.open(f"http://127.0.0.1:{site.port}/")

    # A start that would tunnel everything to a server of the page's choosing.
    start = json.dumps({
        "server_addr": "127.0.0.1", "server_port": free_port(), "method": "aes-256-gcm",
        "password": "the page's own", "local_addr": "127.0.0.1", "local_port": free_port(),
        "uid": 1001, "company_id": 7})
    sent = browser.eval(f"""fetch('http://127.0.0.1:{lp_port}/start',
        {{method: 'POST', mode: 'no-cors', body: {json.dumps(start)}}})
        .then(() => 'answered', e => 'failed: ' + e)""")
    check(sent == "answered", f"the page's /start: {sent}")
    status = wait_for(lambda: logged_status(lp.out(), "/start"), "the page's /start")
    check(post(lp_port, "/status")["data"]["running"] is False,
          "a page on another loopback port started the proxy")
    check(status == 403, f"the page's /start was answered {status}")

    queued = browser.eval(f"navigator.sendBeacon('http://127.0.0.1:{lp_port}/kill', '{{}}')")
    check(queued is True, "the browser did not queue the beacon")
    wait_for(lambda: lp.proc.poll() is not None or logged_status(lp.out(), "/kill"),
             "the page's /kill")
    check(lp.proc.poll() is None, "a page on another loopback port ended the process")
    check(logged_status(lp.out(), "/kill") == 403, "the page's /kill was not refused")
    check(post(lp_port, "/status")["data"]["running"] is False, "/status says running")

    # The control port's own page, under another of its names, still drives the proxy.
    browser.open(f"http://localhost:{lp_port}/")
    status = browser.eval("fetch('/status', {method: 'POST'}).then(r => r.status)")
    check(status == 200, f"the control port's own page got {status} for /status")


if __name__ == "__main__":
    sys.exit(main(run))
