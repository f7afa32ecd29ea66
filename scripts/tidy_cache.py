#!/usr/bin/env python3
"""clang-tidy over translation units, skipping each unit that passed before with the same input.

usage: tidy_cache.py -p BUILD_DIR [-j JOBS] [--extra-arg ARG]... FILE...

A unit's key is what decides clang-tidy's result: the unit as clang preprocesses it with its compile
command and the extra arguments (comments kept, since NOLINT lives in them; every header it reads
is in it, so a changed header changes the key of every unit that includes it), that command, the
extra arguments, every .clang-tidy from the unit's folder up, and the versions of clang-tidy and
clang. The checkout's own path is taken out of the key, so another clone hits the same entries.

A unit that clang-tidy passes with no finding leaves an empty marker named by its key, in
$LOCALPROXY_TIDY_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/localproxy-tidy); a unit with findings
never does, so it is analysed, and its findings printed, on every run until they are gone.
clang-tidy's output of the units it ran goes to stdout as it comes; a count of units analysed and
taken from the cache goes to stderr. Exits 1 when clang-tidy failed on any unit.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FINDING = re.compile(rb"(warning|error):")
# Markers unused for this long are removed, so the cache does not grow without end.
MAX_AGE_S = 30 * 24 * 3600


def cache_dir():
    if os.environ.get("LOCALPROXY_TIDY_CACHE"):
        return os.environ["LOCALPROXY_TIDY_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "localproxy-tidy")


def tool_version(tool):
    return subprocess.run([tool, "--version"], capture_output=True, check=True).stdout


def compile_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    return {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in entries}


def preprocess_args(entry, extra_args):
    """The unit's compile command turned into clang's preprocessing of it to stdout."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = ["clang++"]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or a.startswith("-W"):
            pass  # no object, no dependency file, no warnings: only the text
        else:
            out.append(a)
    return out + extra_args + ["-E", "-C", "-o", "-"]


def tidy_config(path):
    """Every .clang-tidy that applies to the file, nearest last."""
    texts = []
    d = os.path.dirname(path)
    while True:
        cfg = os.path.join(d, ".clang-tidy")
        if os.path.isfile(cfg):
            with open(cfg, "rb") as f:
                texts.append(cfg.encode() + b"\0" + f.read())
        parent = os.path.dirname(d)
        if parent == d:
            return b"\0".join(reversed(texts))
        d = parent


def unit_key(path, entry, extra_args, versions):
    """The unit's key, or None when it cannot be preprocessed (then it is analysed uncached)."""
    pre = subprocess.run(preprocess_args(entry, extra_args), cwd=entry["directory"],
                         capture_output=True)
    if pre.returncode != 0:
        return None
    root = ROOT.encode()
    h = hashlib.sha256()
    for part in (pre.stdout, entry.get("command", "").encode(),
                 b"\0".join(a.encode() for a in entry.get("arguments", [])),
                 b"\0".join(a.encode() for a in extra_args), tidy_config(path), versions,
                 os.path.relpath(path, ROOT).encode()):
        h.update(part.replace(root, b"@ROOT@"))
        h.update(b"\0\0")
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-p", dest="build_dir", required=True)
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--extra-arg", dest="extra_args", action="append", default=[])
    parser.add_argument("files", nargs="+")
    opts = parser.parse_args()

    commands = compile_commands(opts.build_dir)
    versions = tool_version("clang-tidy") + tool_version("clang++")
    cache = cache_dir()
    out_lock = threading.Lock()
    counts = {"cached": 0, "analysed": 0, "failed": 0}
    timing = {"preprocess": 0.0, "analyse": 0.0}

    def one(file):
        path = os.path.realpath(file)
        entry = commands.get(path)
        if entry is None:
            with out_lock:
                print(f"{file}: error: no compile command in {opts.build_dir}", flush=True)
                counts["failed"] += 1
            return
        t = time.monotonic()
        key = unit_key(path, entry, opts.extra_args, versions)
        marker = key and os.path.join(cache, key[:2], key)
        spent = time.monotonic() - t
        if marker and os.path.exists(marker):
            os.utime(marker)
            with out_lock:
                counts["cached"] += 1
                timing["preprocess"] += spent
            return
        t = time.monotonic()
        tidy = subprocess.run(["clang-tidy", "-p", opts.build_dir, "--quiet"] +
                              [f"--extra-arg={a}" for a in opts.extra_args] + [path],
                              capture_output=True)
        clean = tidy.returncode == 0 and not FINDING.search(tidy.stdout)
        if clean and marker:
            os.makedirs(os.path.dirname(marker), exist_ok=True)
            tmp = f"{marker}.{os.getpid()}.{threading.get_ident()}"
            open(tmp, "wb").close()
            os.replace(tmp, marker)
        with out_lock:
            sys.stdout.buffer.write(tidy.stdout)
            if tidy.returncode != 0 and not FINDING.search(tidy.stdout):
                # A failure with nothing on stdout (a crash, a unit that does not parse).
                sys.stdout.buffer.write(tidy.stderr)
            sys.stdout.flush()
            counts["analysed"] += 1
            counts["failed"] += tidy.returncode != 0
            timing["preprocess"] += spent
            timing["analyse"] += time.monotonic() - t

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        list(pool.map(one, opts.files))

    now = time.time()
    for d, _, names in os.walk(cache):
        for n in names:
            p = os.path.join(d, n)
            try:
                if now - os.stat(p).st_mtime > MAX_AGE_S:
                    os.remove(p)
            except FileNotFoundError:
                pass
    print(f"clang-tidy: {len(opts.files)} units, {counts['cached']} unchanged since a clean run "
          f"(cache {cache}), {counts['analysed']} analysed; summed over the units, "
          f"{timing['preprocess']:.0f} s preprocessing, {timing['analyse']:.0f} s analysing",
          file=sys.stderr)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
