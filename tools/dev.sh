#!/usr/bin/env bash
# One entry point for set-up, build, tests and the example.
#   bash tools/dev.sh setup     install system and Python packages (only what is missing)
#   bash tools/dev.sh build     setup, then build the native code and the module in place
#   bash tools/dev.sh test      build, then run every test (CTest and pytest)
#   bash tools/dev.sh example   build, then run the example
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${QUELLON_BUILD_DIR:-$root/build}"
py="${PYTHON:-python3}"
jobs="$(nproc)"

setup() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < tools/apt-packages.txt
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  local reqs=()
  while read -r req; do
    [[ -z "$req" || "$req" == \#* ]] && continue
    reqs+=("$req")
  done < tools/pip-packages.txt
  if ! "$py" - "${reqs[@]}" <<'PYEOF' 2>/dev/null; then
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit(1)
for line in sys.argv[1:]:
    r = Requirement(line)
    try:
        v = version(r.name)
    except PackageNotFoundError:
        sys.exit(1)
    if r.specifier and not r.specifier.contains(v, prereleases=True):
        sys.exit(1)
PYEOF
    echo "setup: installing Python packages" >&2
    "$py" -m pip install -q "${reqs[@]}"
  fi
}

build() {
  setup
  local cmake_bin ninja_bin
  cmake_bin="$("$py" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null || command -v cmake)"
  ninja_bin="$(command -v ninja || "$py" -c 'import ninja, os; print(os.path.join(ninja.BIN_DIR, "ninja"))')"
  if [[ ! -f "$build_dir/build.ninja" ]]; then
    "$cmake_bin" -S "$root" -B "$build_dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja_bin" \
      -DCMAKE_BUILD_TYPE=Release -DQUELLON_INPLACE=ON -DQUELLON_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null
  fi
  "$cmake_bin" --build "$build_dir" -j "$jobs"
}

run_tests() {
  build
  local ctest_bin status=0
  ctest_bin="$(dirname "$("$py" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null || command -v cmake)")/ctest"
  [[ -x "$ctest_bin" ]] || ctest_bin=ctest
  (cd "$build_dir" && "$ctest_bin" -j "$jobs" --output-on-failure --timeout 1200) || status=1
  local rc=0
  "$py" -m pytest -q tests || rc=$?
  # pytest's 5 means no test collected: that is not a failure of the code.
  if [[ $rc -ne 0 && $rc -ne 5 ]]; then status=1; fi
  return $status
}

example() {
  build
  "$py" examples/quickstart.py
}

case "${1:-}" in
  setup) setup ;;
  build) build ;;
  test) run_tests ;;
  example) example ;;
  *) echo "usage: bash tools/dev.sh {setup|build|test|example}" >&2; exit 2 ;;
esac
