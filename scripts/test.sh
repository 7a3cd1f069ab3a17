#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer (debug) preset and runs the
# whole test suite through ctest; then does the same for the Windows programs
# under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
source scripts/deps.env
cmake --preset debug >/dev/null
cmake --build --preset debug
# Both suites run whatever the first one gave; either failing fails the run.
status=0
ctest --preset debug || { status=1; echo "test: the native suite FAILED" >&2; }
# The same suite, cross-built for Windows and run under Wine.
bash scripts/test-windows.sh || { status=1; echo "test: the Windows suite FAILED" >&2; }
exit "$status"
