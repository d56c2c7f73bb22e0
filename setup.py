"""Builds the extension with CMake for pip (pip install --no-build-isolation .).

The wheel holds vtscn.abi3.so and its stubs, as vtscn.pyi beside it (for
editors) and as the stub-only package vtscn-stubs (for mypy). With
VTSCN_WITH_SIMULATOR=1 it also holds the simulated motion library vteng64 beside
the module; without it, put the vendor's library there.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        with_simulator = os.environ.get("VTSCN_WITH_SIMULATOR", "") not in ("", "0")
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}", "-DVTSCN_BUILD_TESTS=OFF", "-DVTSCN_WERROR=OFF",
            f"-DVTSCN_BUILD_SIM={'ON' if with_simulator else 'OFF'}",
        ])
        targets = ["vtscn"] + (["vteng64"] if with_simulator else [])
        subprocess.check_call(["cmake", "--build", str(build), "--target", *targets])
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build / "vtscn.abi3.so", target)
        stubs = ROOT / "src" / "module" / "vtscn.pyi"
        shutil.copy2(stubs, target.parent / "vtscn.pyi")
        # mypy takes no single-file stubs from site-packages: an extension
        # module's stubs go in a stub-only package (PEP 561).
        (target.parent / "vtscn-stubs").mkdir(exist_ok=True)
        shutil.copy2(stubs, target.parent / "vtscn-stubs" / "__init__.pyi")
        if with_simulator:
            shutil.copy2(build / "vteng64.so", target.parent / "vteng64.so")


setup(
    ext_modules=[Extension("vtscn", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    # Away from build/, which the CMake presets own.
    options={"build": {"build_base": "build-pip"}, "bdist_wheel": {"py_limited_api": "cp38"}},
)
