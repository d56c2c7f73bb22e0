# Shared by the set-up, test and demo scripts: installs what is missing from
# Debian's packages and builds a CMake preset.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the named Debian packages that are not installed yet.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "Installing missing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

BUILD_PACKAGES=(cmake ninja-build g++ clang binutils python3 python3-dev nlohmann-json3-dev libgtest-dev)
TEST_PACKAGES=(python3-pytest python3-pytest-xdist python3-hypothesis valgrind mypy python3-matplotlib
               python3-venv python3-pip python3-setuptools python3-wheel git locales)
DEMO_PACKAGES=(python3-matplotlib)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine64)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
DEBUG_PYTHON_PACKAGES=(python3.11-dbg)

# The scripts build, test and run with Debian's Python, where the packages
# above put pytest and matplotlib (another python3 may come first on PATH).
PYTHON=/usr/bin/python3

# build <preset>: configure (once) and build.
build() {
  cmake --preset "$1" -S "$ROOT" -DPython3_EXECUTABLE="$PYTHON" >/dev/null
  cmake --build --preset "$1"
}
