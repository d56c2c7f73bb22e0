"""The simulated drive's motion model, seen through the module and the journal."""

import math

import pytest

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
