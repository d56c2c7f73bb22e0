#!/usr/bin/env bash
# Sets everything up on a Debian machine, builds, and prints the benchmark table.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

need_packages "${BUILD_PACKAGES[@]}"
build default
exec "$PYTHON" bench/run.py "$@"
