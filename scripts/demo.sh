#!/usr/bin/env bash
# Sets everything up on a Debian machine and runs the six-actuator demo on the
# simulated motion library.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

need_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
# Only what the demo loads: the module (its stubs are copied at configure
# time) and the simulated library beside it. The unit tests, their fixture
# libraries and the benchmarks are scripts/test.sh's, and a first run would
# spend most of its time building them.
cmake --preset default -S "$ROOT" -DPython3_EXECUTABLE="$PYTHON" >/dev/null
cmake --build --preset default --target vtscn vteng64
PYTHONPATH="$ROOT/build${PYTHONPATH:+:$PYTHONPATH}" exec "$PYTHON" examples/platform_demo.py "$@"
