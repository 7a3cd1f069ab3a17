#!/usr/bin/env python3
"""Messages per second of a burst to a listener whose host keeps up.

S sender processes (--senders, default 8) each hand N raw frames
(--frames, default 250) over loopback TCP, one connection per frame, one
after another, each waiting until its frame is taken (the receiver closes the
connection) before the next. They send first to a bare accept-read-print loop
(a Python process that reads each frame and prints it as a line), then to a
real `kest poll` listener whose host reads its standard output and marks the
agent idle again (`.idle-ready`) as soon as an event comes out, so the agent
is busy for a moment after each event and idle right after. Frames that
arrive in that moment are stored in the spool and delivered at the next idle
tick. The rounds alternate between the two receivers (--rounds, default 3)
and the medians are compared.

For each run it checks that every frame came out exactly once and, per
sender, in the order it was sent. A frame whose connection was reset instead
of closed (not taken) is sent again by its sender, which keeps the order; the
count of such resends is shown.

Prints messages/s for both receivers and the ratio (listener / bare loop,
higher is better), and exits 1 when a message was lost, repeated or out of
order.

    python3 bench/burst_bench.py [--kest build/release/kest] [--senders S]
                                 [--frames N] [--rounds R]
"""

import argparse
import os
import re
import selectors
import shutil
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

AGENT = "burst"
LINE = re.compile(rb'<EVENT type="msg" from="s(\d+)">m(\d+)</EVENT>$')
HANG_GUARD_S = 120.0


# ---- the two helper processes -------------------------------------------------


def frame(sender, body):
    payload = f"__REPLY_TO__:{sender}\n{body}\n".encode()
    return struct.pack(">I", len(payload)) + payload


def sender_main(port, index, frames):
    """Waits for "go" on standard input, then hands its frames over one by
    one; prints the number of resends at the end."""
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    if sys.stdin.readline().strip() != "go":
        return 1
    resends = 0
    for i in range(frames):
        data = frame(f"s{index}", f"m{i}")
        while True:
            with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD_S) as s:
                try:
                    s.sendall(data)
                    # Taken: the receiver closes the connection normally.
                    if s.recv(1) == b"":
                        break
                except ConnectionResetError:
                    pass
            resends += 1
    sys.stdout.write(f"{resends}\n")
    sys.stdout.flush()
    return 0


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def bare_main():
    """Accept, read one frame, print it as one line, close; forever."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    sys.stderr.write(f"{server.getsockname()[1]}\n")
    sys.stderr.flush()
    out = sys.stdout.fileno()
    while True:
        conn, _ = server.accept()
        with conn:
            head = read_exact(conn, 4)
            if head is None:
                continue
            payload = read_exact(conn, struct.unpack(">I", head)[0])
            if payload is None:
                continue
            first, _, rest = payload.decode().partition("\n")
            sender = first.removeprefix("__REPLY_TO__:")
            body = rest.removesuffix("\n")
            os.write(out, f'<EVENT type="msg" from="{sender}">{body}</EVENT>\n'.encode())


# ---- the measuring side -------------------------------------------------------


class Output:
    """Reads a receiver's standard output on a thread of its own: which
    message came out when, and (for a listener) marks the agent idle again
    after every read, as a host that keeps up would."""

    def __init__(self, stream, idle_marker=None, line=LINE):
        self.stream = stream
        self.idle_marker = idle_marker
        self.line = line
        self.seen = []  # (sender, number) in output order
        self.last_at = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        rest = b""
        fd = self.stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            now = time.monotonic()
            *lines, rest = (rest + chunk).split(b"\n")
            found = [(int(m.group(1)), int(m.group(2)))
                     for m in map(self.line.search, lines) if m]
            with self.lock:
                self.seen += found
                if found:
                    self.last_at = now
            if self.idle_marker and not os.path.exists(self.idle_marker):
                open(self.idle_marker, "wb").close()

    def count(self):
        with self.lock:
            return len(self.seen)


def check(seen, senders, frames):
    """Lost, repeated and out-of-order messages, per the senders' order."""
    counts = {}
    out_of_order = 0
    last = {}
    for s, n in seen:
        counts[(s, n)] = counts.get((s, n), 0) + 1
        if n <= last.get(s, -1):
            out_of_order += 1
        last[s] = max(n, last.get(s, -1))
    lost = sum(1 for s in range(senders) for n in range(frames) if (s, n) not in counts)
    repeated = sum(c - 1 for c in counts.values())
    return lost, repeated, out_of_order


def burst(port, output, senders, frames):
    """Runs the senders against `port`; messages/s from "go" to the last
    line out, and the resends."""
    me = os.path.abspath(__file__)
    procs = [subprocess.Popen([sys.executable, me, "--sender", str(port), str(i), str(frames)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for i in range(senders)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            sys.exit("burst_bench: a sender did not start")
    start = time.monotonic()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    resends = 0
    for p in procs:
        line = p.stdout.readline().strip()
        p.wait(timeout=HANG_GUARD_S)
        resends += int(line) if line.isdigit() else 0
    total = senders * frames
    end = time.monotonic() + HANG_GUARD_S
    while output.count() < total and time.monotonic() < end:
        time.sleep(0.01)
    # Anything more (a repeat) would come at once; one tick's worth of wait.
    time.sleep(0.6)
    with output.lock:
        seen = list(output.seen)
        last = output.last_at or time.monotonic()
    return total / max(last - start, 1e-9), resends, check(seen, senders, frames)


def wait_for(path, seconds):
    end = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def run_bare(senders, frames):
    me = os.path.abspath(__file__)
    proc = subprocess.Popen([sys.executable, me, "--bare"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(proc.stderr.readline())
        return burst(port, Output(proc.stdout), senders, frames)
    finally:
        proc.kill()
        proc.wait()


def listener_port(home, agent):
    """The loopback port the agent's listener announced in the registry."""
    with sqlite3.connect(os.path.join(home, "kestery", ".registry")) as db:
        (address,) = db.execute("SELECT address FROM agents WHERE id = ?", (agent,)).fetchone()
    return int(address.rsplit(":", 1)[1])


def stop_listener(proc, agent_dir):
    """Ends the listener as its host would (the ready file removed), or kills
    it when that does not end it."""
    try:
        os.remove(os.path.join(agent_dir, "ready"))
        proc.wait(timeout=30)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


def start_listener(kest, home, agent_id):
    """`kest poll AGENT` in `home`, untraced, its standard output a pipe:
    the process, the agent's folder and its idle marker."""
    env = dict(os.environ, QEL_HOME=home, HOME=home, USERPROFILE=home)
    env.pop("QEL_TRACE", None)
    agent = os.path.join(home, "kestery", agent_id)
    proc = subprocess.Popen([kest, "poll", agent_id], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, agent, os.path.join(agent, ".idle-ready")


def run_listener(kest, senders, frames):
    home = tempfile.mkdtemp(prefix="qel-burst-")
    try:
        proc, agent, idle = start_listener(kest, home, AGENT)
        try:
            if not wait_for(idle, HANG_GUARD_S):
                sys.exit("burst_bench: the listener never went idle")
            return burst(listener_port(home, AGENT), Output(proc.stdout, idle), senders, frames)
        finally:
            stop_listener(proc, agent)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sender":
        return sender_main(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--bare":
        return bare_main()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kest", default="build/release/kest")
    ap.add_argument("--senders", type=int, default=8)
    ap.add_argument("--frames", type=int, default=250, help="frames per sender")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each receiver, alternating")
    args = ap.parse_args()
    if args.senders < 1 or args.frames < 1 or args.rounds < 1:
        ap.error("--senders, --frames and --rounds must be at least 1")
    if not os.access(args.kest, os.X_OK):
        sys.exit(f"burst_bench: {args.kest} is not a program; build it first")
    kest = os.path.abspath(args.kest)
    print(f"{args.senders} senders x {args.frames} frames, {args.rounds} rounds; "
          f"load average {os.getloadavg()[0]:.2f}")
    rates = {"bare loop": [], "listener": []}
    bad = False
    for r in range(args.rounds):
        for name, run in (("bare loop", lambda: run_bare(args.senders, args.frames)),
                          ("listener", lambda: run_listener(kest, args.senders, args.frames))):
            rate, resends, (lost, repeated, out_of_order) = run()
            rates[name].append(rate)
            print(f"round {r + 1} {name:9}: {rate:8.0f} messages/s, resends {resends}, "
                  f"lost {lost}, repeated {repeated}, out of order {out_of_order}")
            bad |= lost > 0 or repeated > 0 or out_of_order > 0
    bare = statistics.median(rates["bare loop"])
    listener = statistics.median(rates["listener"])
    print(f"median: bare loop {bare:.0f} messages/s, listener {listener:.0f} messages/s, "
          f"ratio {listener / bare:.2f}x; load average {os.getloadavg()[0]:.2f}")
    print("FAIL: messages lost, repeated or out of order" if bad else "every message once, "
          "in order per sender")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
