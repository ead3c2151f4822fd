#!/usr/bin/env bash
# One entry point for set-up, build, tests and the examples.
#   bash tools/dev.sh setup      install the missing system and Python packages
#   bash tools/dev.sh build      setup, then build the native code (the module in place, the
#                                C++ tests)
#   bash tools/dev.sh test       build, then run every test (CTest, then pytest)
#   bash tools/dev.sh test-plain build, then run the tests that the sanitizer run leaves out:
#                                the C++ tests named Heavy*, those of the CGAL oracle files and
#                                of the memory-limit files (plain-pass-tests.txt), and the
#                                pytest tests marked heavy or unsanitized; CI runs the others
#                                under the sanitizers only
#   bash tools/dev.sh example [OPTIONS]
#                                build the module (with the packages it and the examples need:
#                                those above the "# [tests]" line of each list; the C++ tests
#                                are left to `build` and `test`), then run the example: a
#                                coax-fed patch antenna built in
#                                Python and meshed by quellon, to |S11|, its resonance and its
#                                pattern (patch_antenna.png and patch_antenna.s1p, in the tree's
#                                root); OPTIONS go to examples/patch_antenna.py (--coarse ...)
#   bash tools/dev.sh example-wr90 [OPTIONS]
#                                build the module as `example` does, then run the mesh-file
#                                example: a gmsh mesh of a WR-90
#                                guide to S-parameters and wr90.s2p (in the tree's root); OPTIONS
#                                go to examples/wr90.py
#   bash tools/dev.sh kernels    build, then run the sparse solver's dense-product and
#                                factorisation tests again under two other OpenBLAS kernels
#   bash tools/dev.sh wheel      build, then the wheel of `pip install .` from that build,
#                                installed into a new virtual environment and imported there
#                                from outside the source tree
#   bash tools/dev.sh sanitize   build, then build with AddressSanitizer + UndefinedBehaviorSanitizer
#                                (build-sanitize/, linking the plain build's test code) and
#                                run the C++ tests on it, and pytest on its module (which
#                                links the plain build's component libraries)
#   bash tools/dev.sh sanitize-build
#                                the same builds, without the runs (CI starts it beside the tests)
#   bash tools/dev.sh sanitize-compile
#                                the sanitizer build's object files alone, which need nothing of
#                                the plain build (CI compiles them beside it, after setup)
#
# QUELLON_BATCH_LIBRARIES=1 compiles the library sources in batches in the plain build too,
# and the test files in batches four times larger (quicker from an empty compiler cache,
# slower to rebuild after an edit; CI sets it).
# QUELLON_BUILD_BENCHMARKS=1 builds the C++ benchmark programs (benchmarks/) in the plain
# build too (CI sets it, so that they are compiled at least once there).
# QUELLON_BENCHMARK_OPTIMISATION (e.g. -O0) replaces the optimisation of the benchmark
# programs' own files (CI, which runs none of them, sets -O0; timings need the default).
# QUELLON_WARNINGS_AS_ERRORS=1 turns every compiler warning into an error (CI reads its builds'
# logs instead and fails on a warning located in our files).
#
# Python: $PYTHON when set, else python3 (the active virtual environment's, when one is
# active). A system Python that refuses pip installs (externally managed) is not
# changed: the project's own virtual environment .venv/ is made and used instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${QUELLON_BUILD_DIR:-$root/build}"
sanitize_dir="${QUELLON_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${QUELLON_JOBS:-$(nproc)}"
# Compiler cache entries shared by every checkout: paths below the tree are hashed
# relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The precompiled headers (cmake/quellon_component.cmake) are cached too, and the files
# that read them, though the headers are built moments before those files.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
# One compiler name for every build (CMake would pick c++ in one and g++ in another
# and miss the cache).
export CC="${CC:-gcc}" CXX="${CXX:-g++}"

# The packages of a list (tools/apt-packages.txt or tools/pip-packages.txt), one a line:
# with `module`, only those above its "# [tests]" line, which the module's build and the
# examples need; with `all`, every one.
listed_packages() {
  local list="$1" part="$2" line
  while read -r line; do
    [[ "$part" == module && "$line" == "# [tests]"* ]] && break
    [[ -z "$line" || "$line" == \#* ]] && continue
    echo "$line"
  done < "$list"
}

# install_system_packages module|all
install_system_packages() {
  local missing=()
  while read -r pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < <(listed_packages tools/apt-packages.txt "$1")
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Whether the interpreter $1 refuses pip installs (PEP 668) outside a virtual environment.
externally_managed() {
  "$1" - <<'PYEOF'
import os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not in_venv and os.path.isfile(marker) else 1)
PYEOF
}

# Sets $py to the interpreter every later step uses.
choose_python() {
  py="${PYTHON:-python3}"
  if [[ -z "${PYTHON:-}" && -z "${VIRTUAL_ENV:-}" ]] && externally_managed "$py"; then
    if [[ ! -x "$root/.venv/bin/python" ]]; then
      echo "setup: $("$py" -c 'import sys; print(sys.executable)') is externally managed;" \
        "making the project environment .venv/" >&2
      "$py" -m venv "$root/.venv"
    fi
    py="$root/.venv/bin/python"
  fi
  # The interpreter's own path, not a launcher's (a pyenv shim): the wheel's build names
  # it so too, and the same name keeps the build folder's configuration unchanged.
  py="$("$(command -v "$py")" -c 'import sys; print(sys.executable)')"
}

# install_python_packages module|all
install_python_packages() {
  local reqs=()
  while read -r req; do
    reqs+=("$req")
  done < <(listed_packages tools/pip-packages.txt "$1")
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
    echo "setup: installing Python packages into $("$py" -c 'import sys; print(sys.prefix)')" >&2
    "$py" -m pip install -q "${reqs[@]}"
  fi
}

# setup [module|all]: the packages of the lists (all by default).
setup() {
  install_system_packages "${1:-all}"
  choose_python
  install_python_packages "${1:-all}"
}

cmake_bin() {
  "$py" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null || command -v cmake
}

# build_options ON|OFF [cmake options...]: the options of a build folder, with the C++
# tests (ON) or without (OFF).
build_options() {
  local options="-DCMAKE_BUILD_TYPE=Release -DQUELLON_BUILD_TESTS=$1 -DPython_EXECUTABLE=$py"
  shift
  options+=" $*"
  [[ "${QUELLON_BATCH_LIBRARIES:-0}" == 1 ]] && options+=" -DQUELLON_BATCH_LIBRARIES=ON"
  [[ "${QUELLON_WARNINGS_AS_ERRORS:-0}" == 1 ]] && options+=" -DQUELLON_WARNINGS_AS_ERRORS=ON"
  echo "$options"
}

# configure_and_build DIR OPTIONS [TARGET]: configures DIR with OPTIONS (build_options)
# when it is new or its options (the interpreter among them) changed, then builds TARGET
# (everything when none is named; with `objects`, every object file and nothing linked).
configure_and_build() {
  local dir="$1" options="$2" target=() cmake ninja
  [[ -z "${3:-}" || "$3" == objects ]] || target=(--target "$3")
  cmake="$(cmake_bin)"
  ninja="$(command -v ninja || "$py" -c 'import ninja, os; print(os.path.join(ninja.BIN_DIR, "ninja"))')"
  # One command at a time configures and builds a folder (CI builds the sanitizer's
  # beside the plain steps, which check theirs is up to date); the lock goes with the
  # command's process.
  mkdir -p "$dir"
  local lock
  exec {lock}>"$dir/.dev-lock"
  flock "$lock"
  if [[ ! -f "$dir/build.ninja" || "$(cat "$dir/dev-options" 2>/dev/null)" != "$options" ]]; then
    # shellcheck disable=SC2086 # the options are words without blanks
    "$cmake" -S "$root" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" $options >/dev/null
    echo "$options" > "$dir/dev-options"
  fi
  if [[ "${3:-}" == objects ]]; then
    mapfile -t target < <("$ninja" -C "$dir" -t targets all | awk -F: '/\.o: / { print $1 }')
    target=(--target "${target[@]}")
  fi
  "$cmake" --build "$dir" -j "$jobs" "${target[@]}"
  exec {lock}>&-
}

# The plain build's options, with the C++ tests (ON) or without (OFF).
plain_options() {
  build_options "$1" -DQUELLON_PACKAGE_DIR="$root/quellon" -DQUELLON_BUILD_BENCHMARKS="$(benchmarks_option)" \
    -DQUELLON_BENCHMARK_OPTIMISATION="${QUELLON_BENCHMARK_OPTIMISATION:-}"
}

build() {
  setup
  configure_and_build "$build_dir" "$(plain_options ON)"
}

# The module alone, in the plain build's folder: what the examples import. A folder set
# up for the tests stays so (and builds no more than the module); a new one is set up
# without them, and `build` adds them later: the libraries compile alike either way, so
# nothing is compiled twice.
build_module() {
  setup module
  local options
  options="$(plain_options ON)"
  [[ "$(cat "$build_dir/dev-options" 2>/dev/null)" == "$options" ]] || options="$(plain_options OFF)"
  configure_and_build "$build_dir" "$options" _native
}

benchmarks_option() {
  [[ "${QUELLON_BUILD_BENCHMARKS:-0}" == 1 ]] && echo ON || echo OFF
}

ctest_bin() {
  local c
  c="$(dirname "$(cmake_bin)")/ctest"
  [[ -x "$c" ]] && echo "$c" || echo ctest
}

# run_pytest [pytest options...]: pytest over tests/; exit status 5 (nothing collected)
# is not a failure of the code. The test files are shared among worker processes
# (pytest-xdist), one per job up to four (each may hold a few GB); a file stays in one
# worker, so its module-wide fixtures are built once. The slowest tests are listed at the
# end: what a run's time goes to.
run_pytest() {
  local rc=0 workers=$((jobs < 4 ? jobs : 4))
  ((workers > 1)) || workers=0
  "$py" -m pytest -q -n "$workers" --dist loadfile --durations=15 "$@" tests || rc=$?
  [[ $rc -eq 0 || $rc -eq 5 ]]
}

# The pytest tests that only the plain pass runs (the sanitizer pass runs the others).
plain_only_marks="heavy or unsanitized"

# run_tests all|plain-pass [pytest options...]: the C++ tests (all, or those that the
# sanitizer pass leaves out: named Heavy*, or of the test files the plain build lists in
# plain-pass-tests.txt), then pytest.
run_tests() {
  build
  local status=0 select=()
  [[ "$1" == all ]] || select=(-R "$(cat "$build_dir/plain-pass-tests.txt")")
  shift
  (cd "$build_dir" && "$(ctest_bin)" -j "$jobs" --output-on-failure --timeout 1200 "${select[@]}") || status=1
  run_pytest "$@" || status=1
  return $status
}

# The examples import the in-place package from the source tree and write their files
# into the current folder (the tree's root).
# Options after the command go to the example (e.g. `example --coarse`).
example() {
  build_module
  PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" "$py" examples/patch_antenna.py "$@"
}

example_wr90() {
  build_module
  PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" "$py" examples/wr90.py "$@"
}

# The sparse solver's dense-product and factorisation tests under OpenBLAS's Haswell
# kernels (those of AMD and older Intel CPUs; with the 50k-unknown test of identical bits
# on any thread count) and its plain SSE3 kernels (Prescott): a result that leans on one
# kernel's rounding fails on any machine.
kernels() {
  build
  local status=0 tests='^(LowerProduct|DescendantUpdate|BunchKaufman|FrontFactor|NumericFactor|LdltSolver)\.'
  if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo; then
    (cd "$build_dir" && OPENBLAS_CORETYPE=Haswell "$(ctest_bin)" -j "$jobs" --output-on-failure --timeout 1200 \
      -R "$tests") || status=1
  else
    echo "kernels: this CPU has no AVX2 and FMA; the Haswell kernels are left out" >&2
  fi
  (cd "$build_dir" && OPENBLAS_CORETYPE=Prescott "$(ctest_bin)" -j "$jobs" --output-on-failure --timeout 1200 \
    -R "$tests" -E '(^|\.)Heavy') || status=1
  return $status
}

wheel() {
  build
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  # pip builds the wheel in the plain build's folder, configured as that build is (tests
  # and the in-place module included), so it compiles nothing again; the wheel holds
  # what the install rules pick.
  "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$tmp/dist" -C build-dir="$build_dir" \
    -C cmake.define.QUELLON_BUILD_TESTS=ON -C cmake.define.QUELLON_PACKAGE_DIR="$root/quellon" \
    -C cmake.define.QUELLON_BATCH_LIBRARIES="$([[ "${QUELLON_BATCH_LIBRARIES:-0}" == 1 ]] && echo ON || echo OFF)" \
    -C cmake.define.QUELLON_BUILD_BENCHMARKS="$(benchmarks_option)" \
    -C cmake.define.QUELLON_WARNINGS_AS_ERRORS="$([[ "${QUELLON_WARNINGS_AS_ERRORS:-0}" == 1 ]] && echo ON || echo OFF)" \
    -C cmake.define.QUELLON_BENCHMARK_OPTIMISATION="${QUELLON_BENCHMARK_OPTIMISATION:-}" "$root"
  "$py" -m venv "$tmp/venv"
  "$tmp/venv/bin/python" -m pip install -q "$tmp"/dist/quellon-*.whl threadpoolctl
  # From outside the tree: a small guide solved, and the kernels of its dense products
  # (AVX2 or better where the processor has them, unless OPENBLAS_CORETYPE names others).
  (cd "$tmp" && "$tmp/venv/bin/python" "$root/tools/installed_check.py" \
    --outside "$root" --fast-kernels)
}

# run_test_programs DIR: every test but the Heavy ones of DIR's test programs, each
# program run whole in shards, the shards `jobs` at a time. CTest starts a process per
# test, and an instrumented program takes a tenth of a second to start and to check for
# leaks at its end: over the 1700 tests, longer than most of them run. A shard is a list
# of names on the command line, not GoogleTest's sharding variables, which would reach
# the tests that start their own program again. For a failing shard the output of its
# failed tests is shown (all its output from the last test started, if it crashed).
run_test_programs() {
  local dir="$1" shards=$((2 * jobs)) logs="$1/test-logs" program name count failed=0 i
  rm -rf "$logs" && mkdir -p "$logs"
  local -a order=()
  for program in "$dir"/*/*_tests; do
    [[ -x "$program" ]] || continue
    name="$(basename "$program")"
    # Round robin over the test names, as GoogleTest shards.
    "$program" --gtest_list_tests --gtest_filter='-Heavy*:*.Heavy*' | awk -v shards=$shards -v out="$logs/$name" '
      /^[^ ]/ { suite = $1; next }
      /^ / { k = n++ % shards; names[k] = names[k] ":" suite $1 }
      END { for (i = 0; i < shards; i++) if (i in names) print substr(names[i], 2) > (out "-" i ".filter") }'
    count=$(cat "$logs/$name"-*.filter 2>/dev/null | tr ':' '\n' | wc -l)
    order+=("$count $program")
  done
  # The programs with the most tests first, so that the small ones fill the end.
  printf '%s\n' "${order[@]}" | sort -rn | while read -r _ program; do
    for ((i = 0; i < shards; i++)); do
      if [[ -f "$logs/$(basename "$program")-$i.filter" ]]; then echo "$program $i"; fi
    done
  done | (cd "$root" && QUELLON_SOURCE_DIR="$root" xargs -P "$jobs" -L 1 bash -c '
      base="'"$logs"'/$(basename "$0")-$1"
      if timeout 3600 "$0" --gtest_filter="$(cat "$base.filter")" > "$base.log" 2>&1; then
        echo "tests: $(basename "$0") shard $1: $(grep "PASSED" "$base.log" | tail -n 1)" >&2
      else
        echo "tests: $(basename "$0") shard $1 FAILED" >&2
        touch "$base.failed"
      fi')
  for f in "$logs"/*.failed; do
    [[ -e "$f" ]] || continue
    failed=1
    echo "=== ${f%.failed}.log" >&2
    awk '/^\[ RUN      \]/ { buf = ""; running = 1 }
         { buf = buf $0 "\n" }
         /^\[  FAILED  \] .*\(/ { printf "%s", buf; running = 0 }
         /^\[       OK \]/ { running = 0 }
         END { if (running) printf "%s", buf }' "${f%.failed}.log" >&2
  done
  return $failed
}

# C++ tests and pytest on an instrumented build. Tests named Heavy* (C++) or marked
# `heavy` or `unsanitized` (pytest) run in the plain test pass only, with the CGAL
# oracle tests, which the sanitizer build does not compile.
sanitize_build() {
  # The test programs' own code is not instrumented: the plain build compiles it once for
  # both builds.
  build
  local pkg="$sanitize_dir/package/quellon"
  mkdir -p "$pkg"
  for f in "$root"/quellon/*.py; do ln -sf "$f" "$pkg/"; done
  configure_and_build "$sanitize_dir" "$(sanitize_options)"
}

sanitize_options() {
  build_options ON -DQUELLON_SANITIZE=ON -DQUELLON_PACKAGE_DIR="$sanitize_dir/package/quellon" \
    -DQUELLON_TEST_CODE_FROM="$build_dir" -DQUELLON_MODULE_LIBRARIES_FROM="$build_dir"
}

# The sanitizer build's compiling: its object files, which need nothing of the plain build
# (its links take the plain build's test code and libraries). Installs nothing: it runs
# after `setup`, beside the plain build.
sanitize_compile() {
  choose_python
  configure_and_build "$sanitize_dir" "$(sanitize_options)" objects
}

sanitize() {
  sanitize_build
  local status=0 preload reports="$sanitize_dir/reports" pytest_log="$sanitize_dir/pytest.log" pytest_job
  # pytest and the C++ test programs run at once, the programs at a lower priority: each
  # fills the processor time that the other's last long tests leave. pytest's output
  # follows the programs'.
  # The interpreter is not instrumented: the ASan runtime is preloaded into it, with
  # libstdc++ so that ASan finds the C++ runtime it intercepts, and the interpreter's
  # own allocations at exit are not reported as leaks. PYTHONSAFEPATH keeps the source
  # tree (the plain build's module) off sys.path. Reports go to files, since pytest's
  # capture of standard error would lose them when a report ends the process.
  preload="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)"
  rm -rf "$reports" && mkdir -p "$reports"
  QUELLON_SANITIZE=1 PYTHONSAFEPATH=1 PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    run_pytest -p no:cacheprovider -o pythonpath="$sanitize_dir/package" -m "not ($plain_only_marks)" > "$pytest_log" 2>&1 &
  pytest_job=$!
  # The OpenCL runtime (PoCL and the LLVM it compiles with) keeps memory to the end:
  # its leaks, and only its, are suppressed. The leak check does not follow the dynamic
  # TLS of dlopen'ed libraries: after PoCL has loaded a few dozen kernel libraries its
  # record of those blocks holds stale addresses, and the check ended with "Tracer caught
  # signal 11" in a process that had passed every test. Memory held only there would be
  # reported, never missed.
  (renice -n 10 -p "$BASHPID" >/dev/null
   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0" \
     LSAN_OPTIONS="suppressions=$root/tools/lsan-opencl.supp" run_test_programs "$sanitize_dir") || status=1
  wait "$pytest_job" || status=1
  cat "$pytest_log"
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    status=1
  fi
  return $status
}

case "${1:-}" in
  setup) setup ;;
  build) build ;;
  test) run_tests all ;;
  test-plain) run_tests plain-pass -m "$plain_only_marks" ;;
  example) shift; example "$@" ;;
  example-wr90) shift; example_wr90 "$@" ;;
  kernels) kernels ;;
  wheel) wheel ;;
  sanitize-build) sanitize_build ;;
  sanitize-compile) sanitize_compile ;;
  sanitize) sanitize ;;
  *) echo "usage: bash tools/dev.sh {setup|build|test|test-plain|example|example-wr90|kernels|wheel|sanitize-build|sanitize-compile|sanitize}" >&2
     exit 2 ;;
esac
