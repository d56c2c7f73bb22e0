"""The build backend pip uses for `pip install .` (PEP 517, named in
pyproject.toml): CMake builds the module in a temporary folder, and the wheel
is written by package.py, so a build needs nothing from a package index (no
setuptools, no wheel) and leaves nothing in the source tree.

VTSCN_WITH_SIMULATOR=1 also puts the simulated motion library vteng64 beside
the module; without it, put the vendor's library there.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import package

ROOT = package.ROOT


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def built(folder, stem):
    """The file CMake made for a target (a multi-config generator puts it a folder deeper)."""
    for suffix in (".abi3.so", ".pyd", ".so", ".dll"):
        found = sorted(folder.rglob(stem + suffix))
        if found:
            return found[0]
    raise FileNotFoundError(f"the build made no {stem} library in {folder}")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with_simulator = os.environ.get("VTSCN_WITH_SIMULATOR", "") not in ("", "0")
    with tempfile.TemporaryDirectory(prefix="vtscn-build-") as folder:
        build = Path(folder)
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}", "-DVTSCN_BUILD_TESTS=OFF", "-DVTSCN_WERROR=OFF",
            f"-DVTSCN_BUILD_SIM={'ON' if with_simulator else 'OFF'}",
        ], stdout=sys.stderr)
        targets = ["vtscn"] + (["vteng64"] if with_simulator else [])
        subprocess.check_call(["cmake", "--build", str(build), "--config", "Release", "--target", *targets],
                              stdout=sys.stderr)
        module = built(build, "vtscn")
        files = {module.name: module, **package.stub_files()}
        if with_simulator:
            library = built(build, "vteng64")
            files[library.name] = library
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        wheel = package.write_wheel("vtscn", f"cp38-abi3-{platform}", files, Path(wheel_directory),
                                    package.SUMMARY, True)
    return wheel.name


def build_sdist(sdist_directory, config_settings=None):
    return package.write_sdist(Path(sdist_directory)).name
