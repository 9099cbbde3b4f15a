#!/usr/bin/python3
"""Runs the user's guide: every fenced block marked as tested, page by page, in one shell.

    run_docs.py --source SRC --build BUILD [--keep] [PAGE ...]

Markers (the info string of a fenced block):

    ```sh test                     run in the shared bash session (variables carry on)
    ```sh test background ready=TEXT
                                   start in the background, in a process group of its own;
                                   go on once TEXT appears in its output; stopped at the end
    ```python test                 run with /usr/bin/python3
    ```js test                     run with node (global fetch and WebSocket)
    ```python test file=NAME       saved as NAME in the working directory (run by a later block)
    ```text output                 right after a tested block: each line must appear in
                                   that block's output, in order; "..." matches anything
    <!-- test: stop background -->  (a line of its own) stops the background blocks so far

The session runs in a fresh temporary directory that looks like a checkout to the guide:
scripts/ is the repository's and build/release is the build under test. The broker's
addresses are free loopback ports (RAVO_DB_LISTEN, RAVO_LISTEN, RAVO_AMQP_LISTEN), so runs
never collide. Every process a block starts is stopped at the end by its own pid.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

# The guide's reading order; a newcomer's path first, every later page builds on it.
PAGES = [
    "docs/getting-started.md",
    "README.md",
    "docs/concepts.md",
    "docs/publishing.md",
    "docs/consuming.md",
    "docs/amqp.md",
    "docs/console.md",
    "docs/operating.md",
    "docs/reference.md",
    "docs/developing.md",
]

FENCE = re.compile(r"^(`{3,}|~{3,})(.*)$")
# A line of its own in a page: stop every background block started so far (what a reader
# does with Ctrl-C).
STOP_MARK = "<!-- test: stop background -->"


class Block:
    def __init__(self, page, line, info, text):
        self.page, self.line, self.text = page, line, text
        words = shlex.split(info) if info.strip() else []
        self.lang = words[0] if words else ""
        self.flags = set()
        self.attrs = {}
        for w in words[1:]:
            if "=" in w:
                k, v = w.split("=", 1)
                self.attrs[k] = v
            else:
                self.flags.add(w)
        self.expect = None  # the output block that follows, if any

    @property
    def where(self):
        return f"{self.page}:{self.line}"


def closes(line, fence):
    t = line.strip()
    return len(t) >= len(fence) and set(t) == {fence[0]}


def parse(path, name):
    """The fenced blocks of a Markdown file, in order."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == STOP_MARK:
            blocks.append(Block(name, i + 1, "stop test", ""))
            i += 1
            continue
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info = m.group(1), m.group(2)
        start = i + 1
        j = start
        while j < len(lines) and not closes(lines[j], fence):
            j += 1
        if j >= len(lines):
            raise SystemExit(f"{name}:{i + 1}: unclosed code fence")
        blocks.append(Block(name, i + 1, info, "\n".join(lines[start:j]) + "\n"))
        i = j + 1
    tested = []
    prev = None
    for b in blocks:
        if "output" in b.flags:
            if prev is not None and prev.expect is None:
                prev.expect = b
            else:
                raise SystemExit(f"{b.where}: an output block must follow a tested block")
            prev = None
            continue
        if "test" in b.flags:
            if b.lang not in ("sh", "bash", "python", "js", "stop"):
                raise SystemExit(f"{b.where}: cannot test a {b.lang!r} block")
            tested.append(b)
            prev = b
        else:
            prev = None
    return tested


def check_output(expected_file, actual_file):
    """Each expected line ("..." a wildcard) must match a later line of the actual output."""
    want = [l.rstrip() for l in open(expected_file, encoding="utf-8") if l.strip()]
    got = [l.rstrip() for l in open(actual_file, encoding="utf-8", errors="replace")]
    pos = 0
    for w in want:
        pat = re.compile("^" + ".*".join(re.escape(p) for p in w.strip().split("...")) + "$")
        while pos < len(got) and not pat.match(got[pos].strip()):
            pos += 1
        if pos == len(got):
            print(f"doc-test: expected output line not found (in order): {w}", file=sys.stderr)
            return 1
        pos += 1
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PRELUDE = r"""
set -euo pipefail
exec 4>&2  # the session's own stderr: a failing block leaves its redirections in place
doctest_bg=()
doctest_out=""
doctest_at=""
doctest_stop_bg() {
  for pid in "${doctest_bg[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${doctest_bg[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  doctest_bg=()
}
doctest_stop() {
  local rc=$?
  set +e  # everything below must run, whatever fails
  if [ "$rc" != 0 ] && [ -n "$doctest_at" ]; then
    echo "doc-test: FAILED at $doctest_at (status $rc)" >&4
    [ -n "$doctest_out" ] && [ -f "$doctest_out" ] && { echo "--- its output:"; cat "$doctest_out"; } >&4
    for log in "$DOCTEST_DIR"/bg-*.log; do
      [ -f "$log" ] && { echo "--- $log:"; tail -n 40 "$log"; } >&4
    done
  fi
  doctest_stop_bg
  exit "$rc"
}
trap doctest_stop EXIT
trap 'exit 130' INT TERM
doctest_wait_ready() {  # pid log text
  for _ in $(seq 1 1200); do
    grep -qF -- "$3" "$2" && return 0
    kill -0 "$1" 2>/dev/null || { echo "doc-test: background block ended before it printed: $3" >&2; return 1; }
    sleep 0.1
  done
  echo "doc-test: background block did not print in time: $3" >&2
  return 1
}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source")
    ap.add_argument("--build")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    ap.add_argument("--check", nargs=2, metavar=("EXPECTED", "ACTUAL"))
    ap.add_argument("pages", nargs="*")
    a = ap.parse_args()
    if a.check:
        return check_output(*a.check)
    src = os.path.abspath(a.source)
    build = os.path.abspath(a.build)
    pages = a.pages or PAGES

    blocks = []
    for p in pages:
        blocks += parse(os.path.join(src, p), p)
    if not blocks:
        raise SystemExit("doc-test: no tested blocks")

    work = tempfile.mkdtemp(prefix="ravo-docs-")
    dt = os.path.join(work, ".doctest")
    os.makedirs(dt)
    os.symlink(os.path.join(src, "scripts"), os.path.join(work, "scripts"))
    os.makedirs(os.path.join(work, "build"))
    os.symlink(build, os.path.join(work, "build", "release"))

    saved = {}
    script = [PRELUDE]
    runner = os.path.abspath(__file__)
    for n, b in enumerate(blocks):
        if "file" in b.attrs:
            name = b.attrs["file"]
            if name in saved:
                raise SystemExit(f"{b.where}: {name} is already written by {saved[name]}")
            saved[name] = b.where
            with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                f.write(b.text)
            continue
        body = os.path.join(dt, f"block-{n}")
        with open(body, "w", encoding="utf-8") as f:
            f.write(b.text)
        out = os.path.join(dt, f"out-{n}")
        script.append(f"doctest_at={shlex.quote(b.where)}; doctest_out={shlex.quote(out)}")
        script.append(f"echo \"=== {b.where} (at ${{SECONDS}}s)\"")
        if b.lang == "stop":
            script.append("doctest_stop_bg")
            continue
        if "background" in b.flags:
            ready = b.attrs.get("ready")
            if not ready or b.lang not in ("sh", "bash"):
                raise SystemExit(f"{b.where}: a background block is sh and names ready=TEXT")
            log = os.path.join(dt, f"bg-{n}.log")
            script.append(f"setsid bash {shlex.quote(body)} >{shlex.quote(log)} 2>&1 &")
            script.append("doctest_bg+=($!)")
            script.append(f"doctest_wait_ready $! {shlex.quote(log)} {shlex.quote(ready)}")
            script.append(f"cp {shlex.quote(log)} {shlex.quote(out)}")
        else:
            if b.lang in ("sh", "bash"):
                script.append(f"{{\n{b.text}\n}} >{shlex.quote(out)} 2>&1 </dev/null")
            elif b.lang == "python":
                script.append(f"/usr/bin/python3 {shlex.quote(body)} >{shlex.quote(out)} 2>&1 </dev/null")
            else:
                script.append(f"node --experimental-websocket --no-warnings {shlex.quote(body)} >{shlex.quote(out)} 2>&1 </dev/null")
        script.append(f"cat {shlex.quote(out)}")
        if b.expect is not None:
            exp = os.path.join(dt, f"expect-{n}")
            with open(exp, "w", encoding="utf-8") as f:
                f.write(b.expect.text)
            script.append(f"/usr/bin/python3 {shlex.quote(runner)} --check {shlex.quote(exp)} {shlex.quote(out)}")
    script.append("doctest_at=''")
    script.append("echo '=== every tested block of the guide ran'")
    path = os.path.join(dt, "session.sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")

    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({
        "DOCTEST_DIR": dt,
        "RAVO_DB_LISTEN": f"127.0.0.1:{free_port()}",
        "RAVO_LISTEN": f"127.0.0.1:{free_port()}",
        "RAVO_AMQP_LISTEN": f"127.0.0.1:{free_port()}",
        "NO_PROXY": "127.0.0.1,localhost",
        "no_proxy": "127.0.0.1,localhost",
        "HOME": work,
    })
    print(f"doc-test: {len(blocks)} blocks, working directory {work}", flush=True)
    session = subprocess.Popen(["bash", path], cwd=work, env=env)
    # A stop request (ctest's timeout, Ctrl-C) goes to the session, whose exit trap stops
    # what the blocks started.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _: session.send_signal(s))
    rc = session.wait()
    if rc == 0 and not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    elif rc != 0:
        print(f"doc-test: working directory kept: {work}", file=sys.stderr)
    return rc


if __name__ == "__main__":
    sys.exit(main())
