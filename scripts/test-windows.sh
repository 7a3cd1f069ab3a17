#!/usr/bin/env bash
# Cross-builds the Windows programs (the windows preset, mingw-w64) and runs
# their tests under Wine, in a private Wine prefix inside the build folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh --windows
source scripts/deps.env

cmake --preset windows >/dev/null
cmake --build --preset windows

# Debian's wine64 package keeps its programs outside PATH unless the "wine"
# wrapper package is installed too.
find_wine_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return; fi
  done
  echo "test-windows: none of $* found; run scripts/setup.sh --windows" >&2
  exit 1
}
wine=$(find_wine_tool wine64 wine)
# A fresh Wine prefix maps drive Z: to the Linux root, so a Linux path names
# itself under Z: without asking winepath (one more Wine program start that
# can fail on a loaded machine and leave an empty path behind).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
wineserver=$(find_wine_tool wineserver)

# The same settings as the windows test preset. winedbg is disabled so a crash
# ends the test at once instead of waiting in the debugger.
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# One server for the whole run (each program would otherwise start and stop
# its own); its output goes nowhere so it holds no pipe of ours open. It
# refuses to start when a server for this prefix already runs, which is as good.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# wineboot creates the prefix on the first run and starts Wine's own
# background programs. Started here, with no pipes of ours, they cannot hold
# open the output pipe of the first test program (ctest would then wait for
# that pipe until its time-out).
[ -f "$WINEPREFIX/system.reg" ] || echo "test-windows: creating the Wine prefix"
"$wine" wineboot -i </dev/null >/dev/null 2>&1

# Every check runs, whatever the one before it gave; the failures are listed
# at the end and make the exit code non-zero. A check runs in a subshell so
# that its own "exit 1" ends only that check.
failures=()
check() {
  local name=$1
  shift
  if ! ("$@"); then
    failures+=("$name")
    echo "test-windows: $name: FAILED" >&2
  fi
}

check "ctest (unit tests and the regression program)" ctest --preset windows

# Console interrupts: a Windows process without a console cannot raise a
# control event itself, but Wine turns SIGINT from Linux into CTRL_C_EVENT.
# The helper registers the interrupt flag, marks that it did, and exits 0
# once the flag is up.
echo "test-windows: interrupt flag raised by SIGINT to a Wine process"
marker="$PWD/build/windows/interrupt-registered"
marker_w=$(windows_path "$marker")
# Starts the helper and waits up to 120 s for its marker. Once, on a loaded CI
# machine, a helper got no further than its start for 30 s (it usually marks
# within a second), so a start that never reaches the marker is tried once
# more, and what it printed is shown; the verdict on the flag is never retried.
start_interrupt_helper() {
  rm -f "$marker"
  "$wine" build/windows/unit_tests.exe --qel-helper w_wait_interrupt "$marker_w" \
    </dev/null >build/windows/interrupt.out 2>&1 &
  child=$!
  local _
  for _ in $(seq 1200); do
    [ -e "$marker" ] && return 0
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  local status=0
  if kill -0 "$child" 2>/dev/null; then
    echo "test-windows: the helper has not registered its flag after 120 s" >&2
    kill "$child" 2>/dev/null || true
  else
    wait "$child" || status=$?
    echo "test-windows: the helper ended (exit code $status) before registering its flag" >&2
  fi
  echo "--- helper output" >&2
  cat build/windows/interrupt.out >&2 || true
  return 1
}
check_interrupt() {
  if ! start_interrupt_helper; then
    echo "test-windows: starting the helper once more" >&2
    start_interrupt_helper || return 1
  fi
  kill -INT "$child"
  if wait "$child" && grep -q "flag set" build/windows/interrupt.out; then
    echo "test-windows: interrupt flag: passed"
  else
    cat build/windows/interrupt.out >&2
    return 1
  fi
}
check "interrupt flag" check_interrupt

# End to end: a listener under Wine delivers an alarm and a message, then
# ends with exit code 0 once its ready file is deleted.
echo "test-windows: kest.exe end to end"
check_end_to_end() {
  e2e="$PWD/build/windows/e2e"
  rm -rf "$e2e" && mkdir -p "$e2e/home"
  QEL_HOME=$(windows_path "$e2e/home")
  export QEL_HOME
  kest=build/windows/kest.exe
  listener=""
  e2e_fail() {
    echo "test-windows: end to end: $*" >&2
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
  "$wine" "$kest" poll w1 </dev/null >"$e2e/out" 2>"$e2e/err" &
  listener=$!
  e2e_wait test -e "$e2e/home/kestery/w1/.idle-ready" || e2e_fail "the listener never went idle"
  "$wine" "$kest" alarm w1 "$(($(date +%s) - 5))" hi </dev/null >/dev/null || e2e_fail "kest alarm failed"
  e2e_wait grep -q '<EVENT type="alarm"' "$e2e/out" || e2e_fail "the alarm never fired"
  [ "$(cat "$e2e/home/pulses/w1.json")" = "[]" ] || e2e_fail "the alarm file is not []"
  "$wine" "$kest" send w1 hello --from w2 </dev/null >/dev/null || e2e_fail "kest send failed"
  e2e_wait grep -qF '<EVENT type="msg" from="w2">hello</EVENT>' "$e2e/out" ||
    e2e_fail "the message never arrived"
  rm "$e2e/home/kestery/w1/ready" || e2e_fail "no ready file"
  e2e_wait bash -c "! kill -0 $listener 2>/dev/null" || e2e_fail "the listener did not end"
  status=0
  wait "$listener" || status=$?
  listener=""
  [ "$status" -eq 0 ] || e2e_fail "the listener ended with exit code $status"
  echo "test-windows: end to end: passed"
}
check "kest.exe end to end" check_end_to_end

if [ "${#failures[@]}" -gt 0 ]; then
  echo "test-windows: ${#failures[@]} check(s) FAILED:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "test-windows: every check passed"
