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

# A stack line: "by 0x4A0C568: dlopen@@GLIBC_2.34 (dlfcn/./dlfcn/dlopen.c:81)";
# the last parentheses say where: a source line, or "in <object>" without one.
FRAME = re.compile(r"^(?:at|by) 0x[0-9A-Fa-f]+: (?P<fn>.*) \((?P<where>[^()]*)\)$")
# The dynamic loader's own code: glibc's dl*.c sources (and its TLS entry) and the allocator and
# strdup inlined into ld.so, ld.so itself without line information, and
# valgrind's stand-in allocator at the top of every stack.
LOADER_CODE = re.compile(r"(^|/)(dl[\w-]*|do-rel|rtld-malloc|strdup|tls_get_addr)\.[chS]:\d+$"
                         r"|^in .*/(ld-linux[\w.-]*|vgpreload_memcheck[\w-]*\.so)$")
# Where the loader is entered: loading and unloading, and the first touch of
# a loaded module's thread-local data by a thread, for which the loader
# allocates that thread's block (kept until the thread ends: for the main
# thread, the process).
LOADER_ENTRY = re.compile(r"^(dlopen|dlmopen|dlclose|__tls_get_addr)(@@?GLIBC_[\d.]+)?$")
# The C++ runtime's initializer, run by the loader, takes its emergency
# exception pool for the life of the process: in the module's static copy of
# the runtime, and in the shared one the simulated library pulls in.
RUNTIME_POOL = re.compile(r"^_GLOBAL__sub_I_eh_alloc\.cc$")
SHARED_RUNTIME = re.compile(r"^in .*/libstdc\+\+\.so[.\d]*$")


def records(log_text):
    """The log's records (an error, or one leak record), each as its lines
    without the process prefix."""
    text = re.sub(r"^==\d+== ?", "", log_text, flags=re.M)
    return [chunk.strip().splitlines() for chunk in text.split("\n\n") if chunk.strip()]


def frames(record):
    """(function, where) of each stack line, the allocation's first."""
    return [(m["fn"], m["where"]) for m in map(FRAME.match, (line.strip() for line in record[1:])) if m]


def loader_bookkeeping(record):
    """What the loader keeps in its own lists for a library dlopen brought in
    and dlclose left loaded (a dependency that can't be unloaded): every frame
    from the allocation up to the dlopen/dlclose call is the loader's."""
    stack = frames(record)
    entry = next((i for i, (fn, _) in enumerate(stack) if LOADER_ENTRY.match(fn)), None)
    return entry is not None and all(LOADER_CODE.search(where) for _, where in stack[: entry + 1])


def runtime_pool(record):
    stack = frames(record)
    if len(stack) < 3 or stack[2][0] != "call_init":
        return False
    fn, where = stack[1]
    return bool(RUNTIME_POOL.match(fn) or SHARED_RUNTIME.match(where))


def ours(record):
    """A record of the module or the simulated library, other than the
    loader's and the runtime's blocks kept, still reachable, for the process."""
    if not OURS.search("\n".join(record)):
        return False
    kept = "still reachable" in record[0] and (loader_bookkeeping(record) or runtime_pool(record))
    return not kept


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer build has its own checks")
def test_no_error_and_no_leak_under_memcheck(tmp_path):
    (tmp_path / "Documents").mkdir()
    config = tmp_path / "sim.json"
    config.write_text(json.dumps({"time_scale": 1000}))
    log = tmp_path / "memcheck.log"
    # The loader's own account of what it loads and unloads, one file per process.
    loader_log = tmp_path / "loader"
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=str(BUILD_DIR), PYTHONMALLOC="malloc",
               VTENG_SIM_CONFIG=str(config), LD_DEBUG="files", LD_DEBUG_OUTPUT=str(loader_log))
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        # Whole source paths, so that a frame of the project's code says so.
        ["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--num-callers=40", "--fullpath-after=",
         f"--log-file={log}", sys.executable, "-c", SCENARIO],
        capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    found = ["\n".join(r) for r in records(log.read_text()) if ours(r)]
    assert found == [], "\n\n".join(found)[:4000]
    assert "LEAK SUMMARY" in log.read_text() or "All heap blocks were freed" in log.read_text()
    # The loader keeps a library's link map until dlclose really unloads it,
    # so the exemption above can't hide a motion library left loaded.
    loader = "".join(f.read_text() for f in tmp_path.glob("loader.*"))
    assert re.search(r"file=\S*/vteng64\.so \[0\];\s+destroying link map", loader), "the motion library stayed loaded"
