#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the regression
# program with its two disabled-by-default tests included. It also builds
# kest, so the README's quick start works right after it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
source scripts/deps.env
cmake --preset release >/dev/null
cmake --build --preset release --target mid_iteration_alarm kest
build/release/mid_iteration_alarm --gtest_also_run_disabled_tests "$@"
