#!/usr/bin/env bash
# Sets everything up on a Debian machine and runs the six-actuator demo on the
# simulated motion library.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

need_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
build default
PYTHONPATH="$ROOT/build${PYTHONPATH:+:$PYTHONPATH}" exec "$PYTHON" examples/platform_demo.py "$@"
