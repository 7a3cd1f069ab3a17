#!/usr/bin/env python3
"""The Wine launcher (scripts/wine-run.py) driven with stand-in programs in
place of Wine: which starts it repeats, how many starts it makes, and what
the caller gets.

Each stand-in is a small shell script given to the launcher where Wine would
be; it appends a line to a start log on every start, so the count of starts
is read from the log, not guessed from the launcher's output.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                        "wine-run.py")
WINE_ERR = "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018"


class Run:
    def __init__(self, code, out, err, starts):
        self.code, self.out, self.err, self.starts = code, out, err, starts


def launch(script, env=None):
    """Runs the launcher on `script` (sh text; $LOG is the start log)."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "starts")
        full_env = dict(os.environ, LOG=log, **(env or {}))
        proc = subprocess.run([sys.executable, LAUNCHER, "/bin/sh", "-c",
                               'echo start >>"$LOG"\n' + script, "prog.exe"],
                              capture_output=True, env=full_env, timeout=60)
        starts = 0
        if os.path.exists(log):
            with open(log) as f:
                starts = len(f.readlines())
        return Run(proc.returncode, proc.stdout.decode(), proc.stderr.decode(), starts)


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def retry_lines(err):
    return [line for line in err.splitlines() if line.startswith("wine-run: ")]


class LauncherCases(unittest.TestCase):
    def test_table(self):
        # name, stand-in, expected starts, exit code, stdout, retry lines
        first_only = ('if [ "$(wc -l <"$LOG")" -eq 1 ]; then echo "%s" >&2; exit 1; fi\n'
                      'echo ran; exit 0' % WINE_ERR)
        cases = [
            ("exits 1 silently: every start retried, three in all",
             "exit 1", 3, 1, "", 2),
            ("exits 1 with only Wine's line: retried, three in all",
             'echo "%s" >&2; exit 1' % WINE_ERR, 3, 1, "", 2),
            ("fails silently on the first start only: one retry, then its result",
             first_only, 2, 0, "ran\n", 1),
            ("prints and exits 1: a test that ran and failed is not retried",
             "echo FAILED; exit 1", 1, 1, "FAILED\n", 0),
            ("says something of its own on stderr and exits 1: not retried",
             "echo 'cannot open file' >&2; exit 1", 1, 1, "", 0),
            ("Wine's line, then the program's own: not retried",
             'echo "%s" >&2; echo "mine" >&2; exit 1' % WINE_ERR, 1, 1, "", 0),
            ("exits 0: one start", "echo ok", 1, 0, "ok\n", 0),
            ("exits 0 silently: one start", "exit 0", 1, 0, "", 0),
            ("exits 3 silently: another code is the program's own",
             "exit 3", 1, 3, "", 0),
            ("crashes after printing: not retried, ends by the same signal",
             "echo partial; kill -SEGV $$", 1, -signal.SIGSEGV, "partial\n", 0),
        ]
        for name, script, starts, code, out, retries in cases:
            with self.subTest(name):
                r = launch(script)
                self.assertEqual(r.starts, starts, name + "\n" + r.err)
                self.assertEqual(r.code, code, name + "\n" + r.err)
                self.assertEqual(r.out, out, name)
                self.assertEqual(len(retry_lines(r.err)), retries, name + "\n" + r.err)

    def test_retry_line_names_wines_cause(self):
        r = launch('if [ "$(wc -l <"$LOG")" -eq 1 ]; then echo "%s" >&2; exit 1; fi' % WINE_ERR)
        lines = retry_lines(r.err)
        self.assertEqual(len(lines), 1, r.err)
        self.assertIn("prog.exe never started", lines[0])
        self.assertIn("c0000018", lines[0])
        self.assertIn("2 of 3", lines[0])
        # The held Wine line went into the retry line, not on its own.
        self.assertEqual(r.err.count("c0000018"), 1, r.err)

    def test_retries_are_appended_to_the_log_the_environment_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            retries = os.path.join(tmp, "retries")
            with open(retries, "w") as f:
                f.write("an earlier line\n")
            r = launch("exit 1", env={"WINE_RUN_LOG": retries})
            with open(retries) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "an earlier line")
            self.assertEqual(lines[1:], retry_lines(r.err), r.err)
            self.assertEqual(len(lines), 3, lines)
            # A start that ran adds nothing.
            launch("echo ok", env={"WINE_RUN_LOG": retries})
            with open(retries) as f:
                self.assertEqual(len(f.read().splitlines()), 3)

    def test_wine_lines_before_the_program_are_kept_in_order(self):
        r = launch('echo "%s" >&2; echo second >&2; echo out; exit 1' % WINE_ERR)
        self.assertEqual(r.err.splitlines(), [WINE_ERR, "second"])
        self.assertEqual(r.starts, 1)

    def test_wine_lines_of_a_run_that_is_not_retried_are_shown(self):
        # The last start's Wine line must reach the log: it names the cause
        # of a failure that was not retried (or ran out of starts).
        r = launch('echo "%s" >&2; exit 1' % WINE_ERR)
        self.assertEqual(r.starts, 3)
        self.assertTrue(r.err.rstrip().endswith(WINE_ERR), r.err)

    def test_signals_reach_the_program_and_stop_retries(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "starts")
            ready = os.path.join(tmp, "ready")
            # The program says it is up, then waits; SIGTERM makes it exit 1
            # silently, which would look like a failed start had it not been
            # signalled.
            script = ('echo start >>"$LOG"; trap "exit 1" TERM; : >"$READY"; '
                      'while :; do sleep 0.05; done')
            # A session of its own, so that a failed case leaves no looping
            # program behind: the whole group is killed on the way out.
            proc = subprocess.Popen([sys.executable, LAUNCHER, "/bin/sh", "-c", script],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=dict(os.environ, LOG=log, READY=ready),
                                    start_new_session=True)
            self.addCleanup(kill_group, proc)
            deadline = time.monotonic() + 30
            while not os.path.exists(ready):
                self.assertLess(time.monotonic(), deadline, "the program never started")
                time.sleep(0.02)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 1, err)
            with open(log) as f:
                self.assertEqual(len(f.readlines()), 1, err)
            self.assertEqual(retry_lines(err.decode()), [])

    def test_a_process_left_holding_the_output_does_not_hold_the_launcher(self):
        # As Wine's background programs do when a start brings them up: the
        # launcher returns the program's result while the holder lives on.
        with tempfile.TemporaryDirectory() as tmp:
            holder = os.path.join(tmp, "holder")
            proc = subprocess.Popen(
                [sys.executable, LAUNCHER, "/bin/sh", "-c",
                 'sleep 300 & echo $! >"$HOLDER"; echo done; exit 0'],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, HOLDER=holder))
            try:
                code = proc.wait(timeout=120)
            finally:
                with open(holder) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            self.assertEqual(code, 0)
            self.assertEqual(proc.stdout.read(), b"done\n")
            proc.stdout.close()
            proc.stderr.close()

    def test_no_program_is_a_usage_error(self):
        proc = subprocess.run([sys.executable, LAUNCHER], capture_output=True)
        self.assertEqual(proc.returncode, 64)
        self.assertIn(b"usage", proc.stderr)


if __name__ == "__main__":
    unittest.main()
