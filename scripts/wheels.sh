#!/usr/bin/env bash
# Builds the distributions into dist/, with Debian's packages only:
#   vtscn-V.tar.gz                          the sdist (the tracked files)
#   vtscn-V-cp38-abi3-linux_x86_64.whl      the module, for CPython 3.8 or newer on Linux
#   vtscn-V-cp38-abi3-win_amd64.whl         the cross-built module, for 64-bit Windows
#   vtscn_sim-V-py3-none-linux_x86_64.whl   the simulated motion library (and win_amd64)
# Each module wheel holds vtscn.pyi beside the module (editors) and the
# stub-only package vtscn-stubs with py.typed (mypy). No motion library is in
# the module wheels: the simulator is a wheel of its own, copied beside the
# module by `python -m vtscn_sim install`, which never replaces another library.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix googletest

# Only what goes into the wheels, optimised, in folders of their own (the
# presets' folders keep their own build types).
build_for_wheel() {
  local folder=$1
  shift
  cmake -S "$ROOT" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTSCN_BUILD_TESTS=OFF -DVTSCN_WERROR=ON \
    -DPython3_EXECUTABLE="$PYTHON" "$@" >/dev/null
  cmake --build "$folder" --target vtscn vteng64
}
build_for_wheel build-wheel
build_for_wheel build-wheel-windows -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DVTSCN_BUILD_MODULE=ON

rm -rf dist
mkdir -p dist
sim_package=(vtscn_sim/__init__.py=sim/vtscn_sim/__init__.py vtscn_sim/__main__.py=sim/vtscn_sim/__main__.py)
package() { "$PYTHON" scripts/package.py "$@"; }
package sdist --out dist
package wheel --out dist --tag cp38-abi3-linux_x86_64 vtscn.abi3.so=build-wheel/vtscn.abi3.so
package wheel --out dist --tag cp38-abi3-win_amd64 vtscn.pyd=build-wheel-windows/vtscn.pyd
summary="The simulated motion library for vtscn: python -m vtscn_sim install puts it beside the module"
package wheel --out dist --name vtscn_sim --summary "$summary" --tag py3-none-linux_x86_64 \
  vtscn_sim/vteng64.so=build-wheel/vteng64.so "${sim_package[@]}"
package wheel --out dist --name vtscn_sim --summary "$summary" --tag py3-none-win_amd64 \
  vtscn_sim/vteng64.dll=build-wheel-windows/vteng64.dll "${sim_package[@]}"
ls -l dist
