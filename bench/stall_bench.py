#!/usr/bin/env python3
"""How soon a sender is answered by a listener whose host has stopped reading.

A real `kest poll` listener (--kest, default build/release/kest) runs in a
temporary home (under --home-under DIR when given) with its standard output
on a pipe that this script does not read. A filler sender first hands it
frames with bodies of 10,000 bytes until the pipe is full and a thread of the
listener sleeps in its write of the next event (its kernel wait channel, read
from /proc: Linux only): the host has stalled, as one that stopped reading
its listener's output. Then S raw sender processes (--senders, default 4)
each hand N frames (--frames, default 25) one after another over loopback
TCP, one connection per frame, as burst_bench.py's senders do: a frame is
taken when the listener closes the connection, not taken when it resets it
(the frame is then sent again, which keeps the order). Before each frame the
sender marks the agent idle (`.idle-ready`), as a host waiting for messages
does, so that frames take the way straight to standard output, the one a
stalled host blocks.

Each hand-over is timed from connect to the listener's answer (close or
reset). The host stays away until every sender is done, or --stall seconds
(default 5, the time a `kest send` waits for its hand-over) at most; then it
reads again, marking the agent idle after every read, and the script checks
that every message came out exactly once and, per sender, in the order it was
sent, the filler's too. A last frame from one more sender proves that
nothing else was coming: everything before it has come out when it does.

Target: every sender answered within 50 ms while the host is away, its
message delivered once when the host reads again.

Prints min / median / p90 / max answer time in ms beside the target, the
answer of the filler's frame that first met the stall, the count of resends,
how many senders were done while the host was away, how soon every message
was out once it read again, and the load average; exits 1 when a message was
lost, repeated or out of order.

    python3 bench/stall_bench.py [--kest build/release/kest] [--senders S]
                                 [--frames N] [--stall SECONDS]
                                 [--home-under DIR]
"""

import argparse
import fcntl
import importlib.util
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

AGENT = "stall"
# The measured senders' messages "m<n>", the filler's "m<n> xxx…".
LINE = re.compile(rb'<EVENT type="msg" from="s(\d+)">m(\d+)(?: x+)?</EVENT>$')
FILL_BODY_BYTES = 10_000
TARGET_MS = 50.0
HANG_GUARD_S = 120.0


def burst_bench():
    """bench/burst_bench.py as a module: its frame, output reader and checks."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "burst_bench.py")
    loader_spec = importlib.util.spec_from_file_location("burst_bench", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


bb = burst_bench()


def mark_idle(marker):
    if not os.path.exists(marker):
        open(marker, "wb").close()


def hand_over(port, data):
    """One connection, one frame: (taken, milliseconds from connect to the
    listener's answer)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD_S) as s:
        try:
            s.sendall(data)
            # Taken: the receiver closes the connection normally.
            taken = s.recv(1) == b""
        except ConnectionResetError:
            taken = False
    return taken, (time.perf_counter() - start) * 1000.0


def sender_main(port, index, frames, marker):
    """Waits for "go" on standard input, then hands its frames over one by
    one; prints its answer times and resends as JSON at the end."""
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    if sys.stdin.readline().strip() != "go":
        return 1
    answers = []
    resends = 0
    for i in range(frames):
        data = bb.frame(f"s{index}", f"m{i}")
        while True:
            mark_idle(marker)
            taken, ms = hand_over(port, data)
            answers.append(ms)
            if taken:
                break
            resends += 1
    sys.stdout.write(json.dumps({"answers": answers, "resends": resends}) + "\n")
    sys.stdout.flush()
    return 0


class Filler:
    """Hands frames with large bodies over, one after another, until told to
    stop; the one whose event finds the pipe full may stay unanswered until
    the host reads again (a listener that blocks on its output)."""

    def __init__(self, port, index, marker):
        self.port, self.index, self.marker = port, index, marker
        self.answers = []  # per frame taken: ms from its first connect to being taken
        self.in_hand = False
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pad = " " + "x" * FILL_BODY_BYTES
        while not self.stop.is_set():
            data = bb.frame(f"s{self.index}", f"m{len(self.answers)}{pad}")
            total = 0.0
            with self.lock:
                self.in_hand = True
            while True:
                mark_idle(self.marker)
                taken, ms = hand_over(self.port, data)
                total += ms
                if taken:
                    break
            with self.lock:
                self.answers.append(total)
                self.in_hand = False

    def frame_in_hand(self):
        """The frame being handed over now, or else the last one taken."""
        with self.lock:
            return len(self.answers) if self.in_hand else len(self.answers) - 1


def pipe_bytes(fd):
    """Bytes written into the pipe and not yet read."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def blocked_writing(pid):
    """Whether a thread of the process sleeps in a write to a full pipe (the
    kernel's wait channel): the proof that its host's stall holds it, where
    the pipe's byte count is not (a write takes whole pages)."""
    tasks = f"/proc/{pid}/task"
    for tid in os.listdir(tasks):
        try:
            with open(f"{tasks}/{tid}/wchan") as f:
                if "pipe_write" in f.read():
                    return True
        except OSError:
            pass
    return False


def wait_until(pred, seconds):
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def start_senders(port, senders, frames, marker):
    me = os.path.abspath(__file__)
    procs = [subprocess.Popen([sys.executable, me, "--sender", str(port), str(i), str(frames),
                               marker], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for i in range(senders)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            sys.exit("stall_bench: a sender did not start")
    return procs


def collect(procs):
    """Each sender's result line, read on a thread so that the host can
    come back while some are still waiting."""
    results = [None] * len(procs)

    def read(i):
        line = procs[i].stdout.readline()
        results[i] = json.loads(line) if line.strip() else None

    threads = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(len(procs))]
    for t in threads:
        t.start()
    return threads, results


def run(kest, senders, frames, stall_s, home_under):
    home = tempfile.mkdtemp(prefix="qel-stall-", dir=home_under)
    try:
        proc, agent, idle = bb.start_listener(kest, home, AGENT)
        try:
            return measure(proc, home, idle, senders, frames, stall_s)
        finally:
            bb.stop_listener(proc, agent)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(proc, home, idle, senders, frames, stall_s):
    if not bb.wait_for(idle, HANG_GUARD_S):
        sys.exit("stall_bench: the listener never went idle")
    port = bb.listener_port(home, AGENT)
    out = proc.stdout.fileno()

    # The stall: the pipe full, the listener blocked writing a filler's event.
    filler = Filler(port, senders, idle)
    if not wait_until(lambda: blocked_writing(proc.pid), HANG_GUARD_S):
        sys.exit("stall_bench: the listener's output never filled its pipe")
    # The frame whose event found the pipe full: its sender is the first to
    # meet the stall.
    first_to_stall = filler.frame_in_hand()
    filler.stop.set()
    held = pipe_bytes(out)

    procs = start_senders(port, senders, frames, idle)
    threads, results = collect(procs)
    went = time.monotonic()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    away_until = went + stall_s
    for t in threads:
        t.join(timeout=max(0.0, away_until - time.monotonic()))
    done_while_away = sum(1 for r in results if r is not None)
    still_blocked = blocked_writing(proc.pid)

    # The host reads again, and marks the agent idle after every read.
    back = time.monotonic()
    output = bb.Output(proc.stdout, idle, LINE)
    for t in threads:
        t.join(timeout=HANG_GUARD_S)
    for p in procs:
        p.wait(timeout=HANG_GUARD_S)
    filler.thread.join(timeout=HANG_GUARD_S)
    if filler.thread.is_alive() or any(r is None for r in results):
        sys.exit("stall_bench: a sender was never answered")
    expected = senders * frames + len(filler.answers)
    wait_until(lambda: output.count() >= expected, HANG_GUARD_S)
    with output.lock:
        all_out_ms = ((output.last_at or back) - back) * 1000.0

    # A sentinel from one more sender: its line proves that the listener has
    # written everything it was going to write before it.
    sentinel = senders + 1
    mark_idle(idle)
    while not hand_over(port, bb.frame(f"s{sentinel}", "m0"))[0]:
        mark_idle(idle)

    def sentinel_out():
        with output.lock:
            return (sentinel, 0) in output.seen

    if not wait_until(sentinel_out, HANG_GUARD_S):
        sys.exit("stall_bench: the sentinel never came out")
    with output.lock:
        seen = list(output.seen)

    measured = bb.check([m for m in seen if m[0] < senders], senders, frames)
    fill = bb.check([(0, n) for s, n in seen if s == senders], 1, len(filler.answers))
    return {
        "held": held,
        "filler": len(filler.answers),
        "first_to_stall": filler.answers[first_to_stall],
        "answers": [ms for r in results for ms in r["answers"]],
        "resends": sum(r["resends"] for r in results),
        "done_while_away": done_while_away,
        "still_blocked": still_blocked,
        "all_out_ms": all_out_ms,
        "measured": measured,
        "fill": fill,
    }


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sender":
        return sender_main(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kest", default="build/release/kest")
    ap.add_argument("--senders", type=int, default=4)
    ap.add_argument("--frames", type=int, default=25, help="frames per sender")
    ap.add_argument("--stall", type=float, default=5.0,
                    help="seconds the host stays away at most")
    ap.add_argument("--home-under", metavar="DIR",
                    help="where the temporary home goes (e.g. /dev/shm); the system's default")
    args = ap.parse_args()
    if args.senders < 1 or args.frames < 1 or args.stall <= 0:
        ap.error("--senders and --frames must be at least 1, --stall above 0")
    if not os.access(args.kest, os.X_OK):
        sys.exit(f"stall_bench: {args.kest} is not a program; build it first")
    print(f"{args.senders} senders x {args.frames} frames, host away up to {args.stall:g} s; "
          f"load average {os.getloadavg()[0]:.2f}")
    r = run(os.path.abspath(args.kest), args.senders, args.frames, args.stall, args.home_under)
    answers = sorted(r["answers"])
    p90 = statistics.quantiles(answers, n=10)[8] if len(answers) > 1 else answers[0]
    worst = answers[-1]
    print(f"stalled: {r['filler']} filler frames of {FILL_BODY_BYTES:,} bytes, {r['held']:,} "
          f"bytes in the pipe, the listener blocked writing; still blocked when the host came "
          f"back: {'yes' if r['still_blocked'] else 'no'}")
    print(f"answer time (connect to close), {len(answers)} hand-overs: min / median / p90 / max "
          f"{answers[0]:.1f} / {statistics.median(answers):.1f} / {p90:.1f} / {worst:.1f} ms; "
          f"target max <= {TARGET_MS:g} ms: {'met' if worst <= TARGET_MS else 'missed'}")
    print(f"the filler's frame whose event found the pipe full: answered in "
          f"{r['first_to_stall']:.1f} ms")
    print(f"resends {r['resends']}; senders done while the host was away: "
          f"{r['done_while_away']} of {args.senders}")
    print(f"every message out {r['all_out_ms']:.0f} ms after the host read again")
    bad = False
    for name, (lost, repeated, out_of_order) in (("senders", r["measured"]),
                                                 ("filler", r["fill"])):
        print(f"{name}: lost {lost}, repeated {repeated}, out of order {out_of_order}")
        bad |= lost > 0 or repeated > 0 or out_of_order > 0
    print(f"load average {os.getloadavg()[0]:.2f}")
    print("FAIL: messages lost, repeated or out of order" if bad else "every message once, "
          "in order per sender")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
