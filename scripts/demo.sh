#!/usr/bin/env bash
# Sets up, then runs the demo against a throwaway local redis-server.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
install_debian_packages
make_venv 3.13
exec "$(venv_dir 3.13)/bin/python" examples/demo.py "$@"
