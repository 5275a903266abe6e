#!/usr/bin/env bash
# Runs the tests under the compilers' sanitizers, each build in its own tree
# under build/ (the venvs' installed modules are left alone):
#
#   python  the module built with AddressSanitizer and UndefinedBehaviorSanitizer
#           for each interpreter, and the whole pytest suite run against it
#   native  the engine's C++ tests (tests/native) built plain, with
#           ASan+UBSan (leak checking on) and with ThreadSanitizer, run by ctest
#
# Usage: scripts/sanitize.sh [python] [native]     (both when none is named)
# VELK_SANITIZE_TESTS names the pytest paths of the python section (default:
# tests, the whole suite), for example tests/test_async.py.
# Needs the venvs that scripts/test.sh sets up.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(python native)
for section in "${sections[@]}"; do
  case $section in
    python|native) ;;
    *) echo "usage: $0 [python] [native]" >&2; exit 2 ;;
  esac
done

set -e
install_debian_packages
# cmake is otherwise only fetched into pip's build environments.
cmake --version >/dev/null 2>&1 || VELK_DEBS=cmake install_debian_packages
set +e
jobs=$(nproc 2>/dev/null || echo 2)

# configure_and_build DIR CMAKE-ARGS...
configure_and_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" "$@" >"$dir/velk-configure.log" 2>&1 \
    || { cat "$dir/velk-configure.log" >&2; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/velk-build.log" 2>&1 \
    || { cat "$dir/velk-build.log" >&2; return 1; }
}

# The sanitizer runtimes the interpreter must load before anything else: a
# sanitized library dlopen'ed into an uninstrumented python cannot bring its
# own.
asan_preload() {
  local lib path paths=()
  for lib in libasan.so libubsan.so; do
    path=$(gcc -print-file-name="$lib")
    [ -e "$path" ] || { echo "no $lib from gcc (install g++)" >&2; return 1; }
    paths+=("$path")
  done
  (IFS=:; echo "${paths[*]}")
}

# The pybind11 CMake package for a venv's interpreter: the venv's own when it
# has one, else the release the build asks for, fetched once into build/.
pybind11_cmakedir() {
  local python=$1 target="$VELK_ROOT/build/pybind11" requirement
  if "$python" -m pybind11 --cmakedir 2>/dev/null; then return 0; fi
  if ! PYTHONPATH="$target" "$python" -m pybind11 --cmakedir 2>/dev/null; then
    requirement=$(grep -o '"pybind11[^"]*"' pyproject.toml | tr -d '"')
    log "fetching ${requirement:-pybind11} into $target (build tool only)"
    pip_quiet "$python" install --target "$target" "${requirement:-pybind11>=3.0,<3.1}" || return 1
    PYTHONPATH="$target" "$python" -m pybind11 --cmakedir
  fi
}

# Prints and counts the sanitizer reports written below a directory.
reports_found() {
  local dir=$1 file found=0
  for file in "$dir"/*; do
    [ -e "$file" ] || continue
    found=1
    echo "---- $file" >&2
    cat "$file" >&2
  done
  return $((1 - found))
}

run_python_section() {
  local minor=$1 venv python build site reports preload cmakedir origin rc
  venv=$(venv_dir "$minor")
  python="$venv/bin/python"
  [ -x "$python" ] || { echo "no venv for Python $minor: run scripts/test.sh first" >&2; return 1; }
  build="$VELK_ROOT/build/asan-$minor"
  site="$build/site"
  reports="$build/reports"

  cmakedir=$(pybind11_cmakedir "$python") || return 1
  log "building _velk_core with ASan+UBSan for Python $minor in $build"
  configure_and_build "$build" -DVELK_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$cmakedir" || return 1
  rm -rf "$site" "$reports"
  cmake --install "$build" --prefix "$site" >/dev/null || return 1
  mkdir -p "$reports"
  preload=$(asan_preload) || return 1

  # Leak checking stays off in the interpreter: CPython (and pybind11's
  # internals) keep objects alive to the end on purpose, and every allocation
  # of ours is made under interpreter frames, so a suppression broad enough
  # to silence CPython would silence us too. The native section checks the
  # engine for leaks in a process that is all ours. PYTHONMALLOC=malloc sends
  # Python's own objects through ASan's allocator as well. ASan reports go to
  # files, so that one in a subprocess whose output a test captures is still
  # seen. UBSan's log_path is not honoured when it runs beside ASan (gcc's
  # runtimes are separate libraries): its reports go to standard error, and
  # halt_on_error ends the process, which every subprocess test checks.
  local -a env=(
    "LD_PRELOAD=$preload"
    "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    "PYTHONMALLOC=malloc"
    "PYTHONPATH=$site"
  )
  origin=$(env "${env[@]}" "$python" -c 'import _velk_core; print(_velk_core.__file__)') || return 1
  case $origin in
    "$site"/*) ;;
    *) echo "the sanitizer build is not the one imported: $origin" >&2; return 1 ;;
  esac

  log "pytest under Python $minor with ASan+UBSan ($origin)"
  env "${env[@]}" "$python" -m pytest -q -p no:cacheprovider ${VELK_SANITIZE_TESTS:-tests} </dev/null 2>&1 \
    | tee "$build/pytest.log"
  rc=${PIPESTATUS[0]}
  if reports_found "$reports"; then
    echo "sanitizer reports under Python $minor (above)" >&2
    rc=1
  fi
  if grep -q -E "runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$build/pytest.log"; then
    echo "sanitizer reports in the output under Python $minor (above)" >&2
    rc=1
  fi
  return $rc
}

run_native_section() {
  local kind dir rc status=0
  for kind in plain address thread; do
    case $kind in
      plain) dir="$VELK_ROOT/build/native" ;;
      address) dir="$VELK_ROOT/build/native-asan" ;;
      thread) dir="$VELK_ROOT/build/native-tsan" ;;
    esac
    log "building the native tests ($kind) in $dir"
    local -a args=(-DVELK_BUILD_MODULE=OFF -DVELK_BUILD_NATIVE_TESTS=ON)
    if [ $kind = plain ]; then
      args+=(-DVELK_SANITIZE= -DCMAKE_BUILD_TYPE=Release)
    else
      args+=(-DVELK_SANITIZE=$kind -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    fi
    configure_and_build "$dir" "${args[@]}" || { status=1; continue; }
    # The sanitizer options come with each test (tests/native/CMakeLists.txt).
    log "ctest ($kind)"
    (cd "$dir" && ctest --output-on-failure </dev/null)
    rc=$?
    [ $rc -eq 0 ] || status=1
  done
  return $status
}

mkdir -p build
status=0
for section in "${sections[@]}"; do
  case $section in
    python)
      for minor in $(available_pythons); do
        run_python_section "$minor" || status=1
      done
      ;;
    native)
      run_native_section || status=1
      ;;
  esac
done
# On success the last lines are the last runner's own summary.
[ $status -eq 0 ] || log "sanitize: FAILED"
exit $status
