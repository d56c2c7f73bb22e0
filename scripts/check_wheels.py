#!/usr/bin/env python3
"""Checks what scripts/wheels.sh wrote, as a user would meet it.

  check_wheels.py DIST

- every wheel: its WHEEL tag is its file name's, its RECORD lists each file
  with the right sha256 and size, and it holds exactly the expected files;
- the Windows module: scripts/check_pyd_imports.py on the .pyd inside;
- the Linux wheels: installed with pip --no-index into a plain venv (no
  system site packages), the simulator put beside the module by
  `python -m vtscn_sim install` (which must refuse to replace another
  library), then the quick start and the leg-fault example, six legs each,
  run from a folder outside the source tree.
"""

import base64
import csv
import hashlib
import io
import os
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
VERSION = (ROOT / "VERSION").read_text().strip()
STUBS = {"vtscn.pyi", "vtscn-stubs/__init__.pyi", "vtscn-stubs/py.typed"}
SIM = {"vtscn_sim/__init__.py", "vtscn_sim/__main__.py"}
EXPECTED = {
    f"vtscn-{VERSION}-cp38-abi3-linux_x86_64.whl": STUBS | {"vtscn.abi3.so"},
    f"vtscn-{VERSION}-cp38-abi3-win_amd64.whl": STUBS | {"vtscn.pyd"},
    f"vtscn_sim-{VERSION}-py3-none-linux_x86_64.whl": SIM | {"vtscn_sim/vteng64.so"},
    f"vtscn_sim-{VERSION}-py3-none-win_amd64.whl": SIM | {"vtscn_sim/vteng64.dll"},
}


def fail(text):
    sys.exit(f"check_wheels: {text}")


def check_wheel(path, expected):
    name, version, *_ = path.name.split("-")
    tag = path.name[:-len(".whl")].split("-", 2)[2]
    dist_info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        wheel_file = wheel.read(f"{dist_info}/WHEEL").decode()
        if f"Tag: {tag}\n" not in wheel_file or "Root-Is-Purelib: false" not in wheel_file:
            fail(f"{path.name}: WHEEL says\n{wheel_file}")
        rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
        recorded = {row[0] for row in rows}
        if recorded != names:
            fail(f"{path.name}: RECORD lists {sorted(recorded ^ names)} wrongly")
        for arcname, digest, size in rows:
            if arcname.endswith("RECORD"):
                continue
            data = wheel.read(arcname)
            ours = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if (digest, size) != (ours, str(len(data))):
                fail(f"{path.name}: {arcname} does not match its RECORD line")
        files = {n for n in names if not n.startswith(dist_info + "/")}
        if files != expected:
            fail(f"{path.name} holds {sorted(files)}, not {sorted(expected)}")
        return wheel.read("vtscn.pyd") if "vtscn.pyd" in names else None


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if done.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done


def check_linux_install(dist, work):
    started = time.monotonic()
    run([sys.executable, "-m", "venv", str(work / "venv")])
    python = work / "venv" / "bin" / "python"
    if run([str(python), "-c", "import sys; print(sys.prefix != sys.base_prefix and len(sys.path))"]).stdout == "":
        fail("not a venv")
    run([str(python), "-m", "pip", "install", "-q", "--no-index", str(dist / f"vtscn-{VERSION}-cp38-abi3-linux_x86_64.whl"),
         str(dist / f"vtscn_sim-{VERSION}-py3-none-linux_x86_64.whl")], cwd=work)
    installed = time.monotonic() - started
    home = work / "home"
    (home / "Documents").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH") and not k.startswith("VTENG_SIM_")}
    env["HOME"] = str(home)
    where = run([str(python), "-c", "import vtscn; print(vtscn.__file__)"], cwd=work, env=env).stdout.strip()
    if not where.startswith(str(work / "venv")):
        fail(f"vtscn imported from {where}")
    library = Path(where).parent / "vteng64.so"
    # Another library in the module's folder is never replaced.
    library.write_bytes(b"not the simulator")
    refused = subprocess.run([str(python), "-m", "vtscn_sim", "install"], capture_output=True, text=True, env=env)
    if refused.returncode != 1 or library.read_bytes() != b"not the simulator":
        fail(f"vtscn_sim install replaced another library: {refused.stdout}{refused.stderr}")
    library.unlink()
    run([str(python), "-m", "vtscn_sim", "install"], cwd=work, env=env)
    if "the simulated motion library" not in run([str(python), "-m", "vtscn_sim", "status"], env=env).stdout:
        fail("vtscn_sim status does not name the simulator")
    scenario = work / "scenario"
    scenario.mkdir()
    for example, says in [("quick_start.py", "frames sent"), ("leg_fault.py", "whole platform to 40 mm: True")]:
        (scenario / example).write_bytes((ROOT / "examples" / example).read_bytes())
        done = run([str(python), example], cwd=scenario, env=env)
        if says not in done.stdout:
            fail(f"{example} did not say {says!r}:\n{done.stdout}\n{done.stderr}")
    run([str(python), "-m", "vtscn_sim", "remove"], env=env)
    print(f"check_wheels: plain venv, pip install --no-index of both wheels: {installed:.1f} s; "
          "quick start and leg fault ran on the simulator from outside the source tree")


def main():
    dist = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "dist").resolve()
    found = {p.name for p in dist.glob("*.whl")}
    if found != set(EXPECTED):
        fail(f"{dist} holds {sorted(found)}, not {sorted(EXPECTED)}")
    if not (dist / f"vtscn-{VERSION}.tar.gz").exists():
        fail("no sdist")
    with tempfile.TemporaryDirectory(prefix="check_wheels-") as folder:
        work = Path(folder)
        for name, expected in EXPECTED.items():
            pyd = check_wheel(dist / name, expected)
            if pyd is not None:
                (work / "vtscn.pyd").write_bytes(pyd)
                run([sys.executable, str(ROOT / "scripts" / "check_pyd_imports.py"), str(work / "vtscn.pyd")])
        print("check_wheels: tags, RECORDs and contents of", len(EXPECTED), "wheels; the wheel's .pyd imports")
        check_linux_install(dist, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
