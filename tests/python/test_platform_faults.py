"""Running a six-leg platform through its faults: seeing each leg, naming the
one in alarm, recovering without a restart, and legs that did not come up whole."""

import json
import textwrap

import pytest

from conftest import COMMAND_FAILED, report

LEGS = [0, 1, 2, 3, 4, 5]
PLATFORM = {"time_scale": 20, "port": {"name": "COM3"}, "ids": LEGS}

# Records what `expr` evaluates to (or raises) as call() does, for values
# that are not one method's answer.
PROBE = """
def probe(expr):
    return _record(lambda: eval(expr))

def alarm_of(fn, *args):
    try:
        fn(*args)
        return _record(lambda: "no alarm")
    except vtscn.ServoAlarm as e:
        return _record(lambda: [type(e).__name__, isinstance(e, RuntimeError), str(e), e.id, e.code])
"""


def probing(body):
    return PROBE + textwrap.dedent(body)


def test_leg_five_in_alarm_is_named_cleared_homed_and_moved_again(scenario):
    config = dict(PLATFORM, actuators={"5": {"alarm_on_move": {"move": 1, "alarm": 7}}})
    run = scenario(probing("""
        L = list(range(6))
        call("init", 3, L)
        call("go_home", L)
        call("submit_check", L)
        alarm_of(vtscn.check_scn)
        probe("vtscn.status()")
        call("go_position", 20.0, [0, 1])
        call("clear_alarm")
        probe("vtscn.status(5)")
        call("go_position", 20.0, 5)
        call("go_center", 5)
        call("go_position", 20.0, [0, 1, 2, 3, 4])
        call("go_home", 5)
        call("submit_check", 5)
        call("go_position", 20.0, L)
        probe("vtscn.status(5)")
        call("check_scn")
        """), config=config)
    r = run.results
    assert r[:3] == [["ok", True], ["ok", True], ["ok", False]], "leg 5's start is refused: the wait answers False"
    assert r[3] == ["ok", ["ServoAlarm", True, "Servo alarm detected.", 5, 7]]
    platform = r[4][1]
    assert (platform["alarm"], platform["alarm_id"], platform["ready"], platform["initialized"]) == (7, 5, False, True)
    assert [a["id"] for a in platform["actuators"]] == LEGS
    legs = {a["id"]: a for a in platform["actuators"]}
    assert (legs[5]["alarm"], legs[5]["position_mm"], legs[5]["ready"]) == (7, None, False)
    assert all(legs[i]["alarm"] == 0 and legs[i]["position_mm"] == 0.0 for i in range(5)), "the others were homed"
    assert r[5] == ["ok", False], "nothing moves while the alarm is stored"
    assert r[6] == ["ok", True], "the drive answers 0 again: the group is re-armed"
    assert r[7][1] == {"id": 5, "requested": True, "detected": True, "device_code": 0x105, "stroke_mm": 100.0,
                       "position_mm": None, "pending_mm": None, "alarm": 0, "ready": False, "homed": False,
                       "moving": False}, "re-armed, but not ready to move until homed again"
    # Where leg 5 stopped is unknown until it is homed again; the others move.
    assert r[8:11] == [["ok", False], ["RuntimeError", "Failed to center device."], ["ok", True]]
    assert r[11:14] == [["ok", True], ["ok", True], ["ok", True]]
    assert r[14][1]["position_mm"] == 20.0
    assert r[15] == ["ok", True]
    moved = [e["args"][0] for e in run.fns("move_jog", "hmove_abs")]
    assert moved == [0, 1, 2, 3, 4, 5], "leg 5 moved only once homed again; the others stayed at 20 mm"
    assert run.fns("hmove_org")[-1]["args"][0] == 5
    print(json.dumps(platform, indent=1))


def test_a_leg_whose_drive_trips_after_its_move_is_named_when_the_next_command_is_refused(scenario):
    # The drive of leg 5 raises alarm 7 as its first move starts and lets the
    # move run: homing and its wait answer True and nothing has asked for the
    # alarm yet. The refused centring asks, and from then on the leg is named.
    config = dict(PLATFORM, actuators={"5": {"alarm_after_next_command": 7}})
    run = scenario(probing("""
        L = list(range(6))
        call("init", 3, L)
        call("go_home", L)
        call("submit_check", L)
        call("check_scn")
        call("go_center", L)
        alarm_of(vtscn.check_scn)
        probe("vtscn.status(5)['alarm']")
        """), config=config)
    r = run.results
    assert r[:4] == [["ok", True]] * 4
    assert r[4] == ["RuntimeError", "Failed to center device."]
    assert r[5] == ["ok", ["ServoAlarm", True, "Servo alarm detected.", 5, 7]]
    assert r[6] == ["ok", 7]
    assert "Check Your Actuator ID#5 of COM#3." in run.stdout


def test_clear_alarm_before_init_is_not_initialised(scenario):
    run = scenario('call("clear_alarm")\nprint(vtscn.status())')
    assert run.results == [["ok", False]]
    assert run.stdout.startswith(report("Error: Base Class Not Found Or Not Initialized!\n", 8012))
    assert "'initialized': False" in run.stdout and "'actuators': []" in run.stdout


# A leg that did not come up whole: the config that makes it, init's
# arguments, the leg, what its warning says and its status() entry.
NOT_WHOLE = [
    ("silent", {"actuators": {"4": {"silent": True}}}, "", 4, "did not answer at bring-up",
     {"detected": False, "position_mm": None, "ready": False}),
    ("absent", {"ids": [0, 1, 2, 3, 4]}, "", 5, "did not answer at bring-up",
     {"detected": False, "alarm": 256, "ready": False}),
    ("device code 0", {"actuators": {"2": {"device_code": 0}}}, "", 2, "answered with device code 0",
     {"detected": False, "device_code": 0}),
    ("mis-stroked", {"actuators": {"1": {"stroke_mm": 150}}}, "", 1,
     "reports a 150.0 mm stroke, init was given 100 mm", {"detected": True, "stroke_mm": 150.0, "ready": True}),
    ("write refused", {"actuators": {"3": {"write_param_result": 0}}}, ", speed=5000", 3,
     "refused a parameter write at bring-up (answer 0)", {"detected": True}),
]


@pytest.mark.parametrize("config, extra, leg, text, entry", [c[1:] for c in NOT_WHOLE], ids=[c[0] for c in NOT_WHOLE])
def test_a_leg_not_whole_gives_its_warning_and_its_status(scenario, config, extra, leg, text, entry):
    healthy = scenario("call('init', 3, list(range(6)))", config=PLATFORM)
    run = scenario(probing(f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call("init", 3, list(range(6)){extra})
        probe("[[w.category.__name__, issubclass(w.category, UserWarning), str(w.message)] for w in caught]")
        probe("vtscn.status({leg})")
        """), config=dict(PLATFORM, **config))
    assert run.results[0] == ["ok", True], "init's answer is unchanged"
    [(category, user_warning, message)] = run.results[1][1]
    assert (category, user_warning) == ("PlatformWarning", True)
    assert message.startswith(f"Actuator ID {leg} {text}"), message
    status = run.results[2][1]
    assert {k: status[k] for k in entry} == entry
    assert f"Actuator ID {leg} " not in run.stdout + run.stderr, "the warning is no console text"
    assert healthy.results == [["ok", True]] and healthy.stderr == ""


def test_warnings_made_errors_raise_from_init(scenario):
    run = scenario("""
        import warnings
        warnings.simplefilter("error", vtscn.PlatformWarning)
        call("init", 3, [0, 1])
        """, config={"time_scale": 20, "ids": [0]})
    assert run.results == [["PlatformWarning", "Actuator ID 1 did not answer at bring-up; it is not driven"]]


def test_a_failed_init_can_be_retried_once_the_port_answers(scenario):
    run = scenario(probing("""
        call("init", 3, [0, 1])
        probe("vtscn.status()")
        with open(os.environ["VTENG_SIM_CONFIG"], "w") as fixed:
            json.dump({"time_scale": 20, "ids": [0, 1]}, fixed)
        call("init", 3, [0, 1])
        probe("vtscn.status()['initialized'], vtscn.status()['failed_step'], vtscn.status()['port_open']")
        call("go_position", 20.0, [0, 1])
        call("init", 3, [0, 1])
        """), config={"time_scale": 20, "port": {"fault": "fail"}})
    failed = run.results[1][1]
    assert run.results[0] == ["ok", False]
    assert (failed["initialized"], failed["failed_step"], failed["port_open"]) == (False, "port", False)
    assert [(a["id"], a["detected"]) for a in failed["actuators"]] == [(0, False), (1, False)]
    assert run.results[2:] == [["ok", True], ["ok", [True, None, True]], ["ok", True], ["ok", True]]
    assert len(run.sessions) == 2, "the library was loaded afresh for the second init"
    assert len(run.fns("init_tmbs_config")) == 2, "the later successful init opened nothing again"


BAD_TIMEOUTS = [("0", "ValueError"), ("-1.0", "ValueError"), ("float('nan')", "ValueError"),
                ("float('inf')", "ValueError"), ("'5'", "TypeError")]


def test_submit_check_timeout_is_a_positive_number_of_seconds(scenario):
    run = scenario("call('init', 3, [0])\n" + "\n".join(f"call('submit_check', 0, timeout={t})" for t, _ in BAD_TIMEOUTS)
                   + "\ncall('submit_check', 0, 5)\ncall('submit_check', timeout=None)\ncall('submit_check', 0, timeout=2)",
                   config={"time_scale": 20, "ids": [0]})
    assert [r[0] for r in run.results[1:]] == [kind for _, kind in BAD_TIMEOUTS] + ["TypeError", "ok", "ok"]
    assert run.stdout.count(report("Error: Wrong Number Of Parameter(s)\n", 8205, "submit_safe")) == 6
    assert len(run.fns("start_preload_command")) == 2, "a refused timeout sends nothing"


def test_a_seven_second_move_finishes_within_its_timeout(scenario):
    # Real time: the bound counts 1 ms polls, so the move must last 7 s of the wall clock.
    run = scenario("""
        call('init', 3, [0, 1])
        call('set_speed', 700, [0, 1])
        call('go_center', [0, 1])
        call('submit_check', 1, timeout=0.5)
        call('submit_check', 0, timeout=10)
        """, config={"time_scale": 1, "port": {"ready_after_ms": 1}, "ids": [0, 1]})
    assert run.results == [["ok", True], ["ok", True], ["ok", True], ["ok", False], ["ok", True]]
    assert report(COMMAND_FAILED, 8105) in run.stdout


def test_a_timeout_is_seconds_of_the_clock_however_slow_the_bus(scenario):
    # Every library call spends LATENCY_MS on the bus, so a round of polls over six legs that never
    # finish (a 1 ms pause, then check_status and check_pfin for each) lasts at least 1 + 12 x 2 ms:
    # counting a poll as a millisecond would stretch the timeout 25 times. On the clock it is overrun
    # by one round; the bound leaves room for a loaded machine and is still far below the counted wait.
    latency_ms, timeout = 2, 0.3
    counted = timeout * (1 + 2 * len(LEGS) * latency_ms)
    run = scenario(probing(f"""
        import time
        call("init", 3, {LEGS})
        call("load_position", 50.0, {LEGS})
        began = time.perf_counter()
        call("submit_check", {LEGS}, timeout={timeout})
        probe(str(time.perf_counter() - began))
        """), config={"time_scale": 20, "port": {"call_latency_ms": latency_ms}, "ids": LEGS,
                      "actuators": {str(leg): {"never_finish": True} for leg in LEGS}})
    assert run.results[:3] == [["ok", True], ["ok", True], ["ok", False]]
    took = run.results[3][1]
    assert timeout <= took < counted / 3, f"took {took:.2f} s; counting polls takes {counted:.1f} s or more"


@pytest.mark.timing
def test_status_and_check_scn_answer_at_once_while_another_thread_waits(scenario):
    run = scenario(probing("""
        import threading, time
        call("init", 3, [0, 1])
        call("go_home", 0)
        waiter = threading.Thread(target=lambda: vtscn.submit_check(0, timeout=3))
        waiter.start()
        time.sleep(0.5)
        took = []
        for fn in (vtscn.status, lambda: vtscn.status(1), vtscn.check_scn):
            t = time.perf_counter()
            fn()
            took.append(time.perf_counter() - t)
        busy = waiter.is_alive()
        waiter.join()
        probe("[busy, max(took)]")
        """), config={"time_scale": 20, "ids": [0, 1], "actuators": {"0": {"never_finish": True}}})
    busy, slowest = run.results[-1][1]
    assert busy, "the other thread was still waiting"
    assert slowest < 0.005
