#!/usr/bin/env python3
"""End-to-end figures of the whole road on loopback, printed as one table.

  probe --SOCKS5--> localproxy --tunnel--> localproxy_peer --> origin
  probe --SOCKS5--> danted --> origin;  probe --SOCKS5--> ssh -D --ssh--> sshd --> origin

Per path: bulk download and upload (--gib GiB each, one connection) with the CPU seconds per GiB
of the relay's near and far processes; short-connection rate at --rate-c concurrent and one at a
time, with latency percentiles; resident memory of the relay with --idle relayed connections
held open; UDP round trips through SOCKS5 with a window of datagrams in flight. Paths run side by
side, interleaved within each round: one localproxy+peer pair per tunnel method and the
reference paths: "direct" (probe straight to the origin: the loopback ceiling), "dante" (a plain
SOCKS5 relay, danted), "ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20" (`ssh -D` to a throwaway
sshd on loopback with that cipher). Each round also measures the ceilings: `openssl speed -evp`
on one core per cipher, and cipher_bench's datagram round trip (the relay's cipher work per UDP
round trip). The table puts localproxy's figures beside the references, with the ratios and the
targets they are held to.

The WAN runs put a delay forwarder of our own (road_delay: a fixed one-way delay each way, and
the first bytes of a new connection held one more round trip for TCP's handshake) where the
wide-area link is: localproxy -> delay -> peer, ssh -> delay -> sshd, and dante -> delay -> origin
or probe -> delay -> origin. Then new connections one after another, timed to the CONNECT reply,
the first response byte and the end of the response (in ms and in round trips); after idle
spells, cold ones; and over a longer idle spell the connections the far end saw opened. The
system-call count attaches strace to the client-side process over connections made one at a
time on loopback.

Everything listens on 127.0.0.1 only. Every process started here is recorded by PID and stopped
by PID; every wait and every probe run is bounded in count and time.

Run it as `bash bench/road/run.sh [options]` (the wrapper beside this file); Python 3's standard
library only.
"""

import argparse
import csv
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from collections import defaultdict
from datetime import datetime, timezone
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
COMMAND = "bash bench/road/run.sh"
PASSWORD = "road bench password"
REFERENCES = ("direct", "dante", "ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20")
SSH_CIPHER_OF = {
    "ssh-aes128gcm": "aes128-gcm@openssh.com",
    "ssh-aes256gcm": "aes256-gcm@openssh.com",
    "ssh-chacha20": "chacha20-poly1305@openssh.com",
}
OPENSSL_OF = {
    "aes-128-gcm": "aes-128-gcm",
    "aes-256-gcm": "aes-256-gcm",
    "chacha20-ietf-poly1305": "chacha20-poly1305",
}
CIPHER_BENCH_OF = {
    "aes-128-gcm": "AES_128_GCM",
    "aes-256-gcm": "AES_256_GCM",
    "chacha20-ietf-poly1305": "CHACHA20_POLY1305",
}
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1073741824


# ---------------------------------------------------------------- small helpers
def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def die(message):
    log(f"ERROR: {message}")
    raise SystemExit(1)


def shell_quote(arg):
    """The argument as bash's `printf %q` writes it, so the recorded command reads as before."""
    if arg == "":
        return "''"
    if any(not c.isprintable() for c in arg):
        escapes = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
                   "\r": "\\r", "\x1b": "\\E", "'": "\\'", "\\": "\\\\"}
        body = "".join(escapes.get(c, c if c.isprintable() else f"\\{ord(c):03o}") for c in arg)
        return f"$'{body}'"
    out = []
    for i, c in enumerate(arg):
        if (c in " \t!\"$&'()*,;<>?[\\]^`{|}" or (c == "#" and i == 0)
                or (c == "~" and (i == 0 or arg[i - 1] in ":="))):
            out.append("\\")
        out.append(c)
    return "".join(out)


def field(key, text):
    """KEY=value out of a probe's or a forwarder's line: the last one per line, one a line."""
    pattern = re.compile(rf"(?=\b{re.escape(key)}=([^ ]*))")
    found = []
    for line in text.splitlines():
        values = [m.group(1) for m in pattern.finditer(line)]
        if values:
            found.append(values[-1])
    return "\n".join(found)


def number(text):
    """A field as a number, read as awk reads one: its leading number, else 0."""
    m = re.match(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text or "")
    return float(m.group(0)) if m else 0.0


def whole(text):
    """A count the way the checks take it: a whole number, else None."""
    return int(text) if re.fullmatch(r"-?[0-9]+", text or "") else None


def read_text(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return ""


def tail(path, n):
    return "\n".join(read_text(path).splitlines()[-n:])


def lines_starting(path, prefix):
    """Every line of the file that starts with PREFIX, as `grep '^PREFIX'` gives them."""
    return "\n".join(l for l in read_text(path).splitlines() if l.startswith(prefix))


def nproc():
    return len(os.sched_getaffinity(0))


def http_body(method, hostport, path, timeout, body=None):
    """The body of an HTTP answer on loopback, or "" when there is none in time."""
    host, port = hostport.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        conn.request(method, path, body=body)
        return conn.getresponse().read().decode(errors="replace")
    except (OSError, http.client.HTTPException):
        return ""
    finally:
        conn.close()


# ---------------------------------------------------------------- accounting from /proc
def proc_stat_fields(pid):
    """/proc/PID/stat from the state on (field 3), or None when the process is gone."""
    text = read_text(f"/proc/{pid}/stat")
    return text[text.rfind(") ") + 2:].split() if text else None


def tree_pids(*roots):
    """The PIDs of the given roots and all their descendants."""
    keep = {r for r in roots if r and r > 0}
    if not keep:
        return []
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = proc_stat_fields(entry)
            if fields:
                parent[int(entry)] = int(fields[1])
    changed = True
    while changed:
        changed = False
        for pid, ppid in parent.items():
            if pid not in keep and ppid in keep:
                keep.add(pid)
                changed = True
    return [p for p in keep if p in parent]


def ticks(*roots):
    """utime+stime+cutime+cstime over the process trees of the roots: a child that exits during
    a measurement is still counted through its parent."""
    total = 0
    for pid in tree_pids(*roots):
        fields = proc_stat_fields(pid)
        if fields:
            total += sum(int(x) for x in fields[11:15])
    return total


def status_kib(pid, key):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def rss_kib(*roots):
    """VmRSS summed over the process trees of the roots."""
    return sum(status_kib(pid, "VmRSS") for pid in tree_pids(*roots))


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")


def machine_ticks():
    """Busy ticks of the whole machine: user, nice, system, irq, softirq."""
    for line in read_text("/proc/stat").splitlines():
        if line.startswith("cpu "):
            f = line.split()
            return int(f[1]) + int(f[2]) + int(f[3]) + int(f[6]) + int(f[7])
    return 0


def udp_drops(pid):
    """Datagrams dropped at the receive queues of every UDP socket a process holds."""
    if not pid:
        return 0
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return 0
    drops = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        for line in read_text(table).splitlines()[1:]:
            f = line.split()
            if len(f) >= 13 and f[9] in inodes:
                drops += int(f[-1])
    return drops


def cpu_ns(pid):
    """On-CPU nanoseconds of every thread of one process (the scheduler's count: finer than
    ticks)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for task in tasks:
        text = read_text(f"/proc/{pid}/task/{task}/schedstat").split()
        total += int(text[0]) if text else 0
    return total


def kernel_ticks(pid):
    """Clock ticks one process spent in the kernel on its own behalf (system time, all threads)."""
    fields = proc_stat_fields(pid)
    return int(fields[12]) if fields else 0


# ---------------------------------------------------------------- processes, by PID only
def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def ignore_interrupts():
    # As a shell's background job: the terminal's Ctrl-C reaches this driver, which stops them.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


class Proc:
    """A process started in the background with its output in SCRATCH/NAME.out and NAME.err."""

    def __init__(self, scratch, name, argv):
        self.name = name
        self.out = scratch / f"{name}.out"
        self.err = scratch / f"{name}.err"
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          preexec_fn=ignore_interrupts)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def stop(self):
        """TERM, up to 5 s to go, then KILL."""
        if not self.running():
            return
        self.popen.terminate()
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass

    def stop_tree(self):
        """Stops the process and, after it, whatever of its descendants is left."""
        rest = [p for p in tree_pids(self.pid) if p != self.pid]
        self.stop()
        left = [p for p in rest if alive(p)]
        for p in left:
            signal_pid(p, signal.SIGTERM)
        if left:
            time.sleep(0.2)
            for p in left:
                if alive(p):
                    signal_pid(p, signal.SIGKILL)

    def wait_line(self, regex, path=None):
        """Waits (at most 10 s) for a line of the output to match; its second word, or None."""
        pattern = re.compile(regex)
        for _ in range(100):
            for line in read_text(path or self.out).splitlines():
                if pattern.search(line):
                    words = line.split()
                    return words[1] if len(words) > 1 else ""
            if not self.running():
                return None
            time.sleep(0.1)
        return None

    def wait_port(self, port):
        """Waits (at most 10 s) until 127.0.0.1:PORT accepts while the process lives."""
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", int(port)), timeout=1).close()
                return True
            except OSError:
                pass
            if not self.running():
                return False
            time.sleep(0.1)
        return False


class Processes:
    """Everything started here, stopped in reverse order at the end."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.started = []

    def start(self, name, argv):
        proc = Proc(self.scratch, name, [str(a) for a in argv])
        self.started.append(proc)
        return proc

    def stop(self, proc, tree=True):
        if proc is None:
            return
        if tree:
            proc.stop_tree()
        else:
            proc.stop()
        if proc in self.started:
            self.started.remove(proc)

    def stop_all(self):
        while self.started:
            self.started.pop().stop_tree()


# ---------------------------------------------------------------- options
# (option, metavar, default, help) in the order --help lists them; a flag has no metavar. The
# values stay text until check_options reads them, as its checks name the option whatever is wrong.
OPTIONS = (
    ("methods", "LIST", "aes-128-gcm,aes-256-gcm,chacha20-ietf-poly1305,dummy",
     "tunnel methods (default aes-128-gcm,aes-256-gcm,chacha20-ietf-poly1305,dummy)"),
    ("refs", "LIST", "direct,dante,ssh-aes128gcm,ssh-chacha20",
     "reference paths in the same rounds (default direct,dante,ssh-aes128gcm,ssh-chacha20; "
     "empty for none); missing packages are installed (scripts/bench-deps.sh, as root)"),
    ("gib", "N", "1", "bulk size per direction in GiB (default 1)"),
    ("runs", "N", "1", "rounds (default 1, at most 9); with more, cells read median [min-max]"),
    ("rate-n", "N", "5000", "connections of the loaded rate level (default 5000)"),
    ("rate-c", "N", "50", "its concurrency (default 50)"),
    ("serial-n", "N", "200", "connections of the one-at-a-time level (default 200; 0 skips it)"),
    ("idle", "N", "1000", "idle relayed connections for the memory figure (default 1000)"),
    ("udp-seconds", "S", "3",
     "per UDP run (default 3; two runs per path: 100 and 1400-byte payloads)"),
    ("udp-window", "N", "64", "datagrams in flight (default 64)"),
    ("udp-burst", "N", "10000",
     "new source ports of the unpaced burst, one datagram each (default 10000)"),
    ("udp-idle", "N", "5000",
     "associations made at 4,000 a second for the memory figure (default 5000)"),
    ("ceiling-seconds", "S", "3", "openssl speed per cipher (default 3)"),
    ("wan-delay-ms", "MS", "20",
     "one-way delay of the WAN runs (default 20, so a 40 ms round trip)"),
    ("wan-n", "N", "50", "new connections of the warm WAN run (default 50)"),
    ("wan-gap-ms", "MS", "200", "pause between them (default 200)"),
    ("wan-pages", "N", "10", "rounds of the WAN page run, 1 s apart (default 10; 0 skips it)"),
    ("wan-page", "K", "6",
     "new connections opened at once per round, as a browser opens a page's (default 6)"),
    ("wan-cold-idle-s", "S", "12",
     "idle spell before each of the 3 cold connections (default 12)"),
    ("wan-idle-s", "S", "60",
     "idle spell, after the cold ones, over which the far end's accepted connections are "
     "counted (default 60)"),
    ("syscall-n", "N", "2000", "connections of the system-call count (default 2000)"),
    ("spare", "N", "",
     'ask localproxy for N ready connections to the server ("spare_conns" in POST /start, '
     "0-16; default: the key left out, the binary's default applies)"),
    ("only", "LIST", "bulk,rate,idle,udp,udpmany,ceiling,syscalls,wan",
     "measurements to run: bulk,rate,idle,udp,udpmany,ceiling,syscalls,wan (default all)"),
    ("check", None, False,
     "compare every bulk byte with the pattern (the probe then costs more CPU); without it a "
     "64 MiB compared transfer each way opens each path"),
    ("quiet-wait", "S", "5",
     "before each bulk transfer wait up to S seconds (default 5) for the machine to fall "
     'below 0.5 busy cores; "other load" records what ran beside it anyway'),
    ("record", "FILE", "",
     "also write the result block (date, machine, load, command, table) to FILE, replacing "
     'only what stands between its "road:begin" and "road:end" markers (appended at the end '
     "when the file has none)"),
    ("block", "NAME", "road",
     'the markers\' name instead of "road", for a block of its own (a run of some '
     "measurements only, such as --only udp,udpmany,ceiling --block road-udp)"),
    ("build-dir", "DIR", str(ROOT / "build-bench"),
     "build directory (default build-bench); --no-build uses what is there"),
    ("no-build", None, False, "use the build directory as it is"),
    ("keep", None, False, "keep the scratch directory (logs, raw CSV) even when all went well"),
)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        die(f"{message} (see --help)")


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """The description as written; option texts wrapped at spaces only, so "ssh-chacha20" and
    "scripts/bench-deps.sh" stay whole."""

    def __init__(self, prog):
        super().__init__(prog, max_help_position=24, width=100)

    def _split_lines(self, text, width):
        return textwrap.wrap(text, width, break_on_hyphens=False)


def parse_options(argv):
    parser = Parser(prog=COMMAND, usage=f"{COMMAND} [options]", description=__doc__,
                    allow_abbrev=False, formatter_class=HelpFormatter)
    for name, metavar, default, text in OPTIONS:
        if metavar:
            parser.add_argument(f"--{name}", metavar=metavar, default=default, help=text)
        else:
            parser.add_argument(f"--{name}", action="store_true", help=text)
    o, unknown = parser.parse_known_args(argv)
    if unknown:
        die(f"unknown option {unknown[0]} (see --help)")
    check_options(o)
    return o


def check_options(o):
    """The same checks, in the same order and with the same words, as the bench always made."""
    o.gib = whole(o.gib) if re.fullmatch(r"[0-9]+", o.gib) else None
    if o.gib is None or not 1 <= o.gib <= 16:
        die("--gib must be 1..16")
    o.runs = whole(o.runs) if re.fullmatch(r"[0-9]+", o.runs) else None
    if o.runs is None or not 1 <= o.runs <= 9:
        die("--runs must be 1..9")

    def within(names, low, high):
        for name in names:
            value = whole(getattr(o, name))
            if value is None or (low is not None and value < low) or value > high:
                return False
            setattr(o, name, value)
        return True

    checks = (
        (("rate_n",), 1, 100000, "bad --rate-n/--rate-c"),
        (("rate_c",), 1, 1000, "bad --rate-n/--rate-c"),
        (("serial_n",), 0, 10000, "bad --serial-n"),
        (("idle",), 1, 20000, "bad --idle"),
        (("quiet_wait",), 0, 120, "bad --quiet-wait"),
        (("udp_seconds",), 1, 60, "bad --udp-*"),
        (("udp_window",), 1, 4096, "bad --udp-*"),
        (("udp_burst", "udp_idle"), 1, 15000, "bad --udp-burst/--udp-idle"),
        (("ceiling_seconds",), 1, 10, "bad --ceiling-seconds"),
    )
    for names, low, high, message in checks:
        if not within(names, low, high):
            die(message)
    wan = ("wan_delay_ms", "wan_n", "wan_gap_ms", "wan_cold_idle_s", "wan_idle_s", "wan_pages",
           "wan_page", "syscall_n")
    for name in wan:
        if not re.fullmatch(r"[0-9]+", getattr(o, name)):
            die(f"--{name.replace('_', '-')} must be a whole number")
        setattr(o, name, int(getattr(o, name)))
    if not 1 <= o.wan_delay_ms <= 1000:
        die("--wan-delay-ms must be 1..1000")
    if not (1 <= o.wan_n <= 1000 and o.wan_gap_ms <= 10000):
        die("bad --wan-n/--wan-gap-ms")
    if not (o.wan_cold_idle_s <= 600 and o.wan_idle_s <= 3600):
        die("bad --wan-cold-idle-s/--wan-idle-s")
    if not (o.wan_pages <= 100 and 1 <= o.wan_page <= 64):
        die("bad --wan-pages/--wan-page")
    if not 1 <= o.syscall_n <= 20000:
        die("bad --syscall-n")
    if o.spare and not (re.fullmatch(r"[0-9]+", o.spare) and int(o.spare) <= 16):
        die("--spare must be 0..16")
    o.spare = int(o.spare) if o.spare else None
    if o.record:
        o.record = os.path.join(os.getcwd(), o.record)
    o.only = o.only.split(",")

    # The paths: the references first, then one localproxy+peer pair per method.
    o.paths = []
    for p in o.refs.split(","):
        if p and p not in REFERENCES:
            die(f"unknown reference path '{p}' (known: {', '.join(REFERENCES)})")
        if p:
            o.paths.append(p)
    o.methods = [m for m in o.methods.split(",") if m]
    o.paths += o.methods
    if not o.paths:
        die("nothing to measure")


# ---------------------------------------------------------------- build and limits
def run_or_exit(argv, **kwargs):
    """A set-up step; the run stops with its exit code when it fails."""
    code = subprocess.run(argv, **kwargs).returncode
    if code:
        raise SystemExit(code)


def build(o):
    need_refs = any(p == "dante" or p.startswith("ssh-") for p in o.paths)
    if not o.no_build:
        run_or_exit(["bash", "scripts/deps.sh"])
        if need_refs or "syscalls" in o.only:
            run_or_exit(["bash", "scripts/bench-deps.sh"])
        log(f"building Release into {o.build_dir}")
        run_or_exit(["cmake", "-S", ".", "-B", o.build_dir, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DLOCALPROXY_BUILD_TESTS=OFF",
                     "-DLOCALPROXY_BUILD_BENCH=ON"], stdout=subprocess.DEVNULL)
        targets = ["localproxy", "localproxy_peer", "road_probe", "road_origin", "road_delay",
                   "cipher_bench"]
        done = subprocess.run(["cmake", "--build", o.build_dir, "-j", str(nproc()), "--target",
                               *targets], stdout=subprocess.DEVNULL)
        if done.returncode:
            die(f"build failed (cmake --build {o.build_dir} for the details)")
    o.bin = Path(o.build_dir)
    for b in ("localproxy", "localproxy_peer", "road_probe", "road_origin", "road_delay"):
        if not os.access(o.bin / b, os.X_OK):
            die(f"{o.bin / b} missing (run without --no-build)")
    if "syscalls" in o.only and not shutil.which("strace"):
        die("strace missing (bash scripts/bench-deps.sh)")


def raise_file_limit(o):
    """Idle connections need two descriptors each in localproxy and in the peer (root may raise
    the hard limit where it holds CAP_SYS_RESOURCE; everything started here inherits it). Where
    the hard limit cannot be raised, the idle run holds as many as it allows and the table says
    so."""
    o.idle_asked = o.idle
    need = 2 * o.idle + 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, need))
        except (ValueError, OSError):
            pass
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft != resource.RLIM_INFINITY and soft < need:
        o.idle = (soft - 200) // 2
        if o.idle < 1:
            die(f"open-file limit {soft} too low")
        log(f"the open-file limit {soft} cannot be raised here: idle runs hold {o.idle}, "
            f"not {o.idle_asked}")


# ---------------------------------------------------------------- paths
class Road:
    """One opened path: the SOCKS endpoint (empty for direct), the relay's process on the
    client's side (localproxy, ssh, danted; its whole process tree counts), the far end (the
    peer, sshd; none for dante), and on a WAN run the delay forwarder where the wide-area link
    is. `target` is the address CONNECT asks for: the delay's when it stands in front of the
    origin."""

    def __init__(self, bench, name, wan=False, ssh_style="plain"):
        self.bench = bench
        self.name = name
        self.wan = wan
        self.ssh_style = ssh_style
        self.endpoint = ""
        self.near = None
        self.far = None
        self.delay = None
        self.delay_port = None
        self.target = bench.target
        self.ssh_cipher = None
        self.ssh_ports = None
        self.ssh_dial = None

    @property
    def is_method(self):
        return self.near is not None and self.name not in REFERENCES

    def args(self):
        return ["--socks", self.endpoint] if self.endpoint else ["--direct", "1"]

    def open(self):
        b = self.bench
        if self.wan and self.name in ("direct", "dante"):
            self.start_delay(b.origin_port)
            self.target = f"127.0.0.1:{self.delay_port}"
        if self.name == "direct":
            return
        if self.name == "dante":
            self.open_dante()
        elif self.name in SSH_CIPHER_OF:
            self.open_ssh(SSH_CIPHER_OF[self.name])
        else:
            self.open_localproxy()
        # The first connections through the road, not measured.
        ok, _ = b.probe(["rate", "--socks", self.endpoint, "--target", self.target, "--n", "5",
                         "--c", "1", "--deadline", "60"])
        if not ok:
            die(f"first connections through {self.name} failed")

    def close(self):
        for proc in (self.near, self.far, self.delay):
            self.bench.procs.stop(proc)
        self.near = self.far = self.delay = None

    def start_delay(self, upstream_port):
        """The path's delay forwarder, on a port of its own, in front of the upstream port."""
        o = self.bench.o
        self.delay = self.bench.procs.start(
            f"delay-{self.name}",
            [o.bin / "road_delay", "--listen", "127.0.0.1:0", "--upstream",
             f"127.0.0.1:{upstream_port}", "--delay-ms", o.wan_delay_ms, "--max-seconds", 3600])
        self.delay_port = self.delay.wait_line(r"^listening ")
        if self.delay_port is None:
            why = read_text(self.delay.err).rstrip("\n")
            die(f"delay forwarder for {self.name} did not start ({why})")

    def delay_totals(self):
        """The delay forwarder's totals so far: (accepted, silent)."""
        lines = lines_starting(self.delay.err, "conn ").splitlines() if self.delay else []
        line = lines[-1] if lines else ""
        return int(number(field("accepted", line))), int(number(field("silent", line)))

    def open_localproxy(self):
        b, o, method = self.bench, self.bench.o, self.name
        # The peer's association sockets on an address of their own: see measure_udpmany.
        self.far = b.procs.start(
            f"peer-{method}",
            [o.bin / "localproxy_peer", "--method", method, "--password", PASSWORD, "--listen",
             "127.0.0.1:0", "--quiet", "1", "--udp-bind", "127.0.0.2"])
        peer_port = self.far.wait_line(r"^listening ")
        if peer_port is None:
            why = read_text(self.far.err).rstrip("\n")
            die(f"peer for {method} did not start ({why})")
        if self.wan:
            self.start_delay(peer_port)
            peer_port = self.delay_port
        ctrl, socks = (b.freeports(2) + ["", ""])[:2]
        self.near = b.procs.start(f"localproxy-{method}", [o.bin / "localproxy", "-p", ctrl])
        for i in range(1, 101):
            if '"code":200' in http_body("POST", f"127.0.0.1:{ctrl}", "/status", 2, body=""):
                break
            if not self.near.running():
                die(f"localproxy exited ({tail(self.near.err, 3)})")
            if i == 100:
                die(f"localproxy control port {ctrl} did not answer")
            time.sleep(0.1)
        start = {"server_addr": "127.0.0.1", "server_port": int(peer_port), "method": method,
                 "password": PASSWORD, "local_addr": "127.0.0.1", "local_port": int(socks),
                 "uid": 1001, "company_id": 7, "bw_limit": 0}
        if o.spare is not None:
            start["spare_conns"] = o.spare
        reply = http_body("POST", f"127.0.0.1:{ctrl}", "/start", 10, body=json.dumps(start))
        if '"code":200' not in reply:
            die(f"POST /start for {method}: {reply}")
        self.endpoint = f"127.0.0.1:{socks}"

    def open_dante(self):
        """A plain SOCKS5 relay with its own configuration; no authentication, CONNECT to
        loopback only."""
        b = self.bench
        if not shutil.which("danted"):
            die("danted missing (bash scripts/bench-deps.sh)")
        d = b.scratch / "dante"
        d.mkdir(exist_ok=True)
        port = b.freeports(1)[0]
        (d / "danted.conf").write_text(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }}
""")
        self.near = b.procs.start("dante", ["danted", "-f", d / "danted.conf", "-p",
                                            d / "danted.pid"])
        if not self.near.wait_port(port):
            die(f"danted did not open its port ({tail(self.near.err, 3)})")
        self.endpoint = f"127.0.0.1:{port}"

    def open_ssh(self, cipher):
        """`ssh -D` to a throwaway sshd on loopback: keys, configuration and known_hosts under
        the scratch directory; the machine's ssh configuration is not read."""
        b = self.bench
        if not (os.access("/usr/sbin/sshd", os.X_OK) and shutil.which("ssh")):
            die("sshd or ssh missing (bash scripts/bench-deps.sh)")
        d = b.scratch / "ssh"
        d.mkdir(exist_ok=True)
        d.chmod(0o700)
        for key, comment in (("host", "bench-host"), ("user", "bench-user")):
            if not (d / key).is_file():
                run_or_exit(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                             d / key])
        shutil.copyfile(d / "user.pub", d / "authorized_keys")
        self.ssh_ports = b.freeports(2)
        self.ssh_cipher = cipher
        sshd_port = self.ssh_ports[0]
        host_key = " ".join(read_text(d / "host.pub").split(" ")[:2]).rstrip("\n")
        (d / "known_hosts").write_text(f"[127.0.0.1]:{sshd_port} {host_key}\n")
        (d / "sshd_config").write_text(f"""ListenAddress 127.0.0.1:{sshd_port}
HostKey {d}/host
PidFile none
AuthorizedKeysFile {d}/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
UseDNS no
Compression no
Ciphers {cipher}
LogLevel ERROR
MaxStartups 100:30:200
""")
        # sshd run as root insists on its privilege-separation directory.
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", exist_ok=True)
            os.chmod("/run/sshd", 0o755)
            b.made_privsep = True
        self.far = b.procs.start(f"sshd-{cipher}", ["/usr/sbin/sshd", "-D", "-e", "-f",
                                                     d / "sshd_config"])
        if not self.far.wait_port(sshd_port):
            die(f"sshd did not open its port ({tail(self.far.err, 3)})")
        self.ssh_dial = sshd_port
        if self.wan:
            self.start_delay(sshd_port)
            self.ssh_dial = self.delay_port
            with open(d / "known_hosts", "a") as known:
                known.write(f"[127.0.0.1]:{self.ssh_dial} {host_key}\n")
        self.ssh_client(self.ssh_style)

    def ssh_client(self, style):
        """(Re)starts the ssh client. plain is `ssh -N -D`, the usual way to run it, for bulk and
        idle runs. tty is `ssh -tt -D ... sleep`, an interactive-style session, for the
        connection rate: only then does OpenSSH set TCP_NODELAY on its connection, and without
        it every request/response step of a lightly loaded connection waits ~44 ms (Nagle
        against delayed ACK)."""
        b, d = self.bench, self.bench.scratch / "ssh"
        socks = self.ssh_ports[1]
        b.procs.stop(self.near)
        session, remote = (["-tt"], ["sleep", "86400"]) if style == "tty" else (["-N"], [])
        self.near = b.procs.start(
            f"ssh-{self.ssh_cipher}-{style}",
            ["ssh", "-F", "/dev/null", *session, "-D", f"127.0.0.1:{socks}", "-p", self.ssh_dial,
             "-i", d / "user", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
             "-o", f"UserKnownHostsFile={d}/known_hosts", "-o", "GlobalKnownHostsFile=/dev/null",
             "-o", "StrictHostKeyChecking=yes", "-o", "Compression=no",
             "-o", "ExitOnForwardFailure=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none",
             "-o", "ServerAliveInterval=0", "-o", "LogLevel=ERROR", "-c", self.ssh_cipher,
             "root@127.0.0.1", *remote])
        if not self.near.wait_port(socks):
            die(f"ssh -D did not open its port ({tail(self.near.err, 3)})")
        self.endpoint = f"127.0.0.1:{socks}"


# ---------------------------------------------------------------- the bench
class Bench:
    """One run: the scratch directory and its figures.csv (a line per figure: round, path, key,
    value), the processes started, the shared origin and the path open at the moment."""

    def __init__(self, o, scratch):
        self.o = o
        self.scratch = scratch
        self.csv = scratch / "figures.csv"
        self.csv.write_text("round,path,key,value\n")
        self.procs = Processes(scratch)
        self.made_privsep = False
        self.round = 0
        self.road = None
        self.origin = None
        self.origin_port = None
        self.target = None

    # --- plumbing
    def probe(self, args, timeout=None):
        """Runs road_probe; (exited 0, its output without the final newline). Its own
        --deadline bounds it; the timeout here only guards against a probe that hangs past it."""
        argv = [str(self.o.bin / "road_probe"), *[str(a) for a in args]]
        if timeout is None:
            deadline = args[args.index("--deadline") + 1] if "--deadline" in args else 60
            timeout = int(deadline) + 60
        try:
            done = subprocess.run(argv, stdout=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            log(f"  WARNING: road_probe {args[0]} ran past {timeout} s and was stopped")
            return False, (e.stdout or b"").decode(errors="replace").rstrip("\n")
        return done.returncode == 0, done.stdout.decode(errors="replace").rstrip("\n")

    def freeports(self, n):
        ok, out = self.probe(["freeport", "--n", n], timeout=10)
        return out.split("\n")[0].split(" ") if out else []

    def put(self, key, value, path=None):
        """One figure of this round and path; an empty one is left out."""
        if value is None or value == "":
            return
        with open(self.csv, "a") as f:
            f.write(f"{self.round},{path or self.road.name},{key},{value}\n")

    def want(self, measurement):
        return measurement in self.o.only

    def start_origin(self):
        """The origin, shared by all paths."""
        self.origin = self.procs.start("origin", [self.o.bin / "road_origin", "--listen",
                                                  "127.0.0.1:0", "--max-seconds", 3600])
        self.origin_port = self.origin.wait_line(r"^listening ")
        if self.origin_port is None:
            die("origin did not start")
        self.target = f"127.0.0.1:{self.origin_port}"

    def open_path(self, name, wan=False, ssh_style="plain"):
        self.road = Road(self, name, wan, ssh_style)
        self.road.open()

    def close_path(self):
        self.road.close()

    def wait_quiet(self):
        """Waits (bounded) until the machine is below 0.5 busy cores; our idle processes use
        ~0."""
        waited = 0
        while True:
            a = machine_ticks()
            time.sleep(0.5)
            busy = float(f"{(machine_ticks() - a) / CLK_TCK / 0.5:.2f}")
            if busy < 0.5 or waited >= self.o.quiet_wait * 2:
                return
            waited += 1

    def cpu(self):
        """Ticks of the near tree and of the far tree."""
        r = self.road
        return ticks(r.near.pid if r.near else 0), ticks(r.far.pid if r.far else 0)

    # --- measurements
    def measure_check(self):
        r = self.road
        for direction in ("down", "up"):
            ok, out = self.probe(["bulk", *r.args(), "--target", self.target, "--dir", direction,
                                  "--bytes", 67108864, "--check", 1, "--deadline", 60])
            if not ok:
                die(f"compared transfer ({direction}) through {r.name} failed: {out}")
        log(f"  {r.name}: 64 MiB each way arrived intact")

    def measure_bulk(self):
        r, o = self.road, self.o
        for direction in ("down", "up"):
            self.wait_quiet()
            (n0, f0), o0, m0 = self.cpu(), ticks(self.origin.pid), machine_ticks()
            ok, out = self.probe(["bulk", *r.args(), "--target", self.target, "--dir", direction,
                                  "--bytes", o.gib * GIB, "--check", int(o.check),
                                  "--deadline", 300])
            (n1, f1), o1, m1 = self.cpu(), ticks(self.origin.pid), machine_ticks()
            if not ok:
                die(f"bulk {direction} through {r.name} failed: {out}")
            moved, secs = number(field("bytes", out)), number(field("secs", out))
            probe_cpu = number(field("probe_cpu_s", out))

            def per_gib(t):
                return f"{t / CLK_TCK / (moved / GIB):.2f}" if moved else ""

            self.put(f"{direction}_mbs", field("mb_per_s", out))
            if r.near:
                self.put(f"{direction}_near_cpu", per_gib(n1 - n0))
                if r.far:
                    self.put(f"{direction}_far_cpu", per_gib(f1 - f0))
                self.put(f"{direction}_both_cpu", per_gib(n1 - n0 + f1 - f0))
            # CPU used by anything but the road itself during the transfer, in cores.
            if secs:
                road = n1 - n0 + f1 - f0 + o1 - o0
                other = ((m1 - m0 - road) / CLK_TCK - probe_cpu) / secs
                self.put(f"{direction}_other", f"{max(other, 0):.2f}")
            log(f"  {r.name} bulk {direction}: {out}")

    def measure_rate(self):
        r, o = self.road, self.o
        n0, f0 = self.cpu()
        ok, out = self.probe(["rate", *r.args(), "--target", self.target, "--n", o.rate_n,
                              "--c", o.rate_c, "--deadline", 120])
        if not ok:
            log(f"  WARNING: not every connection through {r.name} completed: {out}")
        n1, f1 = self.cpu()
        done = whole(field("ok", out)) or 0
        self.put("rate_cps", field("conn_per_s", out))
        self.put("rate_p50", field("p50_ms", out))
        self.put("rate_p99", field("p99_ms", out))
        self.put("rate_failed", field("failed", out))
        if r.endpoint:
            self.put("rate_tunnel_p50", field("tunnel_p50_ms", out))
        if r.near and done > 0:
            self.put("rate_near_us", f"{(n1 - n0) / CLK_TCK * 1e6 / done:.0f}")
        if r.far and done > 0:
            self.put("rate_far_us", f"{(f1 - f0) / CLK_TCK * 1e6 / done:.0f}")
        log(f"  {r.name} rate: {out}")
        if o.serial_n > 0:
            ok, out = self.probe(["rate", *r.args(), "--target", self.target, "--n", o.serial_n,
                                  "--c", 1, "--deadline", 120])
            if not ok:
                log(f"  WARNING: not every serial connection through {r.name} completed: {out}")
            self.put("serial_p50", field("p50_ms", out))
            self.put("serial_p99", field("p99_ms", out))
            log(f"  {r.name} serial: {out}")

    def measure_idle(self):
        """RSS of the relaying processes (near and far trees) before, while --idle relayed
        connections are held open, and after they close; localproxy's alone besides."""
        r, o = self.road, self.o
        if not r.near:
            return
        near, far = r.near.pid, (r.far.pid if r.far else 0)
        time.sleep(1)
        base, base_n = rss_kib(near, far), rss_kib(near)
        hold = self.procs.start(f"hold-{r.name}", [
            o.bin / "road_probe", "hold", "--socks", r.endpoint, "--target", self.target,
            "--n", o.idle, "--c", 50, "--hold", 300, "--deadline", 400])
        for _ in range(1800):
            if lines_starting(hold.out, "ready") or not hold.running():
                break
            time.sleep(0.1)
        established = field("established", lines_starting(hold.out, "ready"))
        time.sleep(2)  # let the far end of every connection settle
        stats = http_body("GET", self.target, "/stats", 5).rstrip("\n")
        held, held_n = rss_kib(near, far), rss_kib(near)
        self.procs.stop(hold, tree=False)
        out = lines_starting(hold.out, "hold")
        time.sleep(2)
        after, after_n = rss_kib(near, far), rss_kib(near)
        if established != str(o.idle) or field("dropped", out) != "0":
            log(f"  WARNING: idle run through {r.name}: {out or 'no result'} (origin: {stats})")
        if field("idle", stats) != str(o.idle):
            log(f"  WARNING: the origin held {field('idle', stats)} of {o.idle} idle connections")
        count = max(int(number(established)), 1)

        def kib(a, b):
            return f"{(b - a) / count:.1f}"

        self.put("idle_base_mib", f"{base_n / 1024:.1f}")
        self.put("idle_kib_conn", kib(base_n, held_n))
        self.put("idle_left_kib_conn", kib(base_n, after_n))
        if r.far:
            self.put("idle_both_kib_conn", kib(base, held))
        log(f"  {r.name} idle: rss (near+far) base {base} KiB, held {held} KiB, after close "
            f"{after} KiB; near alone {base_n} / {held_n} / {after_n} KiB; {out}")

    def measure_udp(self):
        """Round trips of 100- and 1400-byte datagrams to the origin's echo; localproxy's CPU per
        round trip."""
        r, o = self.road, self.o
        if r.name != "direct" and not r.is_method:
            return
        for size in (100, 1400):
            n0, f0 = self.cpu()
            ok, out = self.probe(["udp", *r.args(), "--target", self.target, "--size", size,
                                  "--window", o.udp_window, "--count", 2000000,
                                  "--seconds", o.udp_seconds], timeout=o.udp_seconds + 60)
            if not ok:
                log(f"  WARNING: UDP through {r.name}: {out}")
            n1, f1 = self.cpu()
            back = whole(field("back", out)) or 0
            self.put(f"udp{size}_rate", field("dgrams_per_s", out))
            self.put(f"udp{size}_loss", field("loss_pct", out))
            self.put(f"udp{size}_p50", field("rtt_p50_ms", out))
            if r.near and back > 0:
                self.put(f"udp{size}_near_us", f"{(n1 - n0) / CLK_TCK * 1e6 / back:.1f}")
            if r.far and back > 0:
                self.put(f"udp{size}_far_us", f"{(f1 - f0) / CLK_TCK * 1e6 / back:.1f}")
            log(f"  {r.name} udp: {out}")

    def measure_udpmany(self):
        """Many clients, one datagram each, as resolvers send their queries: first --udp-idle of
        them at 4,000 a second, with localproxy's RSS before and after (its associations then
        wait idle), then, on the path started afresh, an unpaced burst of --udp-burst with the
        drop counters of the receiving sockets. On the direct path the echo's socket is the
        first to receive.

        Every client, every association of localproxy and every one of the peer holds a UDP
        port, and the machine has ip_local_port_range's worth (28,232 by default) for all of
        them. localproxy's association sockets are bound to all addresses and so take a port
        each from every address; the probe's are bound to 127.0.0.1 and the peer's to
        127.0.0.2, which may share port numbers. Hence the fresh start between the two: a burst
        of 10,000 needs 20,000 port numbers."""
        r, o = self.road, self.o
        if r.name != "direct" and not r.is_method:
            return
        if r.is_method:
            r0 = rss_kib(r.near.pid)
            ok, out = self.probe(["udpmany", *r.args(), "--target", self.target, "--n", o.udp_idle,
                                  "--pace", 4000, "--wait", 3], timeout=o.udp_idle / 4000 + 60)
            if not ok:
                log(f"  WARNING: paced datagrams through {r.name}: {out}")
            time.sleep(2)
            r1 = rss_kib(r.near.pid)
            sent = whole(field("sent", out)) or 0
            if sent > 0:
                self.put("udpidle_kib", f"{(r1 - r0) / sent:.2f}")
            self.put("udpidle_loss", field("loss_pct", out))
            log(f"  {r.name} udp idle: rss {r0} -> {r1} KiB; {out}")
            self.close_path()
            self.open_path(r.name)
            r = self.road
        first = r.near.pid if r.near else self.origin.pid
        far = r.far.pid if r.far else 0
        d0, f0 = udp_drops(first), udp_drops(far)
        ok, out = self.probe(["udpmany", *r.args(), "--target", self.target, "--n", o.udp_burst,
                              "--pace", 0, "--wait", 3], timeout=120)
        if not ok:
            log(f"  WARNING: burst through {r.name}: {out}")
        time.sleep(0.5)
        d1, f1 = udp_drops(first), udp_drops(far)
        self.put("udpburst_rate", field("send_per_s", out))
        self.put("udpburst_loss", field("loss_pct", out))
        self.put("udpburst_near_drop", f"{100 * (d1 - d0) / o.udp_burst:.2f}")
        if r.far:
            self.put("udpburst_far_drop", f"{100 * (f1 - f0) / o.udp_burst:.2f}")
        log(f"  {r.name} udp burst: drops {d1 - d0} first hop, {f1 - f0} far end; {out}")

    def measure_syscalls(self):
        """System calls of the client-side process per relayed connection: --syscall-n
        connections one at a time on loopback, each CONNECT + a small request and its answer,
        with `strace -f -c` attached to every thread of localproxy or of the ssh client (danted
        forks a process per client: left out). A pass without strace first gives the CPU per
        connection, free of strace's cost."""
        r, o = self.road, self.o
        is_ssh = r.name.startswith("ssh-")
        if not (r.is_method or is_ssh):
            return
        if is_ssh:
            r.ssh_client("tty")
        near = r.near.pid
        s0, k0 = cpu_ns(near), kernel_ticks(near)
        ok, out = self.probe(["rate", *r.args(), "--target", self.target, "--n", o.syscall_n,
                              "--c", 1, "--deadline", 300])
        if not ok:
            log(f"  WARNING: not every connection through {r.name} completed: {out}")
        s1, k1 = cpu_ns(near), kernel_ticks(near)
        done = whole(field("ok", out)) or 0
        if done > 0:
            self.put("sys_cpu_us", f"{(s1 - s0) / 1e3 / done:.1f}")
            self.put("sys_kernel_us", f"{(k1 - k0) * 1e6 / CLK_TCK / done:.1f}")
        log(f"  {r.name} one at a time, no strace: {out}")
        summary = self.scratch / f"strace-{r.name}.txt"
        strace = self.procs.start(f"strace-{r.name}",
                                  ["strace", "-f", "-c", "-o", summary, "-p", near])
        if strace.wait_line("attached", path=strace.err) is None:
            log(f"  WARNING: strace did not attach to {r.name} ({tail(strace.err, 1)})")
            self.procs.stop(strace, tree=False)
            return
        time.sleep(1)  # every thread attached
        ok, out = self.probe(["rate", *r.args(), "--target", self.target, "--n", o.syscall_n,
                              "--c", 1, "--deadline", 600])
        if not ok:
            log(f"  WARNING: not every connection through {r.name} completed under strace: {out}")
        # strace detaches on SIGTERM and writes its summary then.
        self.procs.stop(strace, tree=False)
        done = whole(field("ok", out)) or 0
        for _ in range(50):
            if read_text(summary):
                break
            time.sleep(0.1)
        text = read_text(summary)
        if not text or done == 0:
            log(f"  WARNING: no system-call count for {r.name} ({tail(strace.err, 2)})")
            return
        # Rows: % time, seconds, usecs/call, calls, [errors], name; the total is summed from them.
        calls, part = defaultdict(int), 0
        for line in text.splitlines():
            words = line.split()
            if re.match(r"-+ ", line):
                part += 1
            elif part == 1 and len(words) >= 5:
                calls[words[-1]] += int(number(words[3]))
        self.put("sys_per_conn", f"{sum(calls.values()) / done:.2f}")
        for name, count in calls.items():
            self.put(f"sys_call_{name}", f"{count / done:.2f}")
        lines = sum(1 for line in text.splitlines() if line)
        log(f"  {r.name} system calls: {lines} lines of strace summary, {out}")

    def measure_wan(self):
        """New connections across the WAN: the path started afresh with the delay forwarder in
        it (ssh in its interactive style, whose connection sets TCP_NODELAY), then --wan-n
        connections --wan-gap-ms apart (warm); three times an idle spell of --wan-cold-idle-s and
        one connection (cold); then an idle spell of --wan-idle-s over which the far end's
        accepted connections are counted."""
        o, name = self.o, self.road.name
        self.close_path()
        self.open_path(name, wan=True, ssh_style="tty")
        r = self.road
        ok, out = self.probe(["wan", *r.args(), "--target", r.target, "--n", o.wan_n,
                              "--gap-ms", o.wan_gap_ms, "--deadline",
                              o.wan_n * (o.wan_gap_ms + 2000) // 1000 + 60])
        if not ok:
            log(f"  WARNING: not every WAN connection through {name} completed: {out}")
        for step in ("tunnel", "first", "end"):
            self.put(f"wan_warm_{step}_p50", field(f"{step}_p50_ms", out))
            self.put(f"wan_warm_{step}_p90", field(f"{step}_p90_ms", out))
        self.put("wan_warm_failed", field("failed", out))
        log(f"  {name} WAN warm: {out}")
        if o.wan_pages > 0:
            ok, out = self.probe(["wan", *r.args(), "--target", r.target, "--n", o.wan_pages,
                                  "--burst", o.wan_page, "--gap-ms", 1000,
                                  "--deadline", o.wan_pages * 3 + 60])
            if not ok:
                log(f"  WARNING: not every WAN page connection through {name} completed: {out}")
            self.put("wan_page_first_p50", field("first_p50_ms", out))
            self.put("wan_page_first_p90", field("first_p90_ms", out))
            log(f"  {name} WAN pages: {out}")
        for i in (1, 2, 3):
            time.sleep(o.wan_cold_idle_s)
            ok, out = self.probe(["wan", *r.args(), "--target", r.target, "--n", 1,
                                  "--deadline", 60])
            if not ok:
                log(f"  WARNING: cold WAN connection through {name} failed: {out}")
            self.put("wan_cold_tunnel", field("tunnel_p50_ms", out))
            self.put("wan_cold_first", field("first_p50_ms", out))
            self.put("wan_cold_end", field("end_p50_ms", out))
            log(f"  {name} WAN cold {i}: {out}")
        a0, _ = r.delay_totals()
        time.sleep(o.wan_idle_s)
        a1, s1 = r.delay_totals()
        self.put("wan_idle_accepts", a1 - a0)
        self.put("wan_silent", s1)
        log(f"  {name} WAN idle {o.wan_idle_s} s: the far end accepted {a1 - a0} connections; "
            f"over the whole WAN run {a1} accepted, {s1} closed without carrying a byte")
        self.close_path()

    def measure_ceilings(self):
        """The ceilings, once a round, before the paths: `openssl speed -evp` (one process, so
        one core) per cipher, as CPU-s/GiB; cipher_bench's datagram round trip per method, as
        round trips/s of one core."""
        o = self.o
        for m in o.methods:
            c = OPENSSL_OF.get(m)
            if not c:
                continue
            try:
                speed = subprocess.run(["openssl", "speed", "-mr", "-seconds",
                                        str(o.ceiling_seconds), "-bytes", "16384", "-evp", c],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       timeout=o.ceiling_seconds + 60).stderr
            except (OSError, subprocess.TimeoutExpired):
                speed = b""
            results = [l for l in speed.decode(errors="replace").splitlines()
                       if l.startswith("+R:")]
            if not results:
                log(f"  WARNING: openssl speed gave nothing for {c}")
                continue
            line = results[-1]
            # +R:<count>:<name>:<seconds>
            parts = line.split(":")
            count, secs = number(parts[1]), number(parts[3]) if len(parts) > 3 else 0.0
            if count:
                self.put("cipher_cpu", f"{secs / (count * 16384 / GIB):.3f}", path=m)
            log(f"  openssl speed -evp {c}: {line}")
        report = self.scratch / f"udp-ceiling-{self.round}.json"
        with open(report, "wb") as out, open(self.scratch / "udp-ceiling.err", "wb") as err:
            try:
                code = subprocess.run(
                    [o.bin / "bench" / "cipher_bench", "--benchmark_filter=^udp_roundtrip/",
                     "--benchmark_min_time=0.5", "--benchmark_format=json"],
                    stdout=out, stderr=err, timeout=600).returncode
            except (OSError, subprocess.TimeoutExpired):
                code = 1
        if code:
            log("  WARNING: cipher_bench failed")
            return
        try:
            rates = {b["name"]: b["items_per_second"]
                     for b in json.loads(read_text(report))["benchmarks"]
                     if "items_per_second" in b}
        except (ValueError, KeyError):
            log("  WARNING: cipher_bench wrote no figures")
            return
        for m in o.methods:
            for size in (100, 1400):
                rate = rates.get(f"udp_roundtrip/{CIPHER_BENCH_OF.get(m, '-')}/{size}")
                if rate:
                    self.put(f"udp{size}_ceiling", f"{rate:.0f}", path=m)
        figures = sum(1 for l in read_text(self.csv).splitlines()
                      if re.search(r",udp[0-9]*_ceiling,", l))
        log(f"  datagram round-trip ceilings: {figures} figures so far")

    # --- the run
    def run(self):
        o = self.o
        checked = set()
        for round_ in range(1, o.runs + 1):
            self.round = round_
            if self.want("ceiling"):
                self.measure_ceilings()
            for name in o.paths:
                log(f"round {self.round}: {name}")
                self.open_path(name)
                if name not in checked and self.want("bulk"):
                    self.measure_check()
                    checked.add(name)
                # Idle memory first, while the process has seen nothing but the first
                # connections.
                if self.want("idle"):
                    self.measure_idle()
                if self.want("rate"):
                    if name.startswith("ssh-"):
                        self.road.ssh_client("tty")
                    self.measure_rate()
                    if name.startswith("ssh-"):
                        self.road.ssh_client("plain")
                if self.want("udp"):
                    self.measure_udp()
                if self.want("bulk"):
                    self.measure_bulk()
                if self.road.is_method:
                    self.put("peak_rss_mib", f"{hwm_kib(self.road.near.pid) / 1024:.1f}")
                # Last, as they start the path afresh.
                if self.want("udpmany"):
                    self.measure_udpmany()
                if self.want("syscalls"):
                    self.measure_syscalls()
                if self.want("wan"):
                    self.measure_wan()
                self.close_path()


# ---------------------------------------------------------------- the table
def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def table(csv_path, o):
    """The figures of every round as one markdown table: a row per figure, a column per path;
    with more than one round, a cell reads median [min-max]."""
    paths = o.paths
    methods = [p for p in paths if p not in REFERENCES]
    vals = defaultdict(list)
    with open(csv_path) as f:
        for r in csv.DictReader(f):
            vals[(r["path"], r["key"])].append(float(r["value"]))

    def med(path, key):
        v = vals.get((path, key))
        return median(v) if v else None

    def cell(path, key, digits):
        v = sorted(vals.get((path, key), []))
        if not v:
            return "-"
        m = f"{med(path, key):.{digits}f}"
        return m if len(v) == 1 else f"{m} [{v[0]:.{digits}f}-{v[-1]:.{digits}f}]"

    # ssh -D with the same cipher when it ran, else the first that did.
    ssh_of = {"aes-128-gcm": "ssh-aes128gcm", "aes-256-gcm": "ssh-aes256gcm",
              "chacha20-ietf-poly1305": "ssh-chacha20"}
    ssh_run = [p for p in ("ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20") if p in paths]

    def ssh_for(m):
        s = ssh_of.get(m)
        return s if s in paths else (ssh_run[0] if ssh_run else None)

    def mark(ok):
        return " ✓" if ok else " ✗"

    def ratio(m, key, ref, target):
        a, b = med(m, key), (med(ref, key) if ref else None)
        if a is None or not b:
            return "-"
        return f"{a / b:.2f}" + (mark(a / b >= target) if target else "")

    def lower(m, key, ref, target):
        a, b = med(m, key), (med(ref, key) if ref else None)
        if a is None or not b:
            return "-"
        return f"{a / b:.2f}{mark(a / b <= target)}"

    def relay_budget(direction, m):
        """The leaner plain relay's client-side CPU-s/GiB in this run plus the cipher's
        ceiling."""
        plain_relays = [x for x in (med("dante", f"{direction}_near_cpu"),
                                    med("dummy", f"{direction}_near_cpu")) if x is not None]
        cipher = med(m, "cipher_cpu") if m != "dummy" else 0.0
        if not plain_relays or cipher is None:
            return None, None
        return min(plain_relays) + cipher, f"{min(plain_relays):.2f} + {cipher:.2f}"

    out = []
    fmt = dict(n=o.rate_n, c=o.rate_c, idle=o.idle, w=o.udp_window, burst=o.udp_burst,
               uidle=o.udp_idle, wan_n=o.wan_n, gap=o.wan_gap_ms, cold=o.wan_cold_idle_s,
               wan_idle=o.wan_idle_s, wan_pages=o.wan_pages, wan_page=o.wan_page,
               rtt=2 * o.wan_delay_ms, sys_n=o.syscall_n)

    def row(label, target, cells):
        if all(c in ("-", "- / -") for c in cells):
            return
        out.append(f"| {label.format(**fmt)} | {target} | " + " | ".join(cells) + " |")

    def plain(label, key, digits, target="", check=None):
        cells = []
        for p in paths:
            c = cell(p, key, digits)
            if check and p in methods and c != "-":
                c += mark(check(med(p, key)))
            cells.append(c)
        row(label, target, cells)

    def per_method(f):
        return [f(p) if p in methods else "-" for p in paths]

    for d, word in (("down", "download"), ("up", "upload")):
        plain(f"{word} MB/s", f"{d}_mbs", 0)
        row(f"{word} MB/s ÷ ssh -D's", "≥ 2",
            per_method(lambda p: ratio(p, f"{d}_mbs", ssh_for(p), 2.0)))
        plain(f"{word}: client-side relay CPU-s/GiB (localproxy, ssh, danted)", f"{d}_near_cpu", 2)
        plain(f"{word}: far-end CPU-s/GiB (peer, sshd)", f"{d}_far_cpu", 2)
        plain(f"{word}: both ends CPU-s/GiB", f"{d}_both_cpu", 2)
        cells = []
        for p in paths:
            b, how = relay_budget(d, p) if p in methods else (None, None)
            cells.append(f"{b:.2f} ({how})" if b is not None else "-")
        row(f"{word}: plain relay + cipher, CPU-s/GiB", "", cells)
        cells = []
        for p in paths:
            b, _ = relay_budget(d, p) if p in methods else (None, None)
            a = med(p, f"{d}_near_cpu")
            cells.append(f"{a / b:.2f}{mark(a <= b)}" if a is not None and b else "-")
        row(f"{word}: localproxy CPU ÷ (plain relay + cipher)", "≤ 1", cells)
    plain("cipher alone: openssl speed -evp, one core, CPU-s/GiB", "cipher_cpu", 3)
    row("other load during bulk, cores (down / up)", "",
        [f"{cell(p, 'down_other', 2)} / {cell(p, 'up_other', 2)}" for p in paths])

    plain("conn/s, {n} at {c}", "rate_cps", 0)
    row("conn/s ÷ ssh -D's", "≥ 2.5", per_method(lambda p: ratio(p, "rate_cps", ssh_for(p), 2.5)))
    plain("latency p50 ms, {n} at {c}", "rate_p50", 2)
    plain("latency p99 ms, {n} at {c}", "rate_p99", 2, "< 10", lambda v: v < 10)
    plain("CONNECT reply p50 ms, {n} at {c}", "rate_tunnel_p50", 2)
    plain("failed connections, {n} at {c}", "rate_failed", 0)
    plain("client-side relay CPU µs/conn", "rate_near_us", 0)
    row("client-side relay CPU per conn ÷ ssh -D's", "≤ 0.8",
        per_method(lambda p: lower(p, "rate_near_us", ssh_for(p), 0.8)))
    plain("far-end CPU µs/conn", "rate_far_us", 0)
    plain("latency p50 ms, one at a time", "serial_p50", 3, "< 0.5", lambda v: v < 0.5)
    plain("latency p99 ms, one at a time", "serial_p99", 3)

    plain("client-side relay RSS per idle conn, KiB ({idle} held)", "idle_kib_conn", 1, "≤ 48",
          lambda v: v <= 48)
    plain("both ends' RSS per idle conn, KiB ({idle} held)", "idle_both_kib_conn", 1)
    plain("client-side RSS kept after they close, KiB/conn", "idle_left_kib_conn", 1)
    plain("client-side RSS before the idle run, MiB", "idle_base_mib", 1)
    plain("localproxy peak RSS over the path's run, MiB", "peak_rss_mib", 1)

    for size in (100, 1400):
        plain(f"UDP {size} B: round trips/s, {{w}} in flight", f"udp{size}_rate", 0)
        plain(f"UDP {size} B: cipher ceiling, round trips/s on one core", f"udp{size}_ceiling", 0)
        cells = []
        for p in paths:
            a, b = med(p, f"udp{size}_rate"), med(p, f"udp{size}_ceiling")
            cells.append(f"{a / b * 100:.0f} %{mark(a / b >= 0.7)}"
                         if p in methods and a and b else "-")
        row(f"UDP {size} B: round trips ÷ ceiling", "≥ 70 %", cells)
        cells = []
        for p in paths:
            us, b = med(p, f"udp{size}_near_us"), med(p, f"udp{size}_ceiling")
            cells.append(f"{1e6 / us / b * 100:.0f} %" if p in methods and us and b else "-")
        row(f"UDP {size} B: localproxy's CPU per round trip, as a rate (10⁶ / µs) ÷ ceiling", "",
            cells)
        plain(f"UDP {size} B: loss %", f"udp{size}_loss", 3)
        plain(f"UDP {size} B: round trip p50 ms", f"udp{size}_p50", 3)
        plain(f"UDP {size} B: localproxy CPU µs per round trip", f"udp{size}_near_us", 1)
        cells = []
        for p in paths:
            us, b = med(p, f"udp{size}_near_us"), med(p, f"udp{size}_ceiling")
            cells.append(f"{us * b / 1e6:.1f}{mark(us * b / 1e6 <= 4) if size == 100 else ''}"
                         if p in methods and us and b else "-")
        row(f"UDP {size} B: localproxy CPU per round trip ÷ the cipher's (10⁶ / ceiling µs)",
            "≤ 4" if size == 100 else "", cells)
        plain(f"UDP {size} B: peer CPU µs per round trip", f"udp{size}_far_us", 1)

    plain("UDP burst, {burst} new source ports unpaced: sent per second", "udpburst_rate", 0)
    plain("UDP burst: dropped at the first receiving sockets % (localproxy's; the echo's on "
          "direct)", "udpburst_near_drop", 2, "≤ 1", lambda v: v <= 1)
    plain("UDP burst: dropped at the peer's sockets %", "udpburst_far_drop", 2)
    plain("UDP burst: not back at the client %", "udpburst_loss", 2)
    plain("UDP idle associations: localproxy RSS KiB each ({uidle} made at 4,000/s)",
          "udpidle_kib", 2, "≤ 3", lambda v: v <= 3)
    plain("UDP idle associations: not back at the client %", "udpidle_loss", 2)

    plain("system calls per relayed conn, client side ({sys_n} one at a time, strace -f -c)",
          "sys_per_conn", 1, "≤ 25", lambda v: v <= 25)
    for k in range(8):
        cells = []
        for p in paths:
            calls = sorted(((med(p, key), key[len("sys_call_"):]) for (q, key) in vals
                            if q == p and key.startswith("sys_call_")), reverse=True)
            cells.append(f"{calls[k][1]} {calls[k][0]:.2f}" if k < len(calls) else "-")
        row(f"system call {k + 1} of 8 by count, per conn", "", cells)
    plain("client-side CPU µs/conn, one at a time, no strace", "sys_cpu_us", 1)
    plain("of which in the kernel, µs/conn (system time, in clock ticks)", "sys_kernel_us", 1)
    row("client-side CPU per conn, one at a time ÷ ssh -D's", "≤ 0.8",
        per_method(lambda p: lower(p, "sys_cpu_us", ssh_for(p), 0.8)))

    rtt = fmt["rtt"]

    def wan(label, key, target="", limit=None):
        cells = []
        for p in paths:
            v = sorted(vals.get((p, key), []))
            if not v:
                cells.append("-")
                continue
            m = med(p, key)
            c = f"{m:.1f} ({m / rtt:.2f} RTT)"
            if len(v) > 1:
                c += f" [{v[0] / rtt:.2f}-{v[-1] / rtt:.2f} RTT]"
            if limit is not None and p in methods:
                c += mark(m / rtt <= limit)
            cells.append(c)
        row(label, target, cells)

    warm = "WAN warm ({wan_n} new conns {gap} ms apart, RTT {rtt} ms)"
    wan(f"{warm}: CONNECT reply p50, ms", "wan_warm_tunnel_p50")
    wan(f"{warm}: CONNECT reply p90, ms", "wan_warm_tunnel_p90")
    wan(f"{warm}: first response byte p50, ms", "wan_warm_first_p50", "≤ 1.15 RTT", 1.15)
    wan(f"{warm}: first response byte p90, ms", "wan_warm_first_p90", "≤ 1.15 RTT", 1.15)
    wan(f"{warm}: end of response p50, ms", "wan_warm_end_p50")
    wan(f"{warm}: end of response p90, ms", "wan_warm_end_p90")
    plain(f"{warm}: failed connections", "wan_warm_failed", 0)
    page = "WAN pages ({wan_pages} rounds of {wan_page} new conns at once, 1 s apart)"
    wan(f"{page}: first response byte p50, ms", "wan_page_first_p50")
    wan(f"{page}: first response byte p90, ms", "wan_page_first_p90")
    cold = "WAN cold (one new conn after {cold} s idle, 3 times; median [min-max])"
    wan(f"{cold}: CONNECT reply, ms", "wan_cold_tunnel")
    wan(f"{cold}: first response byte, ms", "wan_cold_first", "≤ 2.15 RTT", 2.15)
    wan(f"{cold}: end of response, ms", "wan_cold_end")
    plain("WAN idle {wan_idle} s after the cold conns: connections the far end accepted",
          "wan_idle_accepts", 0, "0", lambda v: v == 0)
    plain("WAN: far-end connections closed without carrying a byte, whole WAN run", "wan_silent", 0)

    head = ["| figure | target | " + " | ".join(paths) + " |", "|---|---|" + "---|" * len(paths)]
    return "\n".join(head + out)


# ---------------------------------------------------------------- the record block
def git_commit():
    def git(*args, **kwargs):
        return subprocess.run(["git", "-C", str(ROOT), *args], **kwargs)

    try:
        head = git("rev-parse", "--short", "HEAD", capture_output=True, text=True)
        commit = head.stdout.strip() if head.returncode == 0 else "unknown"
        changed = git("diff", "--quiet", "HEAD", "--", "src", "tools",
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    except OSError:
        commit, changed = "unknown", 1
    return commit + (" + uncommitted changes in src/ or tools/" if changed else "")


def result_block(o, facts, table_text):
    idle_note = ""
    if o.idle != o.idle_asked:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        idle_note = (f"\nIdle runs held {o.idle} connections, not {o.idle_asked}: the open-file "
                     f"hard limit here is {hard} per process\nand cannot be raised (no "
                     f"CAP_SYS_RESOURCE); localproxy needs two descriptors per relayed connection.")
    return (f"Measured {facts['date']} on {facts['cpu']}; kernel {os.uname().release}; "
            f"{o.gib} GiB each way per bulk\ntransfer; {o.runs} round(s), paths interleaved; "
            f"commit {git_commit()}; whole run {facts['elapsed']} s.\n"
            f"Load average (1/5/15 min) at start: {facts['load_start']}; at end: "
            f"{facts['load_end']}.{idle_note}\n\n    {facts['command']}\n\n{table_text}")


def record(path, block, name):
    """Only the part between the markers is replaced, so notes written around it stay."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    new = f"{begin}\n{block}{end}\n"
    old = read_text(path) if os.path.exists(path) else ""
    if begin in old and end in old:
        head, rest = old.split(begin, 1)
        new = head + new + "\n" + rest.split(end, 1)[1].lstrip("\n")
    elif old:
        new = old.rstrip("\n") + "\n\n" + new
    Path(path).write_text(new)


def cpu_line():
    model = ""
    for line in read_text("/proc/cpuinfo").splitlines():
        if line.startswith("model name") and ": " in line:
            model = line.split(": ", 1)[1]
            break
    return f"{model}, {nproc()} cores online"


def loadavg():
    return " ".join(read_text("/proc/loadavg").split()[:3])


# ---------------------------------------------------------------- main
def main(argv):
    command = COMMAND + "".join(" " + shell_quote(a) for a in argv)
    o = parse_options(argv)
    # Never let a proxy setting from the environment redirect what runs here.
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                "ALL_PROXY", "no_proxy", "NO_PROXY"):
        os.environ.pop(var, None)
    os.chdir(ROOT)
    build(o)
    raise_file_limit(o)

    scratch = Path(tempfile.mkdtemp(prefix="road-bench.", dir="/tmp"))
    bench = Bench(o, scratch)
    finished = False

    def interrupted(signum, frame):
        raise SystemExit(130)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    try:
        bench.start_origin()
        load_start = loadavg()
        t_start = time.time()
        log(f"paths: {' '.join(o.paths)}; rounds: {o.runs}; bulk: {o.gib} GiB each way; "
            f"load: {load_start}; scratch: {scratch}")
        bench.run()
        facts = dict(date=datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                     cpu=cpu_line(), load_start=load_start, load_end=loadavg(),
                     elapsed=int(time.time()) - int(t_start), command=command)
        block = result_block(o, facts, table(bench.csv, o))
        print()
        print(block, flush=True)
        if o.record:
            (scratch / "block.md").write_text(block + "\n")
            record(o.record, block + "\n", o.block)
            log(f"recorded in {o.record}")
        finished = True
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        bench.procs.stop_all()
        if bench.made_privsep:
            try:
                os.rmdir("/run/sshd")
            except OSError:
                pass
        if finished and not o.keep:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            log(f"logs and raw figures kept in {scratch}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
