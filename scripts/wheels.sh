#!/usr/bin/env bash
# Builds the wheels for every supported interpreter, repairs them with
# auditwheel (hiredis, spdlog, fmt and libcrypto copied into the wheel) into
# dist/, then proves each one: installed into a fresh venv where the system's
# copies of those libraries are hidden, it imports and passes a smoke run
# (scripts/smoke_wheel.py) against a throwaway local redis-server. An
# unrepaired wheel is tried the same way first and must fail, which shows the
# hiding works.
#
# Interpreters found here are built by pip. The others (3.14 and 3.15 on
# Debian 12) are compiled here from their headers, taken from the sid chroot
# that scripts/test-sid.sh makes, so that they link against this machine's
# older glibc like the rest; their wheels are proven inside that chroot, on
# its own interpreters. Under CI a supported interpreter without a wheel
# fails the run. Needs root (the hiding uses a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/chroot.sh

tools="$VELK_ROOT/.venv/wheel-tools"
raw="$VELK_ROOT/dist/raw"
out="$VELK_ROOT/dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install_debian_packages
command -v unshare >/dev/null || VELK_DEBS=util-linux install_debian_packages
[ "$(id -u)" = 0 ] || { echo "wheels.sh needs root to hide the system libraries" >&2; exit 1; }

wheel_tools_venv "$tools"

status=0
rm -rf "$raw" "$out"/*.whl
mkdir -p "$raw" "$out"
pythons=$(available_pythons)
for minor in $pythons; do
  python=$(find_python "$minor")
  log "building the wheel for Python $minor"
  pip_quiet "$python" wheel . --no-deps -w "$raw"
done

# The other interpreters' wheels: one built here by pip, with the module
# compiled from that interpreter's headers in place of its own.
template=$(ls "$raw"/*.whl | head -n 1)
foreign=()
for minor in $VELK_SUPPORTED_PYTHONS; do
  case " $pythons " in *" $minor "*) continue ;; esac
  if ! headers=$(foreign_headers "$minor"); then
    log "no headers of Python $minor here (scripts/test-sid.sh makes the chroot that has them): no wheel for it"
    [ -z "${CI:-}" ] || status=1
    continue
  fi
  module=$(foreign_build "$minor" "$headers" "$tools/bin/python")
  log "making the wheel for Python $minor from $(basename "$template")"
  "$tools/bin/python" scripts/retag_wheel.py "$template" "$module" "$raw" >/dev/null
  foreign+=("$minor")
done

for wheel in "$raw"/*.whl; do
  log "repairing $(basename "$wheel")"
  PATH="$tools/bin:$PATH" auditwheel repair --wheel-dir "$out" "$wheel" >"$work/repair.log" 2>&1 \
    || { cat "$work/repair.log" >&2; exit 1; }
done
ls -l "$out"/*.whl

# Every file of the libraries a wheel must carry, under ROOT (empty: here).
system_libraries() {
  ls "$1"/usr/lib/x86_64-linux-gnu/lib{hiredis,hiredis_ssl,spdlog,fmt,crypto,ssl}.so* 2>/dev/null || true
}

# Runs a command in a private mount namespace where those files of this
# machine are hidden, each by an empty file bound over it.
without_system_libraries() {
  unshare --mount --propagation private bash -c '
    for f in '"$(echo $(system_libraries ""))"'; do mount --bind /dev/null "$f"; done
    exec "$@"' _ "$@"
}

server_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis_server=${VELK_REDIS_SERVER:-$(command -v redis-server || echo /usr/bin/redis-server)}
"$redis_server" --port "$server_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  >"$work/redis.log" 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; chroot_cleanup; rm -rf "$work"' EXIT

# judge MINOR KIND: says whether the smoke run in $work/run.log went as it must.
judge() {
  local minor=$1 kind=$2 outcome=$3
  sed 's/^/    /' "$work/run.log" | tail -n 3
  if [ "$kind" = repaired ] && [ "$outcome" != passed ]; then
    log "FAIL: the repaired wheel for Python $minor does not work on its own"; status=1
  elif [ "$kind" = unrepaired ] && [ "$outcome" = passed ]; then
    log "FAIL: the unrepaired wheel for Python $minor worked: the system libraries were not hidden"; status=1
  fi
}

wheel_of() {  # wheel_of DIR MINOR
  local tag="cp${2/./}"
  ls "$1"/velk_core-*-"$tag"-"$tag"-*.whl
}

for minor in $pythons; do
  python=$(find_python "$minor")
  for kind in unrepaired repaired; do
    if [ $kind = repaired ]; then wheel=$(wheel_of "$out" "$minor"); else wheel=$(wheel_of "$raw" "$minor"); fi
    venv="$work/venv-$minor-$kind"
    "$python" -m venv "$venv"
    pip_quiet "$venv/bin/python" install --no-deps --no-index "$wheel"
    log "Python $minor, $kind wheel, system hiredis/spdlog/fmt/libcrypto hidden"
    outcome=failed
    without_system_libraries "$venv/bin/python" scripts/smoke_wheel.py "$server_port" "$work/smoke.log" \
      "$minor-$kind" >"$work/run.log" 2>&1 && outcome=passed
    judge "$minor" $kind $outcome
  done
done

if [ ${#foreign[@]} -gt 0 ]; then
  # shellcheck disable=SC2086
  chroot_prepare "$VELK_SID_DIR" sid 0 $VELK_SID_PACKAGES
  inside=/tmp/velk-wheels
  rm -rf "${chroot_dir:?}$inside"
  mkdir -p "$chroot_dir$inside"
  cp scripts/smoke_wheel.py "$chroot_dir$inside/"
  # This machine's hiredis, spdlog and fmt (older sonames than sid's), so that
  # the unrepaired wheel can run there at all and its failure with them hidden
  # shows the hiding works.
  own_runtime="libhiredis0.14 libfmt9 libspdlog1.10"
  # shellcheck disable=SC2086
  if ! chroot_has_packages $own_runtime; then
    log "installing this machine's $own_runtime in the sid chroot"
    mkdir -p "$work/debs" "$chroot_dir$inside/debs"
    (cd "$work/debs" && apt-get download $own_runtime </dev/null >/dev/null)
    cp "$work"/debs/*.deb "$chroot_dir$inside/debs/"
    run_in sh -c "dpkg -i $inside/debs/*.deb" </dev/null >/dev/null
  fi
  hidden=()
  for f in $(system_libraries "$chroot_dir"); do hidden+=("${f#"$chroot_dir"}"); done
  for minor in "${foreign[@]}"; do
    for kind in unrepaired repaired; do
      if [ $kind = repaired ]; then wheel=$(wheel_of "$out" "$minor"); else wheel=$(wheel_of "$raw" "$minor"); fi
      cp "$wheel" "$chroot_dir$inside/"
      venv="$inside/venv-$minor-$kind"
      run_in "python$minor" -m venv "$venv"
      run_in "$venv/bin/python" -m pip -q install --no-deps --no-index "$inside/$(basename "$wheel")" </dev/null
      if [ $kind = unrepaired ]; then
        log "Python $minor on Debian sid, unrepaired wheel, nothing hidden (it must pass)"
        run_in "$venv/bin/python" "$inside/smoke_wheel.py" "$server_port" "$inside/smoke.log" "$minor-control" \
          >"$work/run.log" 2>&1 || { log "FAIL: the unrepaired wheel for Python $minor fails with nothing hidden"; status=1; }
        sed 's/^/    /' "$work/run.log" | tail -n 3
      fi
      log "Python $minor on Debian sid, $kind wheel, system hiredis/spdlog/fmt/libcrypto hidden"
      outcome=failed
      run_in_hiding "${hidden[@]}" -- "$venv/bin/python" "$inside/smoke_wheel.py" "$server_port" "$inside/smoke.log" \
        "$minor-$kind" >"$work/run.log" 2>&1 && outcome=passed
      judge "$minor" $kind $outcome
    done
  done
fi
[ $status = 0 ] && log "every wheel in dist/ works without the system's libraries"
exit $status
