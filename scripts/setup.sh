#!/usr/bin/env bash
# Everything a fresh machine needs: Debian packages, one venv per supported
# interpreter, and the module built and installed into each.
# Usage: scripts/setup.sh            (prints the venv directories it made)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

install_debian_packages
for minor in $(available_pythons); do
  make_venv "$minor"
done
