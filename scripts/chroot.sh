# Debian chroots for the project's own builds and tests; sourced after lib.sh,
# not run. A chroot is a minbase debootstrap from the same Debian mirror as this
# machine, kept in its directory and reused by later runs (--fresh in the
# calling script makes it anew). Needs root.

chroot_dir=""
chroot_mounted=()

# Debian unstable: CPython 3.14 and 3.15, hiredis 1.2 with SSL, spdlog 1.15 on
# fmt 11, Redis 8 and Valkey 9 (scripts/test-sid.sh, scripts/wheels.sh).
VELK_SID_PACKAGES="python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv g++ pkg-config
  make libhiredis-dev libspdlog-dev libssl-dev redis-server valkey-server ca-certificates openssl git"
VELK_SID_DIR=${VELK_SID_DIR:-/var/tmp/velk-chroots/sid}

chroot_cleanup() {
  local i
  for ((i = ${#chroot_mounted[@]} - 1; i >= 0; i--)); do umount -l "${chroot_mounted[$i]}" 2>/dev/null || true; done
  chroot_mounted=()
}

chroot_mirror() {
  # The first archive this machine's apt uses (deb822 or one-line form).
  local uri
  uri=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1)
  [ -n "$uri" ] || uri=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

chroot_mount() {  # chroot_mount TYPE-OR-BIND SOURCE TARGET
  mkdir -p "$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$3"; else mount -t "$1" "$2" "$3"; fi
  chroot_mounted+=("$3")
}

# The command that runs its arguments in the chroot with a clean environment.
chroot_command() {
  chroot_argv=(chroot "$chroot_dir" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 PIP_CERT=/etc/ssl/certs/ca-certificates.crt REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
    DEBIAN_FRONTEND=noninteractive CI="${CI:-}" PYTHONUNBUFFERED="${PYTHONUNBUFFERED:-}")
}

# Runs a command in the chroot with a clean environment.
run_in() {
  chroot_command
  "${chroot_argv[@]}" "$@"
}

# run_in_hiding FILE... -- COMMAND...: runs the command in the chroot like
# run_in, in a private mount namespace where each FILE (a path inside the
# chroot) is an empty file: /dev/null bound over it. Nothing outside sees it.
run_in_hiding() {
  local hide=()
  while [ "$1" != -- ]; do hide+=("$chroot_dir$1"); shift; done
  shift
  chroot_command
  unshare --mount --propagation private bash -c '
    n=$1; shift
    for ((i = 0; i < n; i++)); do mount --bind /dev/null "$1"; shift; done
    exec "$@"' _ "${#hide[@]}" "${hide[@]}" "${chroot_argv[@]}" "$@"
}

# Lets this machine run the programs of a Debian architecture (arm64) through
# qemu-user: its static emulators registered with binfmt_misc.
chroot_enable_emulation() {
  local arch=$1 qemu
  case $arch in
    arm64) qemu=aarch64 ;;
    *) qemu=$arch ;;
  esac
  VELK_DEBS="qemu-user-static binfmt-support" install_debian_packages
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ] || update-binfmts --enable "qemu-$qemu"
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ] \
    || { echo "binfmt_misc has no qemu-$qemu entry: $arch programs cannot run here" >&2; exit 1; }
}

# True when every package named is installed in the chroot.
chroot_has_packages() {
  local states
  states=$(run_in dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2>/dev/null) || return 1
  ! grep -qv '^ii' <<<"$states"
}

# chroot_prepare DIR SUITE FRESH PACKAGES...: makes (or reuses) the chroot,
# mounts what it needs of this machine (the caller's exit runs chroot_cleanup)
# and installs the packages. Sets chroot_dir. VELK_CHROOT_ARCH (a Debian
# architecture, default this machine's) makes a chroot of another one, run
# under qemu-user.
chroot_prepare() {
  local suite=$2 fresh=$3 arch=${VELK_CHROOT_ARCH:-$(dpkg --print-architecture)}
  chroot_dir=$1
  shift 3
  [ "$(id -u)" = 0 ] || { echo "$(basename "$0") needs root (debootstrap, chroot, mount)" >&2; exit 1; }
  [ "$arch" = "$(dpkg --print-architecture)" ] || chroot_enable_emulation "$arch"
  if [ "$fresh" = 1 ] || [ ! -e "$chroot_dir/.velk-bootstrapped" ]; then
    command -v debootstrap >/dev/null || VELK_DEBS=debootstrap install_debian_packages
    rm -rf "$chroot_dir"
    mkdir -p "$(dirname "$chroot_dir")"
    log "debootstrap $suite ($arch) into $chroot_dir from $(chroot_mirror)"
    debootstrap --arch="$arch" --variant=minbase "$suite" "$chroot_dir" "$(chroot_mirror)" \
      >"$chroot_dir.debootstrap.log" 2>&1 || { tail -n 30 "$chroot_dir.debootstrap.log" >&2; exit 1; }
    # Services are never started by package installs inside the chroot.
    printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
    chmod +x "$chroot_dir/usr/sbin/policy-rc.d"
    # A frozen archive snapshot keeps its Release file past its expiry date.
    echo 'Acquire::Check-Valid-Until "false";' >"$chroot_dir/etc/apt/apt.conf.d/99velk-snapshot"
    touch "$chroot_dir/.velk-bootstrapped"
  fi

  # What the chroot needs of this machine: name resolution and its CA bundle
  # (pip reaches PyPI through this network's proxy, which presents it).
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  mkdir -p "$chroot_dir/etc/ssl/certs"
  chroot_mount proc proc "$chroot_dir/proc"
  chroot_mount bind /dev "$chroot_dir/dev"
  chroot_mount bind /dev/pts "$chroot_dir/dev/pts"
  chroot_mount sysfs sysfs "$chroot_dir/sys"

  if [ ! -e "$chroot_dir/.velk-ready" ] || ! chroot_has_packages "$@"; then
    log "installing $suite packages in the chroot"
    run_in apt-get update -q </dev/null
    run_in apt-get install -y -q --no-install-recommends "$@" </dev/null
    touch "$chroot_dir/.velk-ready"
  fi
  cp /etc/ssl/certs/ca-certificates.crt "$chroot_dir/etc/ssl/certs/ca-certificates.crt"
}

# chroot_copy_project INSIDE: copies the project's tracked and untracked (not
# ignored) files to INSIDE in the chroot; the host's tree is not touched. The
# chroot's venvs are kept between runs, so only the module is rebuilt.
chroot_copy_project() {
  local inside=$1
  log "copying the project into $chroot_dir$inside"
  rm -rf "${chroot_dir:?}$inside"
  mkdir -p "$chroot_dir$inside"
  git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$chroot_dir$inside"
  mkdir -p "$chroot_dir/var/cache/velk-venv"
  ln -s /var/cache/velk-venv "$chroot_dir$inside/.venv"
}
