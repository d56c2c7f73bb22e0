"""The simulated drive's motion model, seen through the module and the journal."""

import json
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BUILD_DIR, COMMAND_FAILED, report

UNITS_PER_MM = 266.0

# Streams a sine with go_position, each sample computed from the simulated
# clock, so that a slow machine sends fewer or later samples but never a
# target that belongs to another moment. The simulated clock is the steady
# clock times the scale: one journal line, read just after its call, anchors it.
STREAM = """
import math, time
JOURNAL = os.environ["VTENG_SIM_JOURNAL"]

call("init", 3, 0)
vtscn.load_position(50.0, 0)
vtscn.submit_check(0)
anchor_real = time.monotonic()
with open(JOURNAL) as f:
    anchor_sim = json.loads(f.read().splitlines()[-1])["t_ms"]

def sim_ms():
    return anchor_sim + (time.monotonic() - anchor_real) * 1000.0 * SCALE

t0 = sim_ms()
while sim_ms() - t0 <= SECONDS * 1000.0:
    now = sim_ms() - t0
    vtscn.go_position(50.0 + AMPLITUDE * math.sin(2.0 * math.pi * HZ * now / 1000.0), 0)
    tick = (math.floor((sim_ms() - t0) / PERIOD_MS) + 1) * PERIOD_MS
    time.sleep(max(0.0, (tick - (sim_ms() - t0)) / 1000.0 / SCALE))
"""


def stream_sine(scenario, rate_hz, amplitude=10.0, hz=0.5, seconds=2.5, scale=0.5):
    code = (f"SECONDS, AMPLITUDE, HZ, PERIOD_MS, SCALE = {seconds}, {amplitude}, {hz}, {1000.0 / rate_hz}, {scale}\n"
            + STREAM)
    return scenario(code, config={"time_scale": scale, "ids": [0]}, timeout=120)


def tracking(run, period_ms, warm_up_ms=500.0):
    """(lowest mm, highest mm, worst and mean lag mm, samples judged). The lag is how
    far the actuator still was from the previous target when the next one
    came. Samples soon after one off the beat (the machine stalled) are not judged."""
    start = run.fns("start_preload_command")[-1]["t_ms"]
    target, previous, last_off_beat = 0, None, -math.inf
    positions, lags = [], []
    for e in run.journal:
        if e["fn"] == "move_jog" and e["ret"] == 1:
            t = e["t_ms"]
            if previous is not None and not 0.75 * period_ms <= t - previous <= 1.25 * period_ms:
                last_off_beat = t
            previous = t
            positions.append(-e["pos"] / UNITS_PER_MM)
            if t - start > warm_up_ms and t - last_off_beat > 2.5 * period_ms:
                lags.append(abs(target - e["pos"]) / UNITS_PER_MM)
        if e["fn"] in ("hmove_jog", "move_jog") and e["ret"] == 1:
            target += e["args"][1]
    return min(positions), max(positions), max(lags), sum(lags) / len(lags), len(lags)


@pytest.mark.parametrize("rate_hz", [25, 100])
def test_a_streamed_sine_is_tracked_at_25_and_100_hz(scenario, rate_hz):
    run = stream_sine(scenario, rate_hz)
    assert run.results[0] == ["ok", True], run.stdout + run.stderr
    low, high, lag, mean, judged = tracking(run, 1000.0 / rate_hz)
    print(f"{rate_hz} Hz: covered {low:.1f} to {high:.1f} mm, worst lag {lag:.2f} mm, mean {mean:.2f} mm, over {judged} samples")
    assert judged >= 0.5 * rate_hz, "too few samples kept the rate to judge"
    # A 10 mm sine: the actuator reaches both ends, and is never more than a
    # millimetre behind what it was told.
    assert low < 40.5 and high > 59.5
    assert lag < 1.0


# Factory speed 78 mm/s and acceleration 2000 mm/s^2, in units per ms and ms^2.
TOP_SPEED = 78.0 * UNITS_PER_MM / 1000.0
ACCEL = 2000.0 * UNITS_PER_MM / 1.0e6


def state_at(move, t):
    """(position, speed) of a journalled move at simulated time t."""
    for start, duration, origin, speed, accel in move["phases"]:
        dt = max(0.0, t - start)
        if dt < duration:
            return origin + speed * dt + 0.5 * accel * dt * dt, speed + accel * dt
    return move["to"], 0.0


def test_a_new_target_mid_move_is_replanned_from_the_current_velocity(scenario):
    # From rest to 90 mm; mid-move, further on, then back, then to a point
    # closer than the actuator can stop: it brakes past it and comes back.
    run = scenario(
        """
        import time

        def where():
            vtscn.clear_position(0)  # journals the position, moves nothing
            with open(os.environ["VTENG_SIM_JOURNAL"]) as f:
                return -json.loads(f.read().splitlines()[-1])["pos"] / 266.0

        def pause(sim_s):  # simulated time runs at a quarter: margin for a slow machine
            time.sleep(sim_s * 4)

        call("init", 3, 0)
        call("go_position", 60.0, 0)
        pause(0.3)
        call("go_position", 90.0, 0)
        pause(0.3)
        call("go_position", 10.0, 0)
        pause(0.2)
        call("go_position", where() - 0.7, 0)
        pause(0.5)
        """,
        config={"time_scale": 0.25, "ids": [0]},
    )
    assert run.results == [["ok", True]] * 5
    moves = [e for e in run.fns("move_jog") if e["ret"] == 1]
    assert len(moves) == 4 and all(e["move"]["phases"] for e in moves)
    for before, after in zip(moves, moves[1:]):
        start, _, origin, speed, _ = after["move"]["phases"][0]
        position, velocity = state_at(before["move"], start)
        assert abs(velocity) > 0.5 * TOP_SPEED, "the new target came while the actuator was moving"
        assert origin == pytest.approx(position, abs=1e-6) and speed == pytest.approx(velocity, abs=1e-9)
    for e in moves:
        phases = e["move"]["phases"]
        for (start, duration, _, _, _), following in zip(phases, phases[1:]):
            assert following[0] == pytest.approx(start + duration)
        for start, duration, _, speed, accel in phases:
            assert abs(accel) <= ACCEL * (1 + 1e-9)
            assert max(abs(speed), abs(speed + accel * duration)) <= TOP_SPEED * (1 + 1e-9)
        end = phases[-1][0] + phases[-1][1]
        assert state_at(e["move"], end - 1e-9) == pytest.approx((e["move"]["to"], 0.0), abs=1e-3)
    # The last target lay within the stopping distance: the actuator brakes
    # past it (no further than braking takes) and returns.
    last = moves[-1]["move"]
    _, duration, origin, speed, accel = last["phases"][0]
    assert speed * accel < 0, "braking comes first"
    stopped = origin + speed * duration + 0.5 * accel * duration ** 2
    past = (stopped - last["to"]) * (1 if speed > 0 else -1)
    assert 0 < past <= speed ** 2 / (2 * ACCEL) + 1e-6


# ---- scripted faults -------------------------------------------------------------

ALARM_SEEN = "Attention: ID Error or Alarm Is Set! Check Your Actuator ID#0 of COM#3.\n"

# Each sequence moves actuator 0 three times; a move of actuator 1 in between
# is not one of actuator 0's. The script ends by asking for the alarm.
THIRD_MOVE_CASES = {
    "a stream of go_position": """
        call("go_position", 10.0, 1)
        call("go_position", 10.0, 0)
        call("go_position", 12.0, 1)
        call("go_position", 12.0, 0)
        call("go_position", 14.0, 0)
        call("go_position", 16.0, 0)
        """,
    "a stored start is a move": """
        call("load_position", 10.0, 0)
        call("submit", 0)
        call("go_position", 12.0, 1)
        call("go_position", 12.0, 0)
        call("go_position", 14.0, 0)
        call("go_position", 16.0, 0)
        """,
}


@pytest.mark.parametrize("case", THIRD_MOVE_CASES)
def test_an_alarm_on_the_third_move_refuses_that_move(scenario, case):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"0": {"alarm_on_move": {"move": 3, "alarm": 9}}}}
    code = 'call("init", 3, [0, 1])' + textwrap.dedent(THIRD_MOVE_CASES[case]) + 'call("check_scn")\n'
    run = scenario(code, config=config)
    # The third move of actuator 0 trips it instead of starting; the module
    # finds the alarm there, and from then on the move after it is refused too.
    assert run.results == [["ok", True]] * 5 + [["ok", False]] * 2 + [["ServoAlarm", "Servo alarm detected."]]
    starts = [e for e in run.fns("move_jog", "start_preload_command") if e["args"][0] == 0]
    assert [e["ret"] for e in starts] == [1, 1, 0]
    assert [e["ret"] for e in run.fns("check_alrm")][-1:] == [9], "the config's code, asked right after the refusal"
    assert run.journal.index(run.fns("check_alrm")[-1]) == run.journal.index(starts[-1]) + 1
    assert run.stdout.endswith(ALARM_SEEN + report(COMMAND_FAILED, 7103) * 2)


# Waits, on the simulated clock the journal shows, until the alarm's time
# has passed, so that a slow machine waits longer instead of failing.
AT_MS = """
import time
JOURNAL = os.environ["VTENG_SIM_JOURNAL"]

def sim_ms():
    vtscn.clear_position(0)  # journals the time; moves nothing
    with open(JOURNAL) as f:
        return json.loads(f.read().splitlines()[-1])["t_ms"]

call("init", 3, 0)
with open(JOURNAL) as f:  # the port is ready at its first opening call
    opened = next(e["t_ms"] for e in map(json.loads, f) if e.get("fn") == "init_tmbs_config")
call("go_position", 20.0, 0)
while sim_ms() < opened + ALARM_AT_MS + 50:
    time.sleep(0.05)
call("go_position", 30.0, 0)
call("check_scn")
"""


def test_an_alarm_at_a_simulated_time_while_standing_still(scenario):
    at_ms = 2500
    config = {"time_scale": 1, "port": {"ready_after_ms": 0}, "ids": [0],
              "actuators": {"0": {"alarm_at_ms": {"ms": at_ms, "alarm": 5}}}}
    run = scenario(f"ALARM_AT_MS = {at_ms}\n" + AT_MS, config=config)
    assert len(run.results) == 4, run.stdout + run.stderr
    assert run.results[2:] == [["ok", False], ["ServoAlarm", "Servo alarm detected."]]
    alarm_ms = run.fns("init_tmbs_config")[0]["t_ms"] + at_ms
    first, second = run.fns("move_jog")
    # The first move is refused only if the machine was so slow that it came
    # after the alarm's time; otherwise it ran to its end before that time.
    assert run.results[1] == ["ok", first["t_ms"] < alarm_ms]
    if first["ret"] == 1:
        end = first["move"]["phases"][-1]
        assert end[0] + end[1] < alarm_ms, "the leg stands still when the alarm comes"
        assert second["pos"] == -20 * UNITS_PER_MM
    assert second["ret"] == 0 and second["t_ms"] > alarm_ms
    assert run.fns("check_alrm")[-1]["ret"] == 5
    assert run.stdout.endswith(ALARM_SEEN + report(COMMAND_FAILED, 7103))


DOCTOR = Path(__file__).resolve().parents[2] / "tools" / "vtscn_doctor.py"

# What the doctor says of a configuration with scripted alarms for ID 2.
SCRIPTED_ALARM_CASES = {
    "an alarm whose time has come": ({"alarm_at_ms": {"ms": 0, "alarm": 5}}, "alarm",
                                     "[FAIL] ID 2 is in alarm (code 5); device code 0x105, stroke length 26600 units "
                                     "(~100 mm)\n       likely cause: VTENG_SIM_CONFIG is set"),
    # A move raises it, and the doctor moves nothing.
    "an alarm on a move": ({"alarm_on_move": {"move": 1, "alarm": 5}}, "ok", "[ ok ] ID 2 answers"),
    "a bare move number": ({"alarm_on_move": 3}, "malformed",
                           """actuator 2: 'alarm_on_move' must be {"move": N, "alarm": code}"""),
    "move 0": ({"alarm_on_move": {"move": 0, "alarm": 5}}, "malformed",
               "actuator 2: 'alarm_on_move.move' must be 1 or more"),
    "a negative time": ({"alarm_at_ms": {"ms": -1, "alarm": 5}}, "malformed",
                        "actuator 2: 'alarm_at_ms.ms' must be 0 or more"),
    "code 0": ({"alarm_at_ms": {"ms": 10, "alarm": 0}}, "malformed",
               "actuator 2: 'alarm_at_ms.alarm' must be an alarm code other than 0"),
    "an unknown key": ({"alarm_at_ms": {"ms": 10, "alarm": 5, "code": 5}}, "malformed",
                       "unknown key 'code' in 'alarm_at_ms' of actuator 2"),
    "a fractional time": ({"alarm_at_ms": {"ms": 1.5, "alarm": 5}}, "malformed", "'ms' must be an integer"),
}


@pytest.mark.parametrize("case", SCRIPTED_ALARM_CASES)
def test_the_doctor_knows_the_scripted_alarms(tmp_path, case):
    actuator, verdict, said = SCRIPTED_ALARM_CASES[case]
    config = tmp_path / "sim.json"
    config.write_text(json.dumps({"ids": [2], "actuators": {"2": actuator}}))
    env = {k: v for k, v in os.environ.items() if not k.startswith("VTENG_SIM_")}
    env.update(HOME=str(tmp_path), PYTHONPATH=str(BUILD_DIR), VTENG_SIM_CONFIG=str(config))
    done = subprocess.run([sys.executable, str(DOCTOR), "--port", "3", "--ids", "2"], capture_output=True,
                          text=True, env=env, timeout=120, cwd=tmp_path)
    assert said in done.stdout, done.stdout
    malformed = "[FAIL] the simulated motion library can't use its configuration" in done.stdout
    assert malformed == (verdict == "malformed"), done.stdout
    assert done.returncode == (0 if verdict == "ok" else 1), done.stdout


@pytest.mark.parametrize("latency", [-1, 10001, "2", True])
def test_a_bus_latency_out_of_range_breaks_the_config(scenario, latency):
    run = scenario('call("init", 3, 0)', config={"port": {"call_latency_ms": latency}, "ids": [0]})
    assert run.results == [["ok", False]]
    assert "'port.call_latency_ms' must be a number from 0 to 10000; the port will not open" in run.stderr
