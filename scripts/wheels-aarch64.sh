#!/usr/bin/env bash
# Builds the manylinux_2_35_aarch64 wheels on this x86_64 machine and proves
# each one on arm64, before a release (not in CI). Needs root.
#
#  1. A Debian 12 (bookworm) arm64 sysroot: hiredis, spdlog on fmt 9 and
#     OpenSSL with their headers, and glibc 2.36, which is what makes the
#     wheels manylinux_2_35 like the x86_64 ones. debootstrap --foreign only
#     downloads the packages (no emulation); each is unpacked with dpkg -x.
#  2. A Debian sid arm64 chroot run under qemu-user: the headers of its
#     CPython 3.13, 3.14 and 3.15, and later the place of the proofs.
#  3. For each of those interpreters, the module cross-compiled from its
#     headers (g++-aarch64-linux-gnu, cmake/aarch64-linux-gnu.cmake) and made
#     into a wheel by scripts/retag_wheel.py out of an x86_64 wheel that pip
#     builds here; auditwheel then copies the sysroot's libraries into it.
#  4. Each repaired wheel is installed into a fresh venv in the chroot and
#     runs scripts/smoke_wheel.py against the chroot's redis-server with the
#     chroot's hiredis, spdlog, fmt, libcrypto and libssl hidden. The
#     unrepaired wheel must pass that run with nothing hidden and fail it
#     with them hidden, which shows that the hiding works.
#
# The finished wheels go to dist/aarch64/ (the unrepaired ones to
# dist/aarch64/raw/). The sysroot (VELK_AARCH64_SYSROOT, default
# /var/tmp/velk-chroots/bookworm-arm64-sysroot) and the chroot
# (VELK_SID_ARM64_DIR, default /var/tmp/velk-chroots/sid-arm64) are kept and
# reused by later runs; --fresh makes both anew.
#
# CPython 3.12 is built only if the arm64 chroot's archive has it (Debian has
# none for arm64 today: bookworm has 3.11, trixie 3.13, sid 3.13 to 3.15): a
# wheel that cannot be proven is not made.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/chroot.sh

fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi

triplet=aarch64-linux-gnu
plat=manylinux_2_35_aarch64
sysroot=${VELK_AARCH64_SYSROOT:-/var/tmp/velk-chroots/bookworm-arm64-sysroot}
sysroot_debs="libc6-dev libstdc++-12-dev libhiredis-dev libspdlog-dev libssl-dev"
# The libraries a wheel must carry: the chroot's copies of them are hidden.
carried="hiredis hiredis_ssl spdlog fmt crypto ssl"
# The chroot has its own hiredis, spdlog and fmt (newer sonames) and, so that
# the unrepaired wheel can run there at all, bookworm's.
chroot_packages="libhiredis-dev libspdlog-dev libssl-dev redis-server ca-certificates"
bookworm_runtime="libhiredis0.14 libfmt9 libspdlog1.10"
out="$VELK_ROOT/dist/aarch64"
raw="$out/raw"
tools="$VELK_ROOT/.venv/wheel-tools"
inside=/tmp/velk-wheels
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

timings=()
stage_started=$SECONDS
stage_name=""
stage() {  # stage NAME: ends the stage before (its time noted) and starts NAME
  if [ -n "$stage_name" ]; then timings+=("$(printf '%5ds  %s' $((SECONDS - stage_started)) "$stage_name")"); fi
  stage_name=$1
  stage_started=$SECONDS
  [ -z "$stage_name" ] || log "stage: $stage_name"
}

[ "$(id -u)" = 0 ] || { echo "wheels-aarch64.sh needs root (debootstrap, chroot, mount)" >&2; exit 1; }

stage "host packages"
VELK_DEBS="$VELK_DEBS g++-aarch64-linux-gnu debootstrap file unzip util-linux" install_debian_packages

stage "bookworm arm64 sysroot"
if [ "$fresh" = 1 ] || [ ! -e "$sysroot/.velk-sysroot" ]; then
  rm -rf "$sysroot" "$sysroot.partial"
  mkdir -p "$(dirname "$sysroot")"
  log "downloading bookworm arm64 packages into $sysroot from $(chroot_mirror)"
  # --foreign: packages are downloaded and the base system unpacked, nothing run.
  debootstrap --foreign --arch=arm64 --variant=minbase --include="${sysroot_debs// /,}" \
    bookworm "$sysroot.partial" "$(chroot_mirror)" >"$sysroot.debootstrap.log" 2>&1 \
    || { tail -n 30 "$sysroot.debootstrap.log" >&2; exit 1; }
  for deb in "$sysroot.partial"/var/cache/apt/archives/*.deb; do dpkg -x "$deb" "$sysroot.partial"; done
  touch "$sysroot.partial/.velk-sysroot"
  mv "$sysroot.partial" "$sysroot"
fi
# Build trees made against another sysroot (or an earlier one) keep what they
# found there: they start anew.
for cache in "$VELK_ROOT/build/foreign/$triplet"/*/CMakeCache.txt; do
  [ -e "$cache" ] || continue
  if [ "$cache" -ot "$sysroot/.velk-sysroot" ] || ! grep -qxF "VELK_AARCH64_SYSROOT:PATH=$sysroot" "$cache"; then
    rm -rf "$(dirname "$cache")"
  fi
done
sysroot_libs="$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet"
for lib in hiredis spdlog fmt crypto; do
  [ -e "$sysroot/usr/lib/$triplet/lib$lib.so" ] || { echo "the sysroot has no lib$lib.so" >&2; exit 1; }
done
deb_version() {  # the version of a package unpacked in the sysroot
  basename "$(ls "$sysroot"/var/cache/apt/archives/"$1"_*_arm64.deb)" | cut -d_ -f2 | sed 's/%3a/:/'
}
log "sysroot: Debian $(cat "$sysroot/etc/debian_version") arm64; libc6 $(deb_version libc6), libhiredis-dev" \
  "$(deb_version libhiredis-dev), libspdlog-dev $(deb_version libspdlog-dev), libfmt-dev $(deb_version libfmt-dev)," \
  "libssl-dev $(deb_version libssl-dev)"

stage "sid arm64 chroot"
# shellcheck disable=SC2086
VELK_CHROOT_ARCH=arm64 chroot_prepare "${VELK_SID_ARM64_DIR:-/var/tmp/velk-chroots/sid-arm64}" sid $fresh $chroot_packages
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; chroot_cleanup; rm -rf "$work"' EXIT
[ "$(run_in uname -m)" = aarch64 ] || { echo "the chroot does not run arm64 programs" >&2; exit 1; }

pythons=()
for minor in $VELK_SUPPORTED_PYTHONS; do
  if ! run_in apt-cache show "python$minor-dev" >/dev/null 2>&1; then
    log "NOT BUILT: cp${minor/./}: Debian sid has no python$minor for arm64, and there is no arm64 CPython $minor" \
      "here to prove a wheel with: no wheel for it"
    continue
  fi
  pythons+=("$minor")
done
[ ${#pythons[@]} -gt 0 ] || { echo "no CPython in the arm64 chroot" >&2; exit 1; }
interpreters=()
for minor in "${pythons[@]}"; do interpreters+=("python$minor" "python$minor-dev" "python$minor-venv"); done
if ! chroot_has_packages "${interpreters[@]}"; then
  log "installing ${interpreters[*]} in the chroot"
  run_in apt-get install -y -q --no-install-recommends "${interpreters[@]}" </dev/null
fi
# shellcheck disable=SC2086
if ! chroot_has_packages $bookworm_runtime; then
  log "installing bookworm's $bookworm_runtime in the chroot"
  rm -rf "$chroot_dir/tmp/velk-bookworm"
  mkdir -p "$chroot_dir/tmp/velk-bookworm"
  for pkg in $bookworm_runtime; do cp "$sysroot"/var/cache/apt/archives/"${pkg}"_*_arm64.deb "$chroot_dir/tmp/velk-bookworm/"; done
  run_in sh -c 'dpkg -i /tmp/velk-bookworm/*.deb' </dev/null
fi
run_in sh -c 'echo "chroot: Debian $(cat /etc/debian_version) $(dpkg --print-architecture); $(redis-server --version | cut -d" " -f1-3)"'

stage "python headers"
for minor in "${pythons[@]}"; do
  stage_python_headers "$minor" "$chroot_dir/usr/include/python$minor" "$triplet"
  headers=$(staged_headers "$minor" "$triplet")
  grep -q '^#define SIZEOF_VOID_P 8' "$headers/pyconfig.h" \
    || { echo "$headers/pyconfig.h is not the arm64 one" >&2; exit 1; }
  log "Python $minor headers: $headers ($(run_in "python$minor" --version))"
done

stage "x86_64 wheel (pip)"
wheel_tools_venv "$tools"
host_python=$(find_python 3.13) || { echo "no Python 3.13 here to build the x86_64 wheel with" >&2; exit 1; }
pip_quiet "$host_python" wheel . --no-deps -w "$work/x86_64"
host_wheel=$(ls "$work"/x86_64/velk_core-*.whl)
log "built $(basename "$host_wheel")"

stage "cross-compile and retag"
rm -rf "$out"
mkdir -p "$raw"
export VELK_AARCH64_SYSROOT="$sysroot"
for minor in "${pythons[@]}"; do
  module=$(foreign_build "$minor" "$(staged_headers "$minor" "$triplet")" "$tools/bin/python" "$triplet" \
    -DCMAKE_TOOLCHAIN_FILE="$VELK_ROOT/cmake/aarch64-linux-gnu.cmake" -DVELK_AARCH64_SYSROOT="$sysroot")
  file -b "$module" | grep -q 'ARM aarch64' || { echo "$module is not an arm64 object: $(file -b "$module")" >&2; exit 1; }
  grep 'velk-core:' "$VELK_ROOT/build/foreign/$triplet/$minor.configure.log" | sed 's/^-- /    /'
  "$host_python" scripts/retag_wheel.py "$host_wheel" "$module" "$raw" >/dev/null
done

stage "auditwheel repair"
for wheel in "$raw"/*.whl; do
  log "repairing $(basename "$wheel") against the sysroot's libraries"
  # --plat offers only this machine's architecture; auto takes the wheel's,
  # and the tag it picks is checked below.
  PATH="$tools/bin:$PATH" auditwheel repair --plat auto --ldpaths "$sysroot_libs" --wheel-dir "$out" "$wheel" \
    >"$work/repair.log" 2>&1 || { cat "$work/repair.log" >&2; exit 1; }
done
for wheel in "$out"/*.whl; do
  case $wheel in
    *-"$plat".whl) ;;
    *) echo "auditwheel made $(basename "$wheel"), not a $plat wheel" >&2; exit 1 ;;
  esac
done
for wheel in "$out"/*.whl; do
  rm -rf "$work/unpacked"
  unzip -q "$wheel" -d "$work/unpacked"
  log "$(basename "$wheel") carries:"
  for lib in "$work"/unpacked/velk_core.libs/*; do
    printf '    %s: %s\n' "$(basename "$lib")" "$(file -b "$lib" | cut -d, -f1-2)"
    file -b "$lib" | grep -q 'ARM aarch64' || { echo "$lib is not an arm64 library" >&2; exit 1; }
  done
  for lib in hiredis spdlog fmt crypto; do
    ls "$work"/unpacked/velk_core.libs/lib"$lib"[-.]*so* >/dev/null 2>&1 \
      || { echo "$(basename "$wheel") does not carry lib$lib" >&2; exit 1; }
  done
done
ls -l "$out"/*.whl

stage "proofs in the arm64 chroot"
rm -rf "${chroot_dir:?}$inside"
mkdir -p "$chroot_dir$inside"
cp "$out"/*.whl "$raw"/*.whl scripts/smoke_wheel.py "$chroot_dir$inside/"
hidden=()
for lib in $carried; do
  while IFS= read -r f; do hidden+=("${f#"$chroot_dir"}"); done \
    < <(find "$chroot_dir/usr/lib/$triplet" -maxdepth 1 -type f -name "lib$lib.so*")
done
log "hidden in the chroot: ${hidden[*]}"
for lib in hiredis spdlog fmt crypto; do
  printf '%s\n' "${hidden[@]}" | grep -q "/lib$lib\.so" || { echo "the chroot has no lib$lib to hide" >&2; exit 1; }
done

server_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Started as the chroot command itself (not through a function, whose
# background subshell would be what $! names), so that the kill on exit ends it.
chroot_command
"${chroot_argv[@]}" redis-server --port "$server_port" --bind 127.0.0.1 --save "" --appendonly no --dir /tmp \
  >"$work/redis.log" 2>&1 &
server_pid=$!
for _ in $(seq 60); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$server_port" && printf 'PING\r\n' >&3 && read -r -t 2 reply <&3 && [ "${reply%$'\r'}" = +PONG ]) 2>/dev/null; then
    break
  fi
  sleep 0.5
done
kill -0 "$server_pid" 2>/dev/null || { cat "$work/redis.log" >&2; echo "redis-server did not start in the chroot" >&2; exit 1; }
log "arm64 $(run_in redis-server --version | cut -d' ' -f1-3) on port $server_port"

status=0
smoke() {  # smoke VENV KEY HIDE(0/1): the smoke run, its output in $work/run.log
  local venv=$1 key=$2
  if [ "$3" = 1 ]; then
    run_in_hiding "${hidden[@]}" -- "$venv/bin/python" "$inside/smoke_wheel.py" "$server_port" "$inside/smoke.log" "$key"
  else
    run_in "$venv/bin/python" "$inside/smoke_wheel.py" "$server_port" "$inside/smoke.log" "$key"
  fi >"$work/run.log" 2>&1
}
for minor in "${pythons[@]}"; do
  tag="cp${minor/./}"
  repaired=$(basename "$(ls "$out"/velk_core-*-"$tag"-"$tag"-*.whl)")
  unrepaired=$(basename "$(ls "$raw"/velk_core-*-"$tag"-"$tag"-*.whl)")
  for kind in unrepaired repaired; do
    venv="$inside/venv-$minor-$kind"
    run_in "python$minor" -m venv "$venv"
    run_in "$venv/bin/python" -m pip -q install --no-deps --no-index "$inside/${!kind}" </dev/null
    if [ $kind = unrepaired ]; then
      log "arm64 Python $minor, unrepaired wheel, nothing hidden (it must pass: the libraries it needs are there)"
      if smoke "$venv" "$minor-$kind-control" 0; then outcome=passed; else outcome=failed; fi
      sed 's/^/    /' "$work/run.log" | tail -n 3
      [ $outcome = passed ] || { log "FAIL: the unrepaired wheel for Python $minor fails even with nothing hidden"; status=1; }
    fi
    log "arm64 Python $minor, $kind wheel, the chroot's hiredis/spdlog/fmt/libcrypto/libssl hidden"
    if smoke "$venv" "$minor-$kind" 1; then outcome=passed; else outcome=failed; fi
    sed 's/^/    /' "$work/run.log" | tail -n 3
    if [ $kind = repaired ] && [ $outcome != passed ]; then
      log "FAIL: the repaired wheel for Python $minor does not work on its own"; status=1
    elif [ $kind = unrepaired ] && [ $outcome = passed ]; then
      log "FAIL: the unrepaired wheel for Python $minor worked: the chroot's libraries were not hidden"; status=1
    fi
  done
done
stage ""

log "time per stage:"
printf '%s\n' "${timings[@]}" >&2
ls -1 "$out"/*.whl
for minor in $VELK_SUPPORTED_PYTHONS; do
  [[ " ${pythons[*]} " = *" $minor "* ]] || log "no cp${minor/./} wheel: no arm64 CPython $minor in Debian sid to prove one with"
done
[ $status = 0 ] && log "every wheel in dist/aarch64/ works on arm64 without the system's libraries"
exit $status
