"""The module before init: import, information queries, reports, exports."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, INIT_FAILED, MODULE_FILE, NOT_INITIALISED, WRONG_PARAMETERS, exported_names, report,
                      table_methods)

ROOT = Path(__file__).resolve().parents[2]

EXPORTS = sorted(exported_names())
# The types a script uses, beside the methods of the table.
TYPES = ["ServoAlarm", "PlatformWarning", "Stream", "StreamStalled"]


def test_exports_exactly_the_entry_points():
    out = subprocess.run(["nm", "-D", "--defined-only", str(MODULE_FILE)], capture_output=True, text=True, check=True)
    names = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.strip())
    assert names == EXPORTS


def test_method_table_and_device_information(scenario):
    run = scenario(
        """
        call("get_device_info", "VERSION")
        call("get_device_info", "Version", 7)
        call("get_device_info", "Type")
        call("get_device_info", "name")
        call("get_device_info", " name")
        call("get_device_info", "names")
        call("get_device_info")
        call("get_device_info", 5)
        call("get_device_info", "ver\\0sion")
        call("get_device_info", "type", "x")
        t1 = vtscn.get_device_info("ticks"); import time; time.sleep(0.2); t2 = vtscn.get_device_info("ticks")
        record("ticks", 150 <= t2 - t1 <= 2000, type(t1).__name__)
        call("terminate")
        record("doc", vtscn.__doc__, vtscn.__name__)
        record("methods", sorted(n for n in dir(vtscn) if not n.startswith("_")))
        record("docs", [getattr(vtscn, n).__doc__ for n in ("init", "terminate", "get_device_info",
            "go_home", "go_center", "load_position", "clear_position", "go_position", "check_scn",
            "submit_check", "submit")])
        """
    )
    unknown = ["ValueError", "Unknown parameter for get_device_info"]
    invalid = ["ValueError", "Invalid parameter for get_device_info"]
    assert run.results == [
        ["ok", "0.2.0.4 (Full)"],
        ["ok", "0.2.0.4 (Full)"],
        ["ok", 16],
        ["ok", "vtscn"],
        unknown,
        unknown,
        invalid,
        invalid,
        invalid,
        invalid,
        ["ticks", True, "int"],
        ["ok", True],
        ["doc", "Manages SCN5 and SCN6 devices", "vtscn"],
        ["methods", sorted(table_methods() + TYPES)],
        ["docs", ["Initializes manager with varying arguments", "Closes VT", "Retrieve device information.",
                  "Move device to home position", "Move device to center",
                  "load position in memory by given millimeters", "clear position in memory",
                  "Jog device by given millimeters", "Check for servo alarm", "Submit job and check servo alarm",
                  "Submit job"]],
    ]
    assert run.stdout == ""
    assert run.returncode == 0


# Every device method and setter before init: its own code, False, and the
# arguments never looked at.
NOT_INITIALISED_CASES = [
    ("call", "go_home", (3,), 8002),
    ("call", "go_home", (1, 2, 3), 8002),
    ("call", "go_center", (), 8003),
    ("call", "load_position", ("not even a number",), 8003),
    ("call", "clear_position", (), 10003),
    ("call", "go_position", (12.5, 2), 7003),
    ("call", "check_scn", (), 8004),
    ("call", "submit_check", (), 8005),
    ("call", "submit", (), 8006),
    ("native", "PyDev_SetDefaultSpeed", (), 8007),
    ("native", "PyDev_SetSpeed", (5000,), 8008),
    ("native", "PyDev_SetHomeSpeed", (), 8009),
    ("native", "PyDev_SetAccel", (500, 3), 8010),
    ("native", "PyDev_SetSpeedAccel", ("x",), 8011),
]


def test_every_method_reports_not_initialised(scenario):
    code = "\n".join(f"{kind}({name!r}, *{args!r})" for kind, name, args, _ in NOT_INITIALISED_CASES)
    run = scenario(code)
    assert run.results == [["ok", False]] * len(NOT_INITIALISED_CASES)
    assert run.stdout == "".join(report(NOT_INITIALISED, code) for *_, code in NOT_INITIALISED_CASES)
    assert run.journal == []


def test_reports_follow_a_redirected_sys_stdout(scenario):
    # Both kinds of text: a console line written inside the group call and
    # the report the method prints after it.
    run = scenario(
        """
        import io, contextlib
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            call("init", 12)
            call("go_home", 3)
        record("captured", captured.getvalue())
        """
    )
    assert run.results == [["ok", False], ["ok", False], ["captured", "COM Port: Out Of Range [1-9]!\n" + INIT_FAILED
                                                          + report(NOT_INITIALISED, 8002)]]
    assert run.stdout == ""


def test_version_is_the_version_file():
    version = subprocess.run([sys.executable, "-c", "import vtscn; print(vtscn.__version__)"], capture_output=True,
                             text=True, check=True, env=dict(os.environ, PYTHONPATH=str(BUILD_DIR)))
    assert version.stdout == (ROOT / "VERSION").read_text().splitlines()[0] + "\n"


def test_build_ex_for_native_callers(scenario):
    run = scenario(
        """
        f = _dll.BuildEx
        f.restype = ctypes.py_object
        f.argtypes = [ctypes.c_char_p, ctypes.c_int] + [ctypes.c_char_p] * 4
        record("a", f(b"msg\\n", 42, b"fn", b"p1", None, None))
        record("b", f(b"m\\n", 7, None, None, b"p2", None))
        record("c", f(None, 1, None, None, None, None))
        record("d", f(b"x" * 4000, 9, b"y" * 4000, None, None, None))
        """
    )
    assert run.returncode == 0
    assert [r[1] for r in run.results] == [False] * 4
    assert run.stdout.startswith("Error msg\n #42\n F:fn\n\nError m\n #7\n P2:p2\n\nError  #1\n\n")
    assert run.stdout.endswith("Error " + "x" * 255 + "\n")


# Counts the interpreter's free exit-hook slots by filling them with a C
# function that is harmless to call at exit; a module object that registered
# its exit hook again would take one more.
FREE_EXIT_SLOTS = """
def free_exit_slots():
    harmless = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
    register = ctypes.pythonapi.Py_AtExit
    register.argtypes = [ctypes.c_void_p]
    free = 0
    while register(harmless) == 0:
        free += 1
    return free
"""


@pytest.mark.parametrize("extra_objects", [0, 3])
def test_a_second_module_object_shares_the_state_and_the_exit_hook(scenario, extra_objects):
    run = scenario(
        FREE_EXIT_SLOTS
        + f"""
init_again = _dll.PyInit_vtscn
init_again.restype = ctypes.py_object
init_again.argtypes = []
second = init_again()
for _ in range({extra_objects}):
    init_again()
record("second", second is not vtscn, second.__name__, second.get_device_info("type"))
call("init", 3, 0)
record("shared", second.go_position(20.0, 0), second.init(99, "x"))
record("free", free_exit_slots())
""",
        config={"time_scale": 20, "ids": [0]},
    )
    assert run.returncode == 0, run.stderr
    assert run.results[:3] == [["second", True, "vtscn", 16], ["ok", True], ["shared", True, True]]
    # The interpreter keeps 32 slots; the module takes one, whatever the
    # number of module objects.
    assert run.results[3] == ["free", 31], "the exit hook was registered once"
    assert [e["fn"] for e in run.journal].count("close_tmbs") == 1
    assert run.journal[-1]["fn"] == "close_tmbs"


def test_the_module_raises_its_own_types_whatever_a_script_assigns(scenario):
    # The types live in the module's state: the names are the script's.
    run = scenario(
        """
        import warnings
        alarm, warning = vtscn.ServoAlarm, vtscn.PlatformWarning
        vtscn.ServoAlarm, vtscn.PlatformWarning = KeyError, DeprecationWarning
        second = _dll.PyInit_vtscn
        second.restype = ctypes.py_object
        second.argtypes = []
        record("second shares", second().ServoAlarm is alarm)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call("init", 3, [0], speed=20000)
        record("warned", [w.category is warning for w in caught])
        try:
            vtscn.go_position(20.0, 0)
            vtscn.check_scn()
        except BaseException as e:
            record("raised", type(e) is alarm, e.code)
        """,
        config={"time_scale": 20, "ids": [0], "actuators": {"0": {"alarm_on_move": {"move": 1, "alarm": 4}}}},
    )
    assert run.returncode == 0, run.stderr
    assert run.results == [["second shares", True], ["ok", True], ["warned", [True]], ["raised", True, 4]]
