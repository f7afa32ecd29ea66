#!/usr/bin/env python3
"""A flood of UDP sources against localproxy: one datagram from each of N new source ports.

    python3 bench/road/udp_flood.py BUILD_DIR [--n 20000] [--method aes-128-gcm]

Starts the far end (BUILD_DIR/localproxy_peer, its associations on 127.0.0.2) and
BUILD_DIR/localproxy, starts a run, then sends one SOCKS5 UDP request datagram (to 127.0.0.1:9,
where nothing answers: the worst case, associations that never hear back) from each of N sockets,
each bound to a new port of 127.0.0.1 and closed after its send. Meanwhile, and for 3 s after, it
samples every 100 ms the descriptors localproxy holds (/proc/PID/fd) and the time a POST /status
takes (an error or 2 s without an answer counts as a failure). Prints one line of figures. Every
process it starts is stopped by its PID.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body=b"", timeout=2.0):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--method", default="aes-128-gcm")
    a = ap.parse_args()

    procs = []
    try:
        peer = subprocess.Popen(
            [f"{a.build}/localproxy_peer", "--method", a.method, "--password", "bench",
             "--listen", "127.0.0.1:0", "--quiet", "1", "--udp-bind", "127.0.0.2"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(peer)
        line = peer.stdout.readline()
        peer_port = int(line.split()[1])
        ctrl, socks = free_port(), free_port()
        lp = subprocess.Popen([f"{a.build}/localproxy", "-p", str(ctrl)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(lp)
        for _ in range(100):
            try:
                post(ctrl, "/status")
                break
            except OSError:
                time.sleep(0.1)
        start = {"server_addr": "127.0.0.1", "server_port": peer_port, "method": a.method,
                 "password": "bench", "local_addr": "127.0.0.1", "local_port": socks, "uid": 1,
                 "company_id": 1}
        reply = post(ctrl, "/start", json.dumps(start).encode(), timeout=10)
        if b'"code":200' not in reply:
            sys.exit(f"start: {reply!r}")

        fds, waits, failures = [], [], [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    fds.append(len(os.listdir(f"/proc/{lp.pid}/fd")))
                except OSError:
                    pass
                t0 = time.monotonic()
                try:
                    post(ctrl, "/status")
                    waits.append((time.monotonic() - t0) * 1000)
                except OSError:
                    failures[0] += 1
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        # 00 00 00, IPv4 127.0.0.1 port 9, payload.
        datagram = b"\0\0\0\x01\x7f\0\0\x01\0\x09" + b"x" * 32
        t0 = time.monotonic()
        for _ in range(a.n):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                s.sendto(datagram, ("127.0.0.1", socks))
        sent_s = time.monotonic() - t0
        time.sleep(3)
        done.set()
        sampler.join()
        alive = lp.poll() is None
        print(f"sources={a.n} sent_in_s={sent_s:.2f} fds_max={max(fds)} fds_end={fds[-1]} "
              f"status_ok={len(waits)} status_failed={failures[0]} "
              f"status_ms_p50={statistics.median(waits) if waits else float('nan'):.1f} "
              f"status_ms_max={max(waits) if waits else float('nan'):.1f} "
              f"localproxy_alive={int(alive)}")
    finally:
        for p in procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()
