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
