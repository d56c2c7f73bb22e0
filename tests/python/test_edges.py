"""The edges of a call: a thread the interpreter ends at its exit wherever it
is inside the module, a call made from inside another call of the same thread,
arguments a native caller leaves null, and lists that name an ID twice."""

import os
import signal
from pathlib import Path

import pytest

from conftest import COMMAND_FAILED, WRONG_PARAMETERS, report

SIX = [0, 1, 2, 3, 4, 5]

# Daemon threads put somewhere inside the module; the main thread then ends
# while they are there.
PLACES = {
    "in library calls": (
        {"time_scale": 10, "ids": SIX},
        f"vtscn.init(3, {SIX})",
        [f"while True:\n        vtscn.go_position(10.0 + (time.monotonic() * 1000) % 50, {SIX})"],
    ),
    "in a pause, and waiting for the group lock": (
        {"time_scale": 1, "ids": SIX, "actuators": {"0": {"never_finish": True}}},
        f"vtscn.init(3, {SIX})\nvtscn.load_position(30.0, 0)",
        ["vtscn.submit_check(0)", "while True:\n        vtscn.go_position(20.0, 1)"],
    ),
    "in init's pause after the port reported ready": (
        {"time_scale": 1, "ids": [0]},
        "",
        ["vtscn.init(3, 0)"],
    ),
}

# How the main thread ends, and the exit status Python gives for it.
ENDINGS = {
    "sys.exit(3)": ("sys.exit(3)", 3),
    "a plain return": ("pass", 0),
    "an unhandled Ctrl-C": ("signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                            "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)", -signal.SIGINT),
}


# The sanitizer runtime (preloaded into an interpreter not built with it)
# fails its own stack check when the interpreter ends a thread with a forced
# unwind from inside a pause of ours; the release and clang builds run these.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime can't follow a thread ended by the interpreter")
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("place", PLACES)
def test_threads_ended_at_exit_leave_the_port_closed_and_the_status_kept(scenario, place, ending):
    config, setup, bodies = PLACES[place]
    end, status = ENDINGS[ending]
    workers = "".join(f"def worker{i}():\n    {body}\n" for i, body in enumerate(bodies))
    starts = "".join(f"threading.Thread(target=worker{i}, daemon=True).start()\ntime.sleep(0.1)\n"
                     for i in range(len(bodies)))
    run = scenario("import signal, threading, time\n" + setup + "\n" + workers + starts
                   + "time.sleep(0.4)\n" + end + "\n", config=config, timeout=60)
    assert run.returncode == status, run.stderr[-2000:]
    assert run.journal and run.journal[-1]["fn"] == "close_tmbs", "the exit hook closed the port"
    assert "Fatal" not in run.stderr and "terminate" not in run.stderr, run.stderr[-2000:]


BUSY = ("RuntimeError", "vtscn is already busy in this thread: a call can't be made from inside another vtscn "
        "call (a signal handler or an argument's conversion)")


def test_a_call_from_inside_a_call_of_the_same_thread_is_refused_at_once(scenario):
    config = {"time_scale": 1, "ids": [0, 1], "actuators": {"0": {"never_finish": True}}}
    run = scenario(
        """
        import signal, time
        call("init", 3, [0, 1])
        call("load_position", 30.0, 0)
        inner = []

        def handler(signum, frame):
            try:
                inner.append(["ok", vtscn.go_position(20.0, 1)])
            except RuntimeError as e:
                inner.append(["RuntimeError", str(e)])

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        began = time.monotonic()
        call("submit_check", 0)
        record("inner", inner, time.monotonic() - began < 30)

        class Id:
            def __index__(self):
                return 1 if vtscn.go_position(25.0, 1) else 0

        class Speed:
            def __index__(self):
                return 5000 if vtscn.go_position(30.0, 1) else 0

        call("go_home", Id())
        call("set_speed", Speed(), 1)
        """,
        config=config,
        timeout=60,
    )
    assert run.results[3] == ["inner", [list(BUSY)], True], run.results
    assert run.results[2] == ["ok", False], "the outer wait went on to its end"
    # Arguments are converted before the group lock is taken: a conversion
    # that calls the module is an ordinary call.
    assert run.results[4:] == [["ok", True], ["ok", True]], run.results
    assert [e["args"] for e in run.fns("move_jog")] == [[1, -6650], [1, -1330]], "only the conversions' own moves"
    assert "Error" not in run.stdout.replace(report(COMMAND_FAILED, 8105), ""), "no report for a refused re-entry"


def test_init_converts_its_arguments_before_taking_the_lock(scenario):
    run = scenario(
        """
        class Port:
            def __index__(self):
                record("inner", vtscn.init(3, [0]))
                return 3

        call("init", Port(), [0])
        call("go_position", 20.0, 0)
        """,
        config={"time_scale": 20, "ids": [0]},
        timeout=30,
    )
    assert run.results == [["inner", True], ["ok", True], ["ok", True]]
    assert len(run.sessions) == 1 and len(run.fns("init_tmbs_config")) == 1, "brought up once"


def test_null_arguments_from_a_native_caller_never_crash(scenario):
    run = scenario(
        """
        names = [line.strip() for line in open(os.environ["EXPORTS"]) if line.strip() and not line.startswith("#")]

        def null(name):
            entry = getattr(_dll, name)
            entry.restype = ctypes.py_object
            entry.argtypes = [ctypes.py_object, ctypes.c_void_p]
            outcome = _record(entry, None, None)
            RESULTS.pop()
            record(name, *outcome)

        null("PyDev_InitMgr")
        call("init", 3, [0])
        for name in names:
            if name not in ("PyInit_vtscn", "BuildEx", "PyDev_VTClose"):
                null(name)
        """,
        config={"time_scale": 20, "ids": [0]},
        env={"EXPORTS": str(Path(__file__).parents[2] / "src/module/exports.txt")},
    )
    assert run.returncode == 0, run.stderr
    assert run.results[0] == ["PyDev_InitMgr", "ValueError", "Wrong Parameters!"]
    assert run.results[1] == ["ok", True]
    answers = {r[0]: r[1:] for r in run.results[2:]}
    assert answers.pop("PyGetDeviceInfo")[0] == "ValueError"
    assert answers.pop("PyDev_InitMgr") == ["ok", True], "init answers True once the module is initialised"
    assert answers and all(kind == "TypeError" for kind, _ in answers.values()), answers
    assert run.stdout.count(WRONG_PARAMETERS) == len(answers), "each method's own report first"
