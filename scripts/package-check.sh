#!/usr/bin/env bash
# The package as a user installs it, run by ctest (see CMakeLists.txt):
#
#   package-check.sh PRESET    PRESET is windows (the ZIP, under Wine) or a
#                              native preset (the .tar.gz)
#
# Makes the package of build/PRESET with scripts/package.sh, checks its
# SHA-256 file, unpacks it into the plug-in folder of a user profile and
# starts a listener from the build tree. While the host's plug-in registry
# (installed_plugins.json) is half written, and then names a folder without
# the agent program, the listener must carry on by itself. Once the registry
# names the unpacked package, the listener must hand over to the installed
# program: the HANDOFF line, the child as the agent's listener (a second
# READY line, its own pid in info.json), a message reaching it, and the
# child's exit code coming back as the listener's own.
set -euo pipefail

preset=${1:?"usage: package-check.sh PRESET"}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/$preset"
work="$build/package-check"
rm -rf "$work" && mkdir -p "$work"

listener=""
fail() {
  echo "package-check: FAILED: $*" >&2
  echo "--- listener stdout" >&2; cat "$work/out" >&2 2>/dev/null || true
  echo "--- listener stderr" >&2; cat "$work/err" >&2 2>/dev/null || true
  exit 1
}
# Waits up to 60 s for the command to succeed.
wait_for() {
  local _
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}

if [ "$preset" = windows ]; then
  # shellcheck source=wine-tools.sh
  source "$root/scripts/wine-tools.sh"
  set_wine_run
  run=("${wine_run[@]}")
  wine_settings
  # Wine gives a program started from Linux its own USERPROFILE, the
  # prefix's user folder, whatever the environment says: that is the
  # profile the listener looks in. ctest keeps the other listener checks of
  # this prefix away meanwhile (RESOURCE_LOCK), and the registry file goes
  # again at the end.
  profile="$WINEPREFIX/drive_c/users/$(id -un)"
  [ -d "$profile" ] || fail "no Wine user folder $profile (run scripts/test-windows.sh)"
  native_path() { printf 'Z:%s' "${1//\//\\}"; }
  exe=kest.exe
  package_glob='qel-*-windows-*.zip'
else
  run=()
  # Natively the profile is a folder of our own, found through HOME (with
  # USERPROFILE unset, as on a POSIX system).
  profile="$work/profile"
  unset USERPROFILE
  export HOME="$profile"
  native_path() { printf '%s' "$1"; }
  exe=kest
  package_glob='qel-*.tar.gz'
fi
plugins="$profile/.claude/plugins"
registry="$plugins/installed_plugins.json"
trap 'rm -rf "$registry" "$plugins/cache"; [ -z "$listener" ] || kill "$listener" 2>/dev/null || true' EXIT
unset KEST_HANDOFF_CHILD KEST_UNDER_WRAPPER QEL_TRAMPOLINE_GUARD LOCALAPPDATA

# 1. The package, as scripts/package.sh makes it, and its checksum; made
# again, it must be the same bytes.
bash "$root/scripts/package.sh" --out "$work/packages" "$preset" >/dev/null
package=$(find "$work/packages" -maxdepth 1 -name "$package_glob")
[ -n "$package" ] || fail "package.sh made no $package_glob"
(cd "$work/packages" && sha256sum --check --quiet "$(basename "$package").sha256") ||
  fail "the SHA-256 file does not match the package"
bash "$root/scripts/package.sh" --out "$work/again" "$preset" >/dev/null
cmp -s "$package" "$work/again/$(basename "$package")" ||
  fail "the same build packaged twice gave different bytes"

# 2. Unpacked into the profile's plug-in folder. The Windows package is the
# plug-in folder itself; the tarball is an install tree with the programs
# in bin/.
install_root="$plugins/cache/qel"
mkdir -p "$install_root"
(cd "$install_root" && cmake -E tar xf "$package")
top=$(basename "$package")
top="$install_root/${top%.zip}"
top="${top%.tar.gz}"
if [ "$preset" = windows ]; then
  install_dir="$top"
  doc_dir=""
  expected=(kest.exe mid_iteration_alarm.exe)
else
  install_dir="$top/bin"
  doc_dir="share/doc/qel/"
  expected=(bin/kest bin/mid_iteration_alarm)
fi
# The README and, beside it, every page it links to.
expected+=("${doc_dir}README.md")
for page in "$root"/docs/*.md; do expected+=("${doc_dir}docs/$(basename "$page")"); done
listing=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
[ "$listing" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "the package holds $(echo $listing), not ${expected[*]}"
installed="$install_dir/$exe"

write_registry() {
  printf '%s' "$1" >"$registry.tmp" && mv -f "$registry.tmp" "$registry"
}
registry_naming() {
  local path
  path=$(native_path "$1")
  path=${path//\\/\\\\}
  printf '{"version": 2, "plugins": {"qel@mokset": [{"scope": "user", "installPath": "%s", "version": "%s"}]}}' \
    "$path" "$(basename "$top")"
}

# 3. A listener from the build tree, with a half-written registry.
home="$work/home"
mkdir -p "$home"
QEL_HOME=$(native_path "$home")
export QEL_HOME
agent="$home/kestery/p1"
write_registry "$(registry_naming "$install_dir" | head -c 60)"
"${run[@]}" "$build/$exe" poll p1 </dev/null >"$work/out" 2>"$work/err" &
listener=$!
wait_for test -e "$agent/.idle-ready" || fail "the listener never went idle"

# Sends `text` with the build tree's kest and waits for its event.
delivered() {
  "${run[@]}" "$build/$exe" send p1 "$1" --from pk </dev/null >/dev/null || fail "kest send failed"
  wait_for grep -qF "<EVENT type=\"msg\" from=\"pk\">$1</EVENT>" "$work/out"
}
delivered "while the registry is half written" || fail "no delivery with a half-written registry"
# 4. A registry naming a folder without the agent program.
mkdir -p "$plugins/cache/empty"
write_registry "$(registry_naming "$plugins/cache/empty")"
delivered "while the folder is empty" || fail "no delivery with an empty install folder"
! grep -q HANDOFF "$work/err" || fail "a handoff without an installed program"
parent_pid=$(grep -o '"pid": *[0-9]*' "$agent/info.json" | grep -o '[0-9]*$')
[ -n "$parent_pid" ] || fail "no pid in info.json"

# 5. The registry names the package: the listener hands over at its next
# tick, and the child becomes p1's listener.
write_registry "$(registry_naming "$install_dir")"
wait_for grep -qF "HANDOFF:p1 target=" "$work/err" || fail "no HANDOFF line"
grep -F "HANDOFF:p1 target=" "$work/err" | grep -qF "$(basename "$top")" ||
  fail "the handoff target is not the installed program"
two_ready() { [ "$(grep -c 'READY:p1' "$work/err")" -eq 2 ]; }
wait_for two_ready || fail "the child never said READY"
child_pid=""
child_is_listener() {
  child_pid=$(grep -o '"pid": *[0-9]*' "$agent/info.json" 2>/dev/null | grep -o '[0-9]*$') &&
    [ -n "$child_pid" ] && [ "$child_pid" != "$parent_pid" ] && test -e "$agent/.idle-ready"
}
wait_for child_is_listener || fail "info.json never named the child"
if [ "$preset" != windows ]; then
  [ "$(readlink -f "/proc/$child_pid/exe")" = "$(readlink -f "$installed")" ] ||
    fail "pid $child_pid in info.json is not the installed program"
fi
delivered "after the handoff" || fail "the child got no message"
kill -0 "$listener" 2>/dev/null || fail "the listener did not wait for its child"

# 6. The child's end is the listener's end. Natively the child is killed,
# which gives a code only it can produce (128 + 9); under Wine the child is
# ended by deleting the ready file and must say TERMINATED once.
if [ "$preset" = windows ]; then
  want=0
  rm "$agent/ready" || fail "no ready file"
else
  want=137
  kill -KILL "$child_pid"
fi
wait_for bash -c "! kill -0 $listener 2>/dev/null" || fail "the listener did not end with its child"
status=0
wait "$listener" || status=$?
listener=""
[ "$status" -eq "$want" ] || fail "the listener ended with $status, its child with $want"
if [ "$preset" = windows ]; then
  [ "$(grep -c 'TERMINATED:p1' "$work/err")" -eq 1 ] || fail "not one TERMINATED line"
fi
echo "package-check: $(basename "$package") installed and handed over to: passed"
