"""One end-to-end scenario under valgrind memcheck: no memory error and no
leak in the project's own code, and the motion library is really unloaded at
exit (none of its allocations outlive it)."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

SCENARIO = """
import vtscn
assert vtscn.init(3, [0, 1], 100, 200, 7, 7800, 2000, 0, 1, 1, 1)
assert vtscn.go_position(20.0, 1) and not vtscn.go_position(3.0, 1)
assert vtscn.load_position(30.0, 0) and vtscn.submit_check(0)
try:
    vtscn.go_home(16)
except ValueError:
    pass
assert vtscn.init(3) and vtscn.check_scn()
"""

OURS = re.compile(r"vtscn\.abi3\.so|vteng64\.so|/src/(module|state|group|motionlib|vteng|platform)/|/sim/")
# The C++ runtime linked into the module keeps its emergency exception pool
# for the life of the process, by design.
RUNTIME_POOL = "_GLOBAL__sub_I_eh_alloc.cc"


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer build has its own checks")
def test_no_error_and_no_leak_under_memcheck(tmp_path):
    (tmp_path / "Documents").mkdir()
    config = tmp_path / "sim.json"
    config.write_text(json.dumps({"time_scale": 1000}))
    log = tmp_path / "memcheck.log"
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=str(BUILD_DIR), PYTHONMALLOC="malloc",
               VTENG_SIM_CONFIG=str(config))
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        ["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--num-callers=40", f"--log-file={log}",
         sys.executable, "-c", SCENARIO],
        capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    records = re.split(r"\n==\d+== \n", log.read_text())
    ours = [r for r in records if OURS.search(r) and RUNTIME_POOL not in r]
    assert ours == [], "\n\n".join(ours)[:4000]
    assert "LEAK SUMMARY" in log.read_text() or "All heap blocks were freed" in log.read_text()
