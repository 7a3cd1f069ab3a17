#!/usr/bin/env python3
"""Starts a Windows program under Wine for the tests, again when Wine failed
before the program ran.

    wine-run.py WINE PROGRAM.exe [ARG ...]

Debian's wine64 (8.0) is built without its preloader, so its loader sits at a
fixed address and the C library's heap starts at a random place above it.
Now and then (about one start in a few thousand) the heap already covers
0x7ffe0000 when Wine maps the shared user data there; Wine then prints

    err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018

and exits with code 1 before any of the Windows program has run. A test
suite makes hundreds of starts, so that is a red run now and then for no
fault of the code under test. This launcher is the one place every Wine start
of the test machinery goes through (ctest's cross-compiling emulator, the
scripts in this folder, the benchmarks), and it starts the program again --
three starts in all -- only when the start demonstrably never reached the
program:

  * exit code 1: what Wine's loader exits with when its set-up fails. A
    program that got as far as running exits with its own code, and a
    signal or a crash gives another one;
  * nothing at all on standard output: every program the tests start under
    Wine writes there once it runs (Google Test's banner, kest's events), so
    a single byte proves the program was reached;
  * standard error empty, or only Wine's own error lines ("err:..." and
    "wine: ..."): the start-up failure speaks only in those, and a program
    that failed by itself says something else;
  * no signal was passed on to the program: a start that was being
    interrupted is not started again.

Anything else -- any output, any other exit code -- is the program's own
result and is handed to the caller as it is: a test that ran and failed is
never run again. Each retry is announced with one line on standard error
that names the cause (Wine's line, or "no output at all"). When WINE_RUN_LOG
names a file, the line is appended there too: ctest shows nothing of an
entry that passed, so that file is where a run's retries are counted
(scripts/test-windows.sh prints the count at its end).

Standard output is passed through at once. Standard error is passed through
at once too, except for Wine's error lines at its very start, which are held
back until the program shows it ran (then they follow in order) or the start
is retried (then they go into the retry line). Standard input is inherited.
SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the launcher are passed on to the
program, so a script that signals the process it started reaches the program.
The exit code is the program's; a program ended by a signal ends the launcher
by the same signal.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

MAX_STARTS = 3
# How long output is still read after the program has ended.
OUTPUT_GRACE_S = 5.0

# Wine's own diagnostics: "err:channel:function ..." (with a thread-id prefix
# "0024:" once threads exist) and the loader's "wine: ..." lines.
WINE_LINE = re.compile(rb"^(?:[0-9a-f]{4,8}:)?(?:err:[\w-]*:|wine: )")

FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Attempt:
    """One start of the program, with its output passed on as it comes."""

    def __init__(self, argv, signals):
        self.stdout_bytes = 0
        self.held = []  # Wine's lines, held while nothing else was said
        self.other_stderr = False
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        signals.attach(self.proc)
        self.threads = [threading.Thread(target=self.copy_stdout, daemon=True),
                        threading.Thread(target=self.copy_stderr, daemon=True)]
        for t in self.threads:
            t.start()

    def copy_stdout(self):
        out = sys.stdout.buffer
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.stdout_bytes += len(chunk)
            write_all(out, chunk)

    def copy_stderr(self):
        err = sys.stderr.buffer
        for line in iter(self.proc.stderr.readline, b""):
            with self.lock:
                if not self.other_stderr and WINE_LINE.match(line):
                    self.held.append(line)
                    continue
                self.other_stderr = True
                held, self.held = self.held, []
            write_all(err, b"".join(held) + line)

    def wait(self):
        code = self.proc.wait()
        # What the program wrote is in the pipes when it ends, and is read
        # out at once. A process it left behind (Wine's background programs
        # when this start brought them up, a listener's handoff child) may
        # hold the pipes open for good, so their end is not waited for long.
        give_up = time.monotonic() + OUTPUT_GRACE_S
        for t in self.threads:
            t.join(max(0.0, give_up - time.monotonic()))
        return code

    def never_reached_program(self, code):
        return code == 1 and self.stdout_bytes == 0 and not self.other_stderr

    def release_held(self):
        if self.held:
            write_all(sys.stderr.buffer, b"".join(self.held))
            self.held = []

    def cause(self):
        if not self.held:
            return "no output at all"
        return self.held[-1].decode("utf-8", "replace").strip()


class Forwarder:
    """Passes the signals the launcher gets on to the running program. A
    signal that comes while a start is being made waits until the program
    exists, then follows it."""

    def __init__(self):
        self.proc = None
        self.pending = []
        self.signalled = False

    def forward(self, signum, _frame=None):
        self.signalled = True
        if self.proc is None:
            self.pending.append(signum)
            return
        try:
            self.proc.send_signal(signum)
        except ProcessLookupError:
            pass

    def attach(self, proc):
        self.proc = proc
        pending, self.pending = self.pending, []
        for signum in pending:
            self.forward(signum)


def write_all(stream, data):
    try:
        stream.write(data)
        stream.flush()
    except (BrokenPipeError, ValueError):
        # Whoever reads us went away; the program still runs to its end, as
        # it would have without a launcher in between.
        pass


def program_name(command):
    """The Windows program of a command line, for the retry line."""
    for arg in command[1:]:
        if arg.lower().endswith(".exe"):
            return os.path.basename(arg.replace("\\", "/"))
    # A program Wine finds by name ("wineboot"), or a stand-in.
    return os.path.basename(command[1] if len(command) > 1 else command[0])


def log_retry(line):
    """Appends a retry line to the file WINE_RUN_LOG names, if any. One write
    of one short line in append mode: lines of launchers running at once do
    not interleave. A log that cannot be written costs the count, not the run."""
    path = os.environ.get("WINE_RUN_LOG")
    if not path:
        return
    try:
        with open(path, "a", encoding="utf-8") as log:
            log.write(line)
    except OSError as e:
        write_all(sys.stderr.buffer, f"wine-run: cannot append to {path}: {e}\n".encode())


def wine_settings():
    """The NAME=VALUE lines of wine.env beside this file, a relative
    WINEPREFIX made absolute from the source folder."""
    here = os.path.dirname(os.path.abspath(__file__))
    settings = {}
    with open(os.path.join(here, "wine.env"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition("=")
                settings[name] = value
    prefix = settings.get("WINEPREFIX")
    if prefix is not None and not os.path.isabs(prefix):
        settings["WINEPREFIX"] = os.path.join(os.path.dirname(here), prefix)
    return settings


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: wine-run.py WINE PROGRAM.exe [ARG ...]\n")
        return 64
    for name, value in wine_settings().items():
        if not os.environ.get(name):
            os.environ[name] = value
    signals = Forwarder()
    for sig in FORWARDED:
        signal.signal(sig, signals.forward)

    for start in range(1, MAX_STARTS + 1):
        current = Attempt(argv[1:], signals)
        code = current.wait()
        if start < MAX_STARTS and not signals.signalled and current.never_reached_program(code):
            line = (f"wine-run: {program_name(argv[1:])} never started (exit code 1; "
                    f"{current.cause()}); starting it again ({start + 1} of {MAX_STARTS})\n")
            write_all(sys.stderr.buffer, line.encode())
            log_retry(line)
            continue
        current.release_held()
        if code < 0:
            # Ended by a signal: end the same way, so the caller sees it.
            signal.signal(-code, signal.SIG_DFL)
            os.kill(os.getpid(), -code)
            return 128 - code
        return code
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main(sys.argv))
