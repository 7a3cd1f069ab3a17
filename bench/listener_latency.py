#!/usr/bin/env python3
"""Alarm latency and idle cost of a running listener.

Starts `kest poll` (--poll-ms 500) in a temporary home, adds 20 alarms for the
coming seconds with `kest alarm` while it runs, and records for each the delay
from the start of its epoch second to the moment its event line appears on
the listener's standard output. Then leaves the listener alone for 20 seconds
and reads its CPU time and resident memory from /proc.

Targets: every delay <= 600 ms; idle CPU <= 0.5% of one core; RSS flat.
Usage: bench/listener_latency.py [path/to/kest]   (default build/release/kest)
"""
import os
import re
import selectors
import subprocess
import sys
import tempfile
import time

KEST = sys.argv[1] if len(sys.argv) > 1 else "build/release/kest"
TICKS = os.sysconf("SC_CLK_TCK")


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


def main():
    home = tempfile.mkdtemp(prefix="qel-bench-")
    env = dict(os.environ, QEL_HOME=os.path.join(home, "qel"), HOME=home, USERPROFILE=home)
    env.pop("QEL_TRACE", None)
    listener = subprocess.Popen([KEST, "poll", "bench", "--poll-ms", "500"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    idle = os.path.join(home, "qel", "kestery", "bench", ".idle-ready")
    while not os.path.exists(idle):
        time.sleep(0.01)

    sel = selectors.DefaultSelector()
    sel.register(listener.stdout, selectors.EVENT_READ)
    pending = {}
    base = int(time.time()) + 2
    for i in range(20):
        epoch = base + i // 2  # two alarms per second over ten seconds
        message = f"bench-{i}"
        subprocess.run([KEST, "alarm", "bench", str(epoch), message], env=env, check=True)
        pending[message] = epoch

    delays = {}
    buf = b""
    deadline = time.time() + 30
    while pending and time.time() < deadline:
        for _key, _ in sel.select(timeout=0.05):
            chunk = os.read(listener.stdout.fileno(), 65536)
            now = time.time()
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                m = re.search(rb">(bench-\d+)</EVENT>$", line)
                if m and m.group(1).decode() in pending:
                    name = m.group(1).decode()
                    delays[name] = (now - pending.pop(name)) * 1000.0

    cpu0, rss0, t0 = proc_cpu_seconds(listener.pid), proc_rss_kib(listener.pid), time.time()
    time.sleep(20)
    cpu1, rss1, t1 = proc_cpu_seconds(listener.pid), proc_rss_kib(listener.pid), time.time()
    os.remove(os.path.join(home, "qel", "kestery", "bench", "ready"))
    listener.wait(timeout=10)

    worst = max(delays.values()) if delays else float("nan")
    print(f"alarm latency over {len(delays)}/20 alarms: "
          f"min {min(delays.values()):.0f} ms, max {worst:.0f} ms (target <= 600 ms)")
    for name, missing_epoch in pending.items():
        print(f"  never fired: {name} (epoch {missing_epoch})")
    idle_pct = (cpu1 - cpu0) / (t1 - t0) * 100.0
    print(f"idle CPU over {t1 - t0:.0f} s: {idle_pct:.3f}% of one core (target <= 0.5%)")
    print(f"resident memory: {rss0} KiB -> {rss1} KiB")
    ok = not pending and worst <= 600 and idle_pct <= 0.5
    print("PASS" if ok else "MISS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
