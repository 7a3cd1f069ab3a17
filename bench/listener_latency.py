#!/usr/bin/env python3
"""Alarm latency and idle cost of a running listener, at every phase.

A listener's ticks keep the rhythm of its start, so one listener measures the
luck of the moment it started. This script starts one listener (`kest poll`,
--poll-ms 500) after another, each at a different fraction of a second
(--phases, spread evenly), in a temporary home. While each runs, it sets
alarms for whole seconds ahead with `kest alarm`, one per second, and records
for each the delay from the start of its epoch second to the moment its event
line appears on the listener's standard output. Those listeners trace
(QEL_TRACE=1), so the moment the loop began firing each alarm (its "[FIRE]
epoch=" line) is shown too: what lies between the two is the fire's own
storage work (spool insert, alarm file rewrite, delivery), not the wait.
A last listener, untraced, is then left alone (--idle seconds) and its CPU
time and resident memory are read from /proc.

Targets: every alarm fires no earlier than the start of its second and at
most 50 ms after it; idle CPU <= 0.5 % of one core; resident memory flat.

The program under test is build/release/kest unless --kest names another. A
Windows program (a name ending in .exe) runs under Wine in the prefix
build/windows/wineprefix (as scripts/test-windows.sh sets it up), or the one
WINEPREFIX names; its own wineserver's CPU time over the idle period is shown
too, since under Wine part of every wait is the server's work.

Usage: bench/listener_latency.py [--kest PROGRAM] [--phases N]
                                 [--alarms-per-phase N] [--idle SECONDS]
                                 [--home-under DIR] [--repeating]
"""
import argparse
import importlib.util
import os
import re
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
LATE_LIMIT_MS = 50.0
IDLE_LIMIT_PCT = 0.5
EVENT = re.compile(rb">(bench-\d+-\d+)</EVENT>$")
FIRE = re.compile(rb"^\[FIRE\] epoch=-?\d+ target=.* message=(bench-\d+-\d+)$")


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wine_launcher():
    """scripts/wine-run.py as a module, for its reading of scripts/wine.env."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                        "wine-run.py")
    spec = importlib.util.spec_from_file_location("wine_run", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def find_wine():
    for name in ("wine64", "wine"):
        path = shutil.which(name)
        if path:
            return path
        if os.access(f"/usr/lib/wine/{name}", os.X_OK):
            return f"/usr/lib/wine/{name}"
    sys.exit("listener_latency: no wine64 or wine found; run scripts/setup.sh --windows")


def wineserver_pid(prefix):
    """The wineserver of `prefix`, when one of ours runs."""
    want = b"WINEPREFIX=" + os.fsencode(prefix)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if f.read().strip() not in (b"wineserver", b"wineserver64"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


class Program:
    """How to start the program under test and what its home is called."""

    def __init__(self, kest, home):
        self.home = home  # the Linux path
        self.wine = None
        env = dict(os.environ, HOME=home, USERPROFILE=home)
        env.pop("QEL_TRACE", None)
        if kest.lower().endswith(".exe"):
            self.wine = find_wine()
            # The tree's Wine settings (scripts/wine.env), under what the
            # environment sets.
            env = dict(wine_launcher().wine_settings(), **env)
            self.prefix = os.path.abspath(env["WINEPREFIX"])
            os.makedirs(self.prefix, exist_ok=True)
            # A new prefix is set up first, so that its creation (a minute,
            # at times) is not taken for the first listener's start.
            if not os.path.exists(os.path.join(self.prefix, "system.reg")):
                print("listener_latency: creating the Wine prefix", file=sys.stderr)
            # Every Wine start goes through the tests' launcher, which starts
            # a program again when Wine failed before the program ran.
            launcher = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "..", "scripts", "wine-run.py"), self.wine]
            subprocess.run(launcher + ["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Drive Z: of a Wine prefix is the Linux root.
            env["QEL_HOME"] = "Z:" + os.path.join(home, "qel").replace("/", "\\")
            self.argv = launcher + [kest]
        else:
            env["QEL_HOME"] = os.path.join(home, "qel")
            self.argv = [kest]
        self.env = env

    def program_pid(self, proc):
        """The pid of the program itself: under Wine, the launcher's child."""
        if not self.wine:
            return proc.pid
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            return int(f.read().split()[0])

    def agent_file(self, agent, name):
        return os.path.join(self.home, "qel", "kestery", agent, name)

    def run(self, *args):
        subprocess.run(self.argv + list(args), env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def start(self, *args, trace=False):
        env = dict(self.env, QEL_TRACE="1") if trace else self.env
        return subprocess.Popen(self.argv + list(args), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if trace else subprocess.DEVNULL)


def wait_for(path, seconds):
    end = time.time() + seconds
    while not os.path.exists(path):
        if time.time() > end:
            return False
        time.sleep(0.005)
    return True


def read_lines(sources):
    """Notes when each line naming a bench alarm arrives on any of the
    (stream, pattern, arrivals) sources, until all of them end. One thread
    reads them all, so a line written before another is never noted later
    (reading on also keeps a tracing listener from blocking on its pipe)."""
    sel = selectors.DefaultSelector()
    rests = {}
    for stream, pattern, arrivals in sources:
        sel.register(stream, selectors.EVENT_READ, (pattern, arrivals))
        rests[stream] = b""
    while rests:
        for key, _ in sel.select():
            now = time.time()
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                sel.unregister(key.fileobj)
                del rests[key.fileobj]
                continue
            pattern, arrivals = key.data
            *lines, rests[key.fileobj] = (rests[key.fileobj] + chunk).split(b"\n")
            for line in lines:
                m = pattern.search(line)
                if m:
                    arrivals.setdefault(m.group(1).decode(), now)


def delays_ms(arrivals, pending):
    return sorted((arrivals[m] - e) * 1000.0 for m, e in pending.items() if m in arrivals)


def spread(values):
    return (f"min {min(values):.0f} ms, median {statistics.median(values):.0f} ms, "
            f"max {max(values):.0f} ms")


def stop(program, agent, listener):
    try:
        os.remove(program.agent_file(agent, "ready"))
    except FileNotFoundError:
        pass
    try:
        listener.wait(timeout=30)
    except subprocess.TimeoutExpired:
        listener.kill()
        listener.wait()


def start_listener(program, agent, trace):
    """A listener that has gone idle, with the threads reading its output."""
    listener = program.start("poll", agent, "--poll-ms", "500", trace=trace)
    events, fires = {}, {}
    sources = [(listener.stdout, EVENT, events)]
    if trace:
        sources.append((listener.stderr, FIRE, fires))
    threading.Thread(target=read_lines, args=(sources,), daemon=True).start()
    if not wait_for(program.agent_file(agent, ".idle-ready"), 120):
        stop(program, agent, listener)
        sys.exit(f"listener_latency: listener {agent} never went idle")
    return listener, events, fires


def run_phase(program, index, phase, alarms, repeating=False):
    """One listener started at `phase` of a second: the delays of its
    alarms' events and of the moments they began to fire."""
    agent = f"bench{index}"
    time.sleep((phase - time.time() % 1.0) % 1.0)
    listener, events, fires = start_listener(program, agent, trace=True)
    ready_phase = time.time() % 1.0
    # One alarm per second. The loop sees a new alarm at its next look at
    # the file, up to one poll interval after the write; an alarm whose write
    # ends later than that before its second measures the write, not the
    # loop, and is left out. The lead grows with the slowest write so far (a
    # Wine start of `kest alarm` can take a second or more).
    pending, late = {}, []
    epoch, lead = 0, 2.0
    for i in range(alarms):
        epoch = max(epoch + 1, int(time.time() + lead))
        message = f"bench-{index}-{i}"
        began = time.time()
        if repeating:
            # Re-armed an hour on at its fire, so it fires once here too.
            program.run("alarm", agent, "--every", "1h", "--first", str(epoch), message)
        else:
            program.run("alarm", agent, str(epoch), message)
        done = time.time()
        lead = max(lead, (done - began) + 1.5)
        if done > epoch - 0.6:
            late.append(message)
        pending[message] = epoch
    end = max(pending.values()) + 5
    while len(events) < len(pending) and time.time() < end:
        time.sleep(0.05)
    stop(program, agent, listener)
    missing = sorted(set(pending) - set(events))
    for message in late:
        del pending[message]
    return ready_phase, delays_ms(events, pending), delays_ms(fires, pending), missing, late


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kest", default="build/release/kest",
                        help="the program to run (a .exe runs under Wine)")
    parser.add_argument("--phases", type=int, default=4,
                        help="listeners, started this many even fractions of a second apart")
    parser.add_argument("--alarms-per-phase", type=int, default=6)
    parser.add_argument("--idle", type=float, default=20.0, help="seconds of idle measurement")
    parser.add_argument("--repeating", action="store_true",
                        help="set repeating alarms (--every 1h, first at the same seconds)")
    parser.add_argument("--home-under", metavar="DIR",
                        help="make the temporary home in DIR (default: the system's temporary "
                             "folder); /dev/shm shows what the fire costs without disk syncs")
    args = parser.parse_args()
    if args.phases < 1 or args.alarms_per_phase < 1:
        parser.error("--phases and --alarms-per-phase must be at least 1")

    home = tempfile.mkdtemp(prefix="qel-bench-", dir=args.home_under)
    try:
        return measure(Program(os.path.abspath(args.kest), home), args)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(program, args):
    events, fires, missing, late = [], [], [], []
    for index in range(args.phases):
        phase = index / args.phases
        ready_phase, ev, fi, miss, lt = run_phase(program, index, phase, args.alarms_per_phase,
                                                           args.repeating)
        print(f"started at .{round(phase * 1000):03d} s (idle-ready at "
              f".{round(ready_phase * 1000) % 1000:03d}): events after "
              f"{', '.join(f'{d:.0f}' for d in ev) or 'none'} ms; firing began after "
              f"{', '.join(f'{d:.0f}' for d in fi) or 'none'} ms")
        events += ev
        fires += fi
        missing += miss
        late += lt

    listener, _, _ = start_listener(program, "idle", trace=False)
    server = wineserver_pid(program.prefix) if program.wine else None
    pid = program.program_pid(listener)
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()  # under Wine, the Windows program itself
    cpu0, rss0, t0 = proc_cpu_seconds(pid), proc_rss_kib(pid), time.time()
    srv0 = proc_cpu_seconds(server) if server else 0.0
    time.sleep(args.idle)
    cpu1, rss1, t1 = proc_cpu_seconds(pid), proc_rss_kib(pid), time.time()
    srv1 = proc_cpu_seconds(server) if server else 0.0
    stop(program, "idle", listener)

    expected = args.phases * args.alarms_per_phase
    if events:
        print(f"event after the start of its alarm's second, {len(events)}/{expected} alarms: "
              f"{spread(events)} (target 0 to {LATE_LIMIT_MS:.0f} ms)")
    if fires:
        print(f"firing began after the start of the second: {spread(fires)}")
    for message in missing:
        print(f"  never fired: {message}")
    for message in late:
        print(f"  left out, written less than 0.6 s before its second: {message}")
    idle_pct = (cpu1 - cpu0) / (t1 - t0) * 100.0
    print(f"idle CPU over {t1 - t0:.0f} s: {idle_pct:.3f}% of one core "
          f"(target <= {IDLE_LIMIT_PCT}%, process {name})")
    if server:
        print(f"  wineserver meanwhile: {(srv1 - srv0) / (t1 - t0) * 100.0:.3f}% of one core")
    print(f"resident memory: {rss0} KiB -> {rss1} KiB")
    # Nothing may fire before its second begins, nor appear too late after it.
    late_ok = (bool(events) and min(events + fires) >= 0.0 and max(events) <= LATE_LIMIT_MS)
    ok = not missing and late_ok and idle_pct <= IDLE_LIMIT_PCT
    print("PASS" if ok else "MISS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
