"""Threads and processes: the module's group lock keeps each call atomic and
per-ID tracking consistent, the interpreter lock is released while the module
waits or talks to the library, an interrupt is heard, and two processes load
the module at once."""

import os
import subprocess
import sys
import threading

import pytest

from conftest import BUILD_DIR


def test_two_threads_on_two_ids_keep_their_tracking(scenario):
    run = scenario(
        """
        import threading
        errors = []

        def drive(axis, offset):
            try:
                for i in range(400):
                    if not vtscn.go_position(offset + (10.0 if i % 2 else 20.0) + (i % 7), axis):
                        errors.append((axis, i))
                vtscn.go_position(offset + 33.0, axis)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        def stored(axis):
            try:
                for i in range(40):
                    if not (vtscn.load_position(20.0 + (i % 9) * 5.0, axis) and vtscn.submit_check(axis)):
                        errors.append((axis, i))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        call("init", 3, [0, 1, 2])
        threads = [threading.Thread(target=drive, args=(0, 0.0)), threading.Thread(target=drive, args=(1, 40.0)),
                   threading.Thread(target=stored, args=(2,))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        record("errors", errors)
        """,
        config={"time_scale": 1000000},
    )
    assert run.results == [["ok", True], ["errors", []]]
    for axis, final in ((0, 33.0), (1, 73.0)):
        moves = [e for e in run.fns("move_jog") if e["args"][0] == axis]
        assert all(e["ret"] == 1 for e in moves)
        assert sum(e["args"][1] for e in moves) == int(-(final * 266.0)), "the steps add up to the last target"
        assert moves[-1]["pos"] == int(-(final * 266.0))
    started = [e for e in run.fns("hmove_jog") if e["args"][0] == 2]
    assert len(started) == 40 and sum(e["args"][1] for e in started) == int(-(35.0 * 266.0)), \
        "the stored steps of ID 2 add up to its last target"
    # One call at a time: from the start of a stored move of ID 2 to the end
    # of its wait (check_pfin answering 1), nothing of another thread's call.
    fns = [(e["fn"], e["args"][:1], e["ret"]) for e in run.journal]
    inside = False
    for fn, args, ret in fns:
        if (fn, args) == ("start_preload_command", [2]):
            inside = True
        elif (fn, args, ret) == ("check_pfin", [2], 1):
            inside = False
        elif inside:
            assert args == [2], f"{fn}{args} landed inside ID 2's submit_check"


# A thread ticking every 10 ms beside the module's calls; the largest gap
# between its ticks is how long the module kept the interpreter from it. The
# same thread beside a plain sleep of the same length is the control: on a
# busy or virtual machine a sleeping thread alone can wake tens of
# milliseconds late, and that is not the module's doing.
TICKER = """
import threading, time
gaps = []
stop = threading.Event()

def tick():
    last = time.monotonic()
    while not stop.is_set():
        time.sleep(0.01)
        now = time.monotonic()
        gaps.append(now - last)
        last = now

ticker = threading.Thread(target=tick)
ticker.start()
"""

SIX = [0, 1, 2, 3, 4, 5]


@pytest.mark.timing
@pytest.mark.parametrize(
    "name, setup, work, config",
    [
        ("init with homing and centring", "", f"vtscn.init(3, {SIX}, 100, 200, 7, 7800, 2000, 0, 1, 1)",
         {"time_scale": 4}),
        ("a wait for a move that never finishes", "vtscn.init(3, 2)\nvtscn.load_position(30.0, 2)",
         "vtscn.submit_check(2)", {"time_scale": 1, "ids": [2], "actuators": {"2": {"never_finish": True}}}),
        ("streaming at 100 Hz", f"vtscn.init(3, {SIX})",
         "for i in range(300):\n    [vtscn.go_position(50.0 + 10.0 * math.sin(i / 50.0), a) for a in range(6)]\n"
         "    time.sleep(0.01)", {"time_scale": 1}),
    ],
)
def test_other_threads_keep_running_during_a_call(scenario, name, setup, work, config):
    run = scenario(
        "import math, time\n" + setup + "\n" + TICKER + "began = time.monotonic()\n" + work + "\n"
        "took = time.monotonic() - began\nstop.set()\nticker.join()\nduring = gaps\n"
        + TICKER + "time.sleep(min(took, 15.0))\nstop.set()\nticker.join()\n"
        "record('gaps', during, gaps)\n",
        config=config,
    )
    assert run.returncode == 0, run.stderr
    _, during, control = run.results[-1]
    assert len(during) > 20, name

    def p95(gaps):
        return sorted(gaps)[int(len(gaps) * 0.95)]

    # Nearly every tick comes on time, as beside a sleep; none waits for a
    # whole pause or wait of the module (a second at bring-up, up to 5 s for a
    # move), which the ticks would show at once. The bounds leave room for
    # what a loaded machine (or the sanitizer build) does to a thread on its
    # own: beside a plain sleep, seen here up to 89 ms at the largest and
    # 37 ms at the 99th percentile.
    worst = f"{name}: gaps p95 {p95(during) * 1000:.0f} ms, largest {max(during) * 1000:.0f} ms " \
            f"(control p95 {p95(control) * 1000:.0f} ms, largest {max(control) * 1000:.0f} ms)"
    assert p95(during) < max(0.05, p95(control) + 0.02), worst
    # The interpreter held through one pause of 300 ms shows as a gap of at
    # least that; a loaded machine's own stalls beside a sleep stay below.
    assert max(during) < min(0.28, max(0.15, max(control) + 0.1)), worst


# Sends SIGINT to the process half a second into `work` and reports how long
# the KeyboardInterrupt took to arrive.
INTERRUPT = """
import os, signal, threading, time
# A process started in the background by a non-interactive shell ignores
# SIGINT, and Python then installs no handler for it: the interrupt would be
# thrown away before the module could hear it.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupted(work):
    sent = []

    def interrupt():
        time.sleep(0.5)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        work()
        record("finished")
    except KeyboardInterrupt:
        record("interrupted", time.monotonic() - sent[0])
"""


@pytest.mark.timing
def test_ctrl_c_stops_a_wait_and_leaves_the_move_running(scenario):
    config = {"time_scale": 1, "ids": [2], "actuators": {"2": {"never_finish": True}}}
    run = scenario(INTERRUPT + """
call('init', 3, 2)
call('load_position', 30.0, 2)
interrupted(lambda: vtscn.submit_check(2))
call('go_position', 30.0, 2)
""", config=config)
    assert run.returncode == 0, run.stderr
    assert run.results[2][0] == "interrupted" and run.results[2][1] < 0.2, run.results
    assert run.results[3] == ["ok", True], "the started move counts: its target is where the actuator goes"
    assert run.fns("check_alrm")[1:] == [], "an interrupted wait looks for no alarm"
    assert run.fns("move_jog") == []
    assert run.journal[-1]["fn"] == "close_tmbs"


@pytest.mark.timing
def test_ctrl_c_stops_a_call_waiting_for_another_threads_call(scenario):
    config = {"time_scale": 1, "ids": [1, 2], "actuators": {"2": {"never_finish": True}}}
    # The other thread's wait ends on its own before the script does, so that
    # no thread is inside the module when the interpreter ends.
    run = scenario(INTERRUPT + """
call('init', 3, [1, 2])
call('load_position', 30.0, 2)
waiter = threading.Thread(target=vtscn.submit_check, args=(2,), kwargs={'timeout': 1.5})
waiter.start()
time.sleep(0.1)
interrupted(lambda: vtscn.go_position(20.0, 1))
waiter.join()
""", config=config)
    assert run.returncode == 0, run.stderr
    assert run.results[2][0] == "interrupted" and run.results[2][1] < 0.2, run.results
    assert run.fns("move_jog") == [], "the interrupted call sent nothing"


@pytest.mark.timing
def test_ctrl_c_stops_init_and_a_later_init_works(scenario):
    run = scenario(INTERRUPT + f"""
interrupted(lambda: vtscn.init(3, {SIX}, 100, 200, 7, 7800, 2000, 0, 1, 1))
call('init', 3, {SIX})
call('go_position', 20.0, 5)
""", config={"time_scale": 1})
    assert run.returncode == 0, run.stderr
    assert run.results[0][0] == "interrupted" and run.results[0][1] < 0.2, run.results
    assert run.results[1:] == [["ok", True], ["ok", True]]
    assert len(run.sessions) == 2, "the interrupted init let the library go; the next one loaded it afresh"
    assert [e["fn"] for e in run.fns("close_tmbs")] == ["close_tmbs"] * 2, "the port was closed after each"


def test_two_processes_load_the_module_at_once(tmp_path):
    script = "import vtscn, sys; sys.exit(0 if vtscn.get_device_info('type') == 16 else 1)"
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR), HOME=str(tmp_path))
    barrier = threading.Barrier(2)
    codes = []

    def start():
        barrier.wait()
        codes.append(subprocess.run([sys.executable, "-c", script], env=env, timeout=60).returncode)

    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert codes == [0, 0]
