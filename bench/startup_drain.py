#!/usr/bin/env python3
"""Time and peak memory of a listener's start-up drain over a full spool.

Fills a temporary home's spool for agent a1 with --rows waiting messages
(three senders, short bodies, one transaction), then runs
`kest poll a1 --once` under /usr/bin/time -v with standard output to
/dev/null: the listener delivers every waiting row at start-up and ends. The
spool is filled afresh before each of --runs runs; the median wall time and
the median peak resident memory are printed.

Targets: within 1.5x the time and 2x the memory of the drain that marked
every row in one transaction before writing any (1.4 s and 29 MiB for
100,000 rows when that was measured on the 2-core development machine).

The program under test is build/release/kest unless --kest names another.

Usage: bench/startup_drain.py [--kest PROGRAM] [--rows N] [--runs N]
"""
import argparse
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def fill(home, rows):
    # The listener creates and upgrades the table on its first open; the
    # columns written here are the ones every spool has had.
    folder = os.path.join(home, "kestery", "a1")
    os.makedirs(folder, exist_ok=True)
    db = sqlite3.connect(os.path.join(folder, "spool.db"))
    db.execute("PRAGMA journal_mode = WAL")
    db.execute(
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0)")
    db.execute("DELETE FROM messages")
    db.executemany(
        "INSERT INTO messages (from_id, body, created_at) VALUES (?, ?, strftime('%s', 'now'))",
        ((f"s{i % 3}", f"message {i}: a body of ordinary length") for i in range(rows)))
    db.commit()
    db.close()


def run_once(kest, home, rows):
    fill(home, rows)
    env = dict(os.environ, QEL_HOME=home)
    with open(os.devnull, "wb") as sink:
        done = subprocess.run(["/usr/bin/time", "-v", kest, "poll", "a1", "--once"],
                              stdout=sink, stderr=subprocess.PIPE, env=env, check=False)
    err = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        sys.exit(f"kest poll --once ended with {done.returncode}:\n{err}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    if not wall or not rss:
        sys.exit("no figures from /usr/bin/time:\n" + err)
    secs = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    left = sqlite3.connect(os.path.join(home, "kestery", "a1", "spool.db")).execute(
        "SELECT COUNT(*) FROM messages WHERE delivered = 0").fetchone()[0]
    if left:
        sys.exit(f"{left} rows still waiting after the drain")
    return secs, int(rss.group(1)) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kest", default=os.path.join(HERE, "..", "build", "release", "kest"))
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    times, mems = [], []
    with tempfile.TemporaryDirectory() as home:
        for i in range(args.runs):
            secs, mib = run_once(os.path.abspath(args.kest), home, args.rows)
            print(f"run {i + 1}: {secs:.2f} s, {mib:.1f} MiB peak")
            times.append(secs)
            mems.append(mib)
    print(f"start-up drain of {args.rows} rows: median {statistics.median(times):.2f} s, "
          f"{statistics.median(mems):.1f} MiB peak ({args.runs} runs)")


if __name__ == "__main__":
    main()
