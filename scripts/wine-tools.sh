# Sourced by the scripts that run Windows programs under Wine.
#
# Debian's wine64 package keeps its programs outside PATH unless the "wine"
# wrapper package is installed too: find_wine_tool NAME... prints the first
# one found, or ends the script with a line saying what to install.
find_wine_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return; fi
  done
  echo "$(basename "$0"): none of $* found; run scripts/setup.sh --windows" >&2
  exit 1
}

# Sets the array wine_run to the command that starts a Windows program:
# "${wine_run[@]}" PROGRAM.exe ARG... Every start goes through the launcher
# wine-run.py, which starts the program again when Wine failed before the
# program ran (see there); ctest's emulator is the same command.
set_wine_run() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  # The system's own interpreter first: a version manager's shim in front
  # of it costs a few tenths of a second per start.
  local python=/usr/bin/python3
  [ -x "$python" ] || python=$(command -v python3) || {
    echo "$(basename "$0"): python3 not found; run scripts/setup.sh --windows" >&2
    exit 1
  }
  wine_run=("$python" "$here/wine-run.py" "$(find_wine_tool wine64 wine)")
}

# Exports the settings of wine.env (see there), each unless the environment
# sets it already (not empty), a relative WINEPREFIX taken from the source folder.
wine_settings() {
  local here name value
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  while IFS='=' read -r name value; do
    case "$name" in '' | '#'*) continue ;; esac
    if [ "$name" = WINEPREFIX ] && [ "${value#/}" = "$value" ]; then value="$(dirname "$here")/$value"; fi
    if [ -n "${!name:-}" ]; then export "${name?}"; else export "$name=$value"; fi
  done <"$here/wine.env"
}
