"""The ends of motion: waiting for moves, coordinated frames, parking, and
parking whatever ends the program."""

import pytest

from conftest import COMMAND_FAILED, NOT_INITIALISED, WRONG_PARAMETERS, report

LEGS3 = {"time_scale": 10, "ids": [0, 1, 2]}


def position_at(plan, t):
    """Where a journalled move plan has the leg at simulated time `t`."""
    for start, duration, origin, speed, accel in plan["phases"]:
        dt = max(0.0, t - start)
        if dt < duration:
            return origin + speed * dt + 0.5 * accel * dt * dt
    return plan["to"]


def frame_shape(plans):
    """The spread (ms) of a frame's arrivals, and the worst gap between the
    fractions of their ways the legs have covered, sampled over the frame.
    Each leg's time counts from its own start: the library is called leg after
    leg, so how far apart the legs start depends on how fast the host makes
    those calls (a sanitizer build, a loaded machine), not on the module."""
    starts = [p["start_ms"] for p in plans]
    ends = [p["phases"][-1][0] + p["phases"][-1][1] - s for p, s in zip(plans, starts)]
    origins = [p["phases"][0][2] for p in plans]
    worst = 0.0
    for k in range(401):
        t = max(ends) * k / 400
        covered = [(position_at(p, s + t) - o) / (p["to"] - o) for p, s, o in zip(plans, starts, origins)]
        worst = max(worst, max(covered) - min(covered))
    return max(ends) - min(ends), worst


# The frame from home of the issue: legs of 20, 80 and 50 mm.
@pytest.mark.parametrize("together, spread_ms, gap", [(False, (700, 1000), (0.7, 1.0)), (True, (0, 10), (0, 0.03))])
def test_a_coordinated_frame_lands_every_leg_together_and_keeps_the_shape(scenario, together, spread_ms, gap):
    run = scenario(f"""
        call("init", 3, [0, 1, 2])
        call("go_position", [20.0, 80.0, 50.0], [0, 1, 2], together={together})
        call("wait")
        record([a["position_mm"] for a in vtscn.status()["actuators"]])
        """, config=LEGS3)
    assert run.results[1:] == [["ok", True], ["ok", True], [[20.0, 80.0, 50.0]]]
    plans = [e["move"] for e in run.fns("move_jog")]
    assert len(plans) == 3
    spread, worst = frame_shape(plans)
    print(f"together={together}: arrivals {spread:.2f} ms apart, covered fractions {worst:.4f} apart at worst")
    assert spread_ms[0] <= spread <= spread_ms[1]
    assert gap[0] <= worst <= gap[1]


def test_wait_holds_until_every_leg_arrived_and_names_a_leg_that_does_not(scenario):
    run = scenario("""
        call("init", 3, [0, 1, 2])
        call("go_position", [20.0, 60.0], [0, 1])
        record([a["moving"] for a in vtscn.status()["actuators"]])
        call("wait")
        record([a["moving"] for a in vtscn.status()["actuators"]], vtscn.submit_check.__name__)
        call("go_position", 30.0, 2)
        call("wait", [0, 1], timeout=0.2)
        call("wait", 2, timeout=0.3)
        record(vtscn.last_error())
        """, config=dict(LEGS3, actuators={"2": {"never_finish": True}}))
    r = run.results
    assert r[2] == [[True, True, False]]
    assert r[3:5] == [["ok", True], [[False, False, False], "submit_check"]]
    assert r[5:8] == [["ok", True], ["ok", True], ["ok", False]], "leg 2 never finishes: the wait ends at its timeout"
    assert r[8] == [{"method": "wait", "code": 8113, "id": 2,
                     "reason": "ID 2 had not finished its move when the wait ran out"}]
    assert run.stdout.endswith(report(COMMAND_FAILED, 8113))
    finished = [e for e in run.fns("check_pfin")]
    assert {e["args"][0] for e in finished} == {0, 1, 2}


def test_wait_ends_at_an_alarm_at_once(scenario):
    run = scenario("""
        call("init", 3, [0, 1, 2])
        call("go_position", 60.0, [0, 1, 2])
        call("wait", timeout=30)
        record(vtscn.last_error()["reason"], vtscn.status(1)["moving"])
        """, config=dict(LEGS3, actuators={"1": {"alarm_at_ms": {"ms": 200, "alarm": 9}}}))
    r = run.results
    assert r[2] == ["ok", False]
    reason, moving = r[3]
    assert reason.startswith("ID 1 holds alarm 9"), reason
    assert moving is False


# Before init, wrong arguments: each method's own report.
@pytest.mark.parametrize("code, expected", [
    ("call('wait')", report(NOT_INITIALISED, 8013)),
    ("call('park')", report(NOT_INITIALISED, 8014)),
    ("call('init', 3, [0, 1]); call('wait', [0, 7])", report(WRONG_PARAMETERS, 8213, "wait")),
    ("call('init', 3, [0, 1]); call('wait', timeout=-1)", report(WRONG_PARAMETERS, 8213, "wait")),
    ("call('init', 3, [0, 1]); call('park', [0, 1], [20.0])", report(WRONG_PARAMETERS, 8214, "park")),
    ("call('init', 3, [0, 1]); call('park', 'a')", report(WRONG_PARAMETERS, 8214, "park")),
])
def test_wait_and_park_report_as_every_method_does(scenario, code, expected):
    run = scenario(code, config=LEGS3)
    assert run.stdout.endswith(expected)
    assert run.results[-1][0] != "ok" or run.results[-1][1] is False


def test_park_brings_the_legs_home_together_by_a_plain_move(scenario):
    run = scenario("""
        call("init", 3, [0, 1, 2])
        call("go_position", [20.0, 80.0, 50.0], [0, 1, 2])
        call("wait")
        call("park")
        record([(a["position_mm"], a["moving"]) for a in vtscn.status()["actuators"]])
        call("park", [0, 1], 40.0)
        call("park", [0, 1], [30.0, 96.0])
        record(vtscn.last_error())
        """, config=LEGS3)
    r = run.results
    assert r[1:5] == [["ok", True], ["ok", True], ["ok", True], [[[0.0, False], [0.0, False], [0.0, False]]]]
    assert r[5:7] == [["ok", True], ["ok", False]]
    assert r[7][0]["reason"] == "target 96 mm for ID 1 is outside its travel, above 5 mm and below 95 mm"
    parked = run.fns("move_jog")[3:6]
    assert [(e["move"]["phases"][0][2], e["move"]["to"]) for e in parked] == [(-5320, 0), (-21280, 0), (-13300, 0)]
    spread, _ = frame_shape([e["move"] for e in parked])
    assert spread <= 10
    assert not run.fns("hmove_org"), "no homing search"
    assert len(run.fns("move_jog")) == 8, "the refused park sent nothing"


# A park takes the legs over: a stream over them sends its last put and
# closes, and a call of another thread waiting on a move stops waiting.
def test_park_takes_over_from_a_stream_and_a_waiting_call(scenario):
    run = scenario("""
        import threading, time
        call("init", 3, [0, 1, 2, 3])
        stream = vtscn.Stream([0, 1, 2], rate_hz=50)
        stream.put([30.0, 30.0, 30.0])
        vtscn.load_position(40.0, 3)
        waiter = threading.Thread(target=lambda: record("waiter", vtscn.submit_check(3, timeout=60),
                                                        vtscn.last_error()["reason"]))
        waiter.start()
        time.sleep(0.3)
        stream.put([35.0, 35.0, 35.0])
        started = time.monotonic()
        call("park", [0, 1, 2])
        waiter.join()
        record("took", time.monotonic() - started < 30)
        record("closed", stream.closed)
        """, config={"time_scale": 20, "ids": [0, 1, 2, 3], "actuators": {"3": {"never_finish": True}}})
    rows = {r[0]: r[1:] for r in run.results if isinstance(r[0], str) and r[0] != "ok"}
    assert rows["waiter"] == [False, "park() took the legs over while this call waited"]
    assert ["ok", True] in run.results
    assert rows["took"] == [True] and rows["closed"] == [True]
    jogs = [(e["args"][0], e["move"]["to"]) for e in run.fns("move_jog")]
    assert jogs[-3:] == [(0, 0), (1, 0), (2, 0)], "the park moves come last"
    assert (0, -35 * 266) in jogs, "the stream's last put went out before it closed"


# The README's recipe: park at every ordinary end of the program, and make a
# kill one. Each ending below, with a stream open and a daemon thread waiting
# in submit_check on a leg that never finishes, must park the streamed legs
# (the park's moves, then polls seeing them home) before the port is closed,
# long before that wait's own timeout.
RECIPE = """
import atexit, signal, sys, threading, time
call("init", 3, [0, 1, 2, 3])
atexit.register(vtscn.park, [0, 1, 2])
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
stream = vtscn.Stream([0, 1, 2], rate_hz=100)
stream.put([30.0, 40.0, 50.0])
vtscn.load_position(40.0, 3)
threading.Thread(target=vtscn.submit_check, args=(3,), kwargs={"timeout": 60}, daemon=True).start()
time.sleep(0.5)
stream.put([35.0, 45.0, 55.0])
time.sleep(0.1)
"""


@pytest.mark.parametrize("ending, status", [
    ("raise RuntimeError('unhandled')", 1),
    ("os.kill(os.getpid(), signal.SIGINT); time.sleep(30)", -2),
    ("sys.exit(4)", 4),
    ("os.kill(os.getpid(), signal.SIGTERM); time.sleep(30)", 143),
])
def test_the_recipe_parks_the_platform_whatever_ends_the_program(scenario, ending, status):
    run = scenario(RECIPE + ending, config={"time_scale": 10, "ids": [0, 1, 2, 3],
                                            "actuators": {"3": {"never_finish": True}}}, timeout=40)
    assert run.returncode == status, run.stderr
    assert run.seconds < 30, "the park took over from the waiting call"
    names = [e["fn"] for e in run.journal]
    assert names[-1] == "close_tmbs"
    homeward = [i for i, e in enumerate(run.journal) if e["fn"] == "move_jog" and e["move"]["to"] == 0]
    assert [run.journal[i]["args"][0] for i in homeward] == [0, 1, 2]
    arrived = [e for e in run.journal[homeward[-1]:] if e["fn"] == "check_pfin" and e["ret"] == 1]
    assert sorted(e["args"][0] for e in arrived) == [0, 1, 2] and all(e["pos"] == 0 for e in arrived)
