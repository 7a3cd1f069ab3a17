#!/usr/bin/env bash
# Checks of the Windows programs that need Wine from the outside, run by the
# Windows build's ctest (see CMakeLists.txt):
#
#   wine-checks.sh interrupt BUILD_DIR     SIGINT to a Wine process raises the interrupt flag
#   wine-checks.sh end-to-end BUILD_DIR    kest.exe delivers an alarm and a message, then ends
#   wine-checks.sh local-time ZONE BUILD_DIR
#                                          the local-time tests with Wine's zone set to ZONE
#   wine-checks.sh start-fault BUILD_DIR   with Wine's start failure forced on the first start,
#                                          tests fail when started alone, pass through wine-run.py
#
# BUILD_DIR holds kest.exe and unit_tests.exe. The Wine settings are those
# of scripts/wine.env.
set -euo pipefail

check=${1:?"usage: wine-checks.sh interrupt|end-to-end|start-fault BUILD_DIR | local-time ZONE BUILD_DIR"}
shift
if [ "$check" = local-time ]; then
  zone=${1:?"local-time needs a zone name"}
  shift
fi
build=$(cd "${1:?"a build folder is needed"}" && pwd)

# shellcheck source=wine-tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-tools.sh"
set_wine_run
# A fresh Wine prefix maps drive Z: to the Linux root, so a Linux path names
# itself under Z: without asking winepath (one more Wine program start that
# can fail on a loaded machine and leave an empty path behind).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

wine_settings
work="$build/wine-checks/$check${zone:+-${zone//\//-}}"
rm -rf "$work" && mkdir -p "$work"

# Console interrupts: a Windows process without a console cannot raise a
# control event itself, but Wine turns SIGINT from Linux into CTRL_C_EVENT.
# The helper registers the interrupt flag, marks that it did, and exits 0
# once the flag is up.
check_interrupt() {
  local marker="$work/interrupt-registered"
  local marker_w
  marker_w=$(windows_path "$marker")
  # Starts the helper and waits up to 120 s for its marker. Once, on a loaded
  # CI machine, a helper got no further than its start for 30 s (it usually
  # marks within a second), so a start that never reaches the marker is tried
  # once more, and what it printed is shown; the verdict on the flag is never
  # retried.
  start_interrupt_helper() {
    rm -f "$marker"
    "${wine_run[@]}" "$build/unit_tests.exe" --qel-helper w_wait_interrupt "$marker_w" \
      </dev/null >"$work/interrupt.out" 2>&1 &
    child=$!
    local _
    for _ in $(seq 1200); do
      [ -e "$marker" ] && return 0
      kill -0 "$child" 2>/dev/null || break
      sleep 0.1
    done
    local status=0
    if kill -0 "$child" 2>/dev/null; then
      echo "wine-checks: the helper has not registered its flag after 120 s" >&2
      kill "$child" 2>/dev/null || true
    else
      wait "$child" || status=$?
      echo "wine-checks: the helper ended (exit code $status) before registering its flag" >&2
    fi
    echo "--- helper output" >&2
    cat "$work/interrupt.out" >&2 || true
    return 1
  }
  if ! start_interrupt_helper; then
    echo "wine-checks: starting the helper once more" >&2
    start_interrupt_helper || exit 1
  fi
  kill -INT "$child"
  if wait "$child" && grep -q "flag set" "$work/interrupt.out"; then
    echo "wine-checks: interrupt flag: passed"
  else
    echo "wine-checks: interrupt flag: FAILED" >&2
    cat "$work/interrupt.out" >&2
    exit 1
  fi
}

# End to end: a listener under Wine delivers an alarm and a message, then
# ends with exit code 0 once its ready file is deleted.
check_end_to_end() {
  local e2e="$work"
  mkdir -p "$e2e/home"
  QEL_HOME=$(windows_path "$e2e/home")
  export QEL_HOME
  local kest="$build/kest.exe"
  listener=""
  e2e_fail() {
    echo "wine-checks: end to end: FAILED: $*" >&2
    echo "--- listener stdout" >&2; cat "$e2e/out" >&2 || true
    echo "--- listener stderr" >&2; cat "$e2e/err" >&2 || true
    [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
    exit 1
  }
  # Waits up to 60 s for the command to succeed.
  e2e_wait() {
    local _
    for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
    return 1
  }
  "${wine_run[@]}" "$kest" poll w1 </dev/null >"$e2e/out" 2>"$e2e/err" &
  listener=$!
  e2e_wait test -e "$e2e/home/kestery/w1/.idle-ready" || e2e_fail "the listener never went idle"
  "${wine_run[@]}" "$kest" alarm w1 "$(($(date +%s) - 5))" hi </dev/null >/dev/null || e2e_fail "kest alarm failed"
  e2e_wait grep -q '<EVENT type="alarm"' "$e2e/out" || e2e_fail "the alarm never fired"
  [ "$(cat "$e2e/home/pulses/w1.json")" = "[]" ] || e2e_fail "the alarm file is not []"
  "${wine_run[@]}" "$kest" send w1 hello --from w2 </dev/null >/dev/null || e2e_fail "kest send failed"
  e2e_wait grep -qF '<EVENT type="msg" from="w2">hello</EVENT>' "$e2e/out" ||
    e2e_fail "the message never arrived"
  rm "$e2e/home/kestery/w1/ready" || e2e_fail "no ready file"
  e2e_wait bash -c "! kill -0 $listener 2>/dev/null" || e2e_fail "the listener did not end"
  local status=0
  wait "$listener" || status=$?
  listener=""
  [ "$status" -eq 0 ] || e2e_fail "the listener ended with exit code $status"
  echo "wine-checks: end to end: passed"
}

# The local-time tests, with the zone they are to expect named in
# QEL_TEST_ZONE. Windows programs take the zone from the system, which Wine
# (8.0 here) works out in each process from the host's TZ, so the running
# server's zone does not matter. A skipped test would mean the zone was not
# seen: that fails the check.
check_local_time() {
  [ -e "/usr/share/zoneinfo/$zone" ] || {
    echo "wine-checks: the host has no zone $zone (package tzdata)" >&2
    exit 1
  }
  local status=0
  TZ="$zone" QEL_TEST_ZONE="$zone" "${wine_run[@]}" "$build/unit_tests.exe" \
    --gtest_filter='LocalIsoTime.*:ParseWhen.LocalDateTimeMatchesTheLocalZone:PtTimestamp.*:Recurrence.FiringsAcrossCalendarEndsClockChangesAndMissedPeriods' \
    </dev/null >"$work/out" 2>&1 || status=$?
  cat "$work/out"
  if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \]' "$work/out" ||
    grep -q '^\[  SKIPPED \]' "$work/out"; then
    echo "wine-checks: local time in $zone: FAILED" >&2
    exit 1
  fi
  echo "wine-checks: local time in $zone: passed"
}

# Wine's start failure (see wine-run.py), forced on the first start through
# a library preloaded into Wine's loader (tests/support/wine_start_fault.c):
# a few unit tests started with Wine alone must fail as the start fails --
# exit code 1, nothing on standard output -- and the same tests started
# through the launcher must pass after exactly one retry.
check_start_fault() {
  local src lib filter
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/support/wine_start_fault.c"
  lib="$work/wine_start_fault.so"
  cc -shared -fPIC -O2 -Wall -o "$lib" "$src" || { echo "wine-checks: cannot build $lib" >&2; exit 1; }
  filter='EpochFromLocal.*:ParseWhen.*'
  local wine="${wine_run[2]}" status=0
  mkdir -p "$work/alone" "$work/launched"
  QEL_WINE_START_FAULT_DIR="$work/alone" LD_PRELOAD="$lib" \
    "$wine" "$build/unit_tests.exe" --gtest_filter="$filter" </dev/null \
    >"$work/alone.out" 2>"$work/alone.err" || status=$?
  if [ "$status" -ne 1 ] || [ -s "$work/alone.out" ] || ! grep -q c0000018 "$work/alone.err"; then
    echo "wine-checks: start fault: the forced fault did not fail the start (exit code $status)" >&2
    cat "$work/alone.out" "$work/alone.err" >&2
    exit 1
  fi
  status=0
  # Its own retry log: the forced retry is no start failure of the run's.
  QEL_WINE_START_FAULT_DIR="$work/launched" LD_PRELOAD="$lib" WINE_RUN_LOG="$work/retries" \
    "${wine_run[@]}" "$build/unit_tests.exe" --gtest_filter="$filter" </dev/null \
    >"$work/launched.out" 2>"$work/launched.err" || status=$?
  cat "$work/launched.out" "$work/launched.err"
  if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \]' "$work/launched.out" ||
    [ "$(grep -c '^wine-run: .* never started' "$work/launched.err")" -ne 1 ] ||
    [ "$(grep -c '^wine-run: .* never started' "$work/retries")" -ne 1 ]; then
    echo "wine-checks: start fault: FAILED through the launcher (exit code $status)" >&2
    exit 1
  fi
  echo "wine-checks: start fault: fails alone, passes after one retry through the launcher: passed"
}

case "$check" in
  interrupt) check_interrupt ;;
  end-to-end) check_end_to_end ;;
  local-time) check_local_time ;;
  start-fault) check_start_fault ;;
  *) echo "wine-checks: unknown check $check" >&2; exit 64 ;;
esac
