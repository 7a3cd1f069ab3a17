#!/usr/bin/env bash
# Makes the packages, each with a SHA-256 file beside it:
#
#   scripts/package.sh [--out DIR] [PRESET...]
#
#   windows  qel-v<version>-windows-x86_64.zip: its top folder is the plug-in
#            folder, with kest.exe, mid_iteration_alarm.exe, README.md and
#            docs/ at its root (where the host's plug-in registry points)
#   release  qel-v<version>-linux-x86_64.tar.gz: the install tree (bin/,
#            share/doc/qel/ with the README and docs/)
#
# Without a PRESET both are made. A build folder that was never configured is
# configured; the two programs are built when they are missing or out of
# date. The packages and their .sha256 files go to DIR (build/packages).
# The same commit packaged twice gives byte-identical archives
# (scripts/archive.py).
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
# Every entry carries the time of the commit, so one commit packaged twice
# gives the same bytes (SOURCE_DATE_EPOCH, when set, wins; outside a clone,
# the earliest time a ZIP can hold).
mtime=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}
# Stripping a Windows program stamps its header with the time of the strip,
# unless this names another.
export SOURCE_DATE_EPOCH="$mtime"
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

  # The install goes to a folder of its own (named like the package, which
  # makes it the archive's top folder); only the finished archive moves out.
  read -r kind stem component <"$build/package.txt"
  staging="$build/package-staging"
  rm -rf "$staging"
  cmake --install "$build" --component "$component" --prefix "$staging/$stem" --strip >/dev/null
  name="$stem.${kind/tgz/tar.gz}"
  python3 "$root/scripts/archive.py" "$kind" "$out/$name" "$staging/$stem" "$mtime"
  (cd "$out" && sha256sum "$name" >"$name.sha256")
  rm -rf "$staging"
  echo "package: $out/$name"
done
