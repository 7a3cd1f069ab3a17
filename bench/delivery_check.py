#!/usr/bin/env python3
"""Counts lost and duplicated messages while listeners end under load.

Six senders run `kest send` concurrently against agent "a1" while its
listener ends in one of three ways, and a new listener is started after each
end, as a host would:

  once     the host's one-shot cycle: `kest poll a1 msg --once` again after
           every return
  ready    the ready file deleted in the middle of the burst, then a restart
  kill     the listener killed (SIGKILL) in the middle of the burst, then a
           restart

Afterwards one more listener delivers whatever waits in the spool. Every
message whose `kest send` exited 0 must appear exactly once across all
listeners' standard output, with one exception: the kill may catch one
message between being printed or stored and being acknowledged, and its
sender then spools it too, so that one may appear twice. Prints, for each
way, "reported stored / lost / duplicated" and exits 1 when anything was
lost or duplicated beyond that.

    python3 bench/delivery_check.py [--kest build/release/kest] [--messages N]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SENDERS = 6
EVENT = re.compile(r'<EVENT type="msg" from="snd">(m\d+-\d+)</EVENT>')


class Listener:
    def __init__(self, kest, home, extra, outdir, n):
        self.out_path = os.path.join(outdir, f"listener-{n}.out")
        self.out = open(self.out_path, "wb")
        env = dict(os.environ, QEL_HOME=home)
        self.proc = subprocess.Popen(
            [kest, "poll", "a1"] + extra,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.DEVNULL, env=env)

    def wait(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        self.out.close()
        return code


def wait_for(pred, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


def run(kest, way, per_sender):
    work = tempfile.mkdtemp(prefix="qel-delivery-")
    try:
        home = os.path.join(work, "home")
        agent = os.path.join(home, "kestery", "a1")
        idle = os.path.join(agent, ".idle-ready")
        env = dict(os.environ, QEL_HOME=home)
        listeners = []

        def start(extra=None):
            if os.path.exists(idle):
                os.remove(idle)
            lst = Listener(kest, home, extra or [], work, len(listeners))
            listeners.append(lst)
            wait_for(lambda: os.path.exists(idle))
            return lst

        stored = []
        lock = threading.Lock()

        def sender(t):
            for i in range(per_sender):
                body = f"m{t}-{i}"
                r = subprocess.run([kest, "send", "a1", body, "--from", "snd"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                if r.returncode == 0:
                    with lock:
                        stored.append(body)

        threads = [threading.Thread(target=sender, args=(t,)) for t in range(SENDERS)]
        current = start(["msg", "--once"] if way == "once" else [])
        for th in threads:
            th.start()
        if way == "once":
            # The host's cycle: start again after every return.
            while any(th.is_alive() for th in threads):
                current.wait()
                current = start(["msg", "--once"])
        else:
            wait_for(lambda: len(stored) >= SENDERS * per_sender // 3)
            if way == "ready":
                os.remove(os.path.join(agent, "ready"))
                current.wait()
            else:
                current.proc.send_signal(signal.SIGKILL)
                current.wait()
            current = start()
        for th in threads:
            th.join()
        # Whatever still waits in the spool comes out of one more listener.
        if current.proc.poll() is None:
            os.remove(os.path.join(agent, "ready"))
            current.wait()
        current = start()
        os.remove(os.path.join(agent, "ready"))
        current.wait()

        seen = {}
        for lst in listeners:
            with open(lst.out_path, "r", encoding="utf-8", errors="replace") as f:
                for m in EVENT.finditer(f.read()):
                    seen[m.group(1)] = seen.get(m.group(1), 0) + 1
        lost = sum(1 for b in stored if seen.get(b, 0) == 0)
        duplicated = sum(1 for b in stored if seen.get(b, 0) > 1)
        unreported = sum(1 for b in seen if b not in set(stored))
        return len(stored), lost, duplicated, unreported
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kest", default="build/release/kest")
    ap.add_argument("--messages", type=int, default=50, help="messages per sender (default 50)")
    args = ap.parse_args()
    if not os.access(args.kest, os.X_OK):
        sys.exit(f"delivery_check: {args.kest} is not a program; build it first")
    bad = False
    print(f"{SENDERS} senders x {args.messages} messages each")
    print(f"{'way':8} {'reported stored':>16} {'lost':>6} {'duplicated':>11}")
    for way in ("once", "ready", "kill"):
        stored, lost, duplicated, unreported = run(args.kest, way, args.messages)
        print(f"{way:8} {stored:>16} {lost:>6} {duplicated:>11}"
              + (f"  ({unreported} delivered without being reported)" if unreported else ""))
        bad |= lost > 0 or duplicated > (1 if way == "kill" else 0)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
