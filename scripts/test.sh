#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer (debug) preset and runs the
# whole test suite through ctest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
source scripts/deps.env
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
