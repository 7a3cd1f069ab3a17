#!/usr/bin/env bash
# Makes the packages with CPack, each with a SHA-256 file beside it:
#
#   scripts/package.sh [--out DIR] [PRESET...]
#
#   windows  qel-v<version>-windows-x86_64.zip: its top folder is the plug-in
#            folder, with kest.exe, mid_iteration_alarm.exe and README.md at
#            its root (where the host's plug-in registry points)
#   release  qel-v<version>-linux-x86_64.tar.gz: the install tree (bin/,
#            share/doc/qel/)
#
# Without a PRESET both are made. A build folder that was never configured is
# configured; the two programs are built when they are missing or out of
# date. The packages and their .sha256 files go to DIR (build/packages).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage="usage: package.sh [--out DIR] [release|windows|debug]..."

out="$root/build/packages"
presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out)
      out=${2:?"$usage"}
      shift 2
      ;;
    -*) echo "package: unknown option $1 ($usage)" >&2; exit 64 ;;
    *) presets+=("$1"); shift ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(release windows)

cd "$root"
source scripts/deps.env
mkdir -p "$out"
out=$(cd "$out" && pwd)

for preset in "${presets[@]}"; do
  build="$root/build/$preset"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "package: build/$preset is not configured yet: configuring and building it first"
    cmake --preset "$preset" >/dev/null
  fi
  nice -n 10 cmake --build "$build" --target kest mid_iteration_alarm >/dev/null ||
    { echo "package: building kest and mid_iteration_alarm in build/$preset failed" >&2; exit 1; }

  # CPack works in a folder of its own; only the finished archive moves out.
  staging="$build/cpack"
  rm -rf "$staging"
  (cd "$build" && cpack --config CPackConfig.cmake -B "$staging" >/dev/null)
  package=$(find "$staging" -maxdepth 1 -type f \( -name 'qel-*.zip' -o -name 'qel-*.tar.gz' \))
  if [ -z "$package" ] || [ "$(printf '%s\n' "$package" | wc -l)" -ne 1 ]; then
    echo "package: cpack in build/$preset made no single package" >&2
    exit 1
  fi
  name=$(basename "$package")
  mv -f "$package" "$out/$name"
  (cd "$out" && sha256sum "$name" >"$name.sha256")
  rm -rf "$staging"
  echo "package: $out/$name"
done
