#!/usr/bin/env bash
# Cross-builds the Windows programs (the windows preset, mingw-w64) and runs
# their tests under Wine, in a private Wine prefix inside the build folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh --windows
source scripts/deps.env

cmake --preset windows >/dev/null
cmake --build --preset windows

# shellcheck source=wine-tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-tools.sh"
set_wine_run
wineserver=$(find_wine_tool wineserver)

# The settings every Wine start here uses (scripts/wine.env).
wine_settings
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
"${wine_run[@]}" wineboot -i </dev/null >/dev/null 2>&1

# Every start that Wine failed and wine-run.py started again is counted here
# (ctest shows nothing of an entry that passed).
export WINE_RUN_LOG="$PWD/build/windows/wine-run-retries.log"
: >"$WINE_RUN_LOG"

# Besides the unit tests and the regression program, ctest runs the checks of
# scripts/wine-checks.sh: the console interrupt raised by SIGINT, kest.exe end
# to end, and the local-time tests in two zones; and scripts/package-check.sh:
# the ZIP installed as the host installs it, and a listener handing over to it.
status=0
ctest --preset windows || status=$?
retries=$(wc -l <"$WINE_RUN_LOG")
echo "test-windows: Wine failed to start a program $retries time(s); each was started again"
[ "$retries" -eq 0 ] || cat "$WINE_RUN_LOG"
exit "$status"
