"""A stream whose producer stops: after park_after_s without a put it parks
its legs at home from its own thread and stops, and the next put or close
says so once."""

import pytest

LEGS = [0, 1, 2]
STEP = 266  # device units per millimetre
FAST = {"time_scale": 20, "ids": LEGS}

# Waits (with a bound no working machine reaches) until the stream stalled.
UNTIL_STALLED = """
def until_stalled(stream):
    deadline = time.monotonic() + 30
    while not stream.stats()["stalled"] and time.monotonic() < deadline:
        time.sleep(0.01)
"""


def moves(run, leg):
    return [e for e in run.fns("move_jog") if e["args"][0] == leg]


def test_a_stream_left_without_puts_parks_its_legs_home_and_says_so_once(scenario):
    run = scenario(
        "import time\n" + UNTIL_STALLED + """
call("init", 3, [0, 1, 2])
stream = vtscn.Stream([0, 1, 2], rate_hz=100, park_after_s=0.5)
stream.put([20.0, 30.0, 40.0])
until_stalled(stream)
for attempt in range(2):
    try:
        stream.put([25.0, 25.0, 25.0])
        record("put", "ok")
    except vtscn.StreamStalled as e:
        record("put", "StreamStalled", str(e))
    except RuntimeError as e:
        record("put", type(e).__name__, str(e))
stats = stream.stats()
record("stats", stats["stalled"], stats["parked"], stats["frames_sent"])
record("status", [[leg["position_mm"], leg["moving"]] for leg in vtscn.status()["actuators"]])
record("subclass", issubclass(vtscn.StreamStalled, RuntimeError), stream.closed)
""",
        config=FAST,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [
        ["put", "StreamStalled", "Stream stalled: no put for 0.5 s; its legs were parked at home (0 mm)"],
        ["put", "RuntimeError", "Stream is closed"],
        ["stats", True, True, 1],
        ["status", [[0.0, False]] * 3],
        ["subclass", True, True],
    ]
    for leg, mm in zip(LEGS, (20, 30, 40)):
        frame, park = moves(run, leg)
        assert (frame["args"][1], park["args"][1]) == (-mm * STEP, mm * STEP)
        # The park came no sooner than the quiet time after the frame (the
        # simulator's clock runs 20 times faster; the frame left within a
        # tick of the put).
        assert park["t_ms"] - frame["t_ms"] >= 0.45 * 1000 * 20


def test_a_stream_kept_fed_never_parks(scenario):
    run = scenario(
        """
import time
call("init", 3, [0, 1, 2])
with vtscn.Stream([0, 1, 2], rate_hz=100, park_after_s=1.0) as stream:
    for i in range(75):
        stream.put([20.0 + (i % 2), 30.0, 40.0])
        time.sleep(0.02)
stats = stream.stats()
record("stats", stats["stalled"], stats["parked"])
record("status", [leg["position_mm"] for leg in vtscn.status()["actuators"]])
""",
        config=FAST,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [["stats", False, False], ["status", [20.0, 30.0, 40.0]]]
    # Every move was a frame's: none went home.
    for leg, mm in zip(LEGS, (20, 30, 40)):
        assert moves(run, leg)[0]["args"][1] == -mm * STEP


def test_a_park_that_fails_on_an_alarm_is_told_by_close(scenario):
    # Leg 2's second move (the park's) trips its drive.
    config = dict(FAST, actuators={"2": {"alarm_on_move": {"move": 2, "alarm": 7}}})
    run = scenario(
        "import time\n" + UNTIL_STALLED + """
call("init", 3, [0, 1, 2])
# The module raises its own type, whatever the script's name now holds.
stalled_type, vtscn.StreamStalled = vtscn.StreamStalled, KeyError
stream = vtscn.Stream([0, 1, 2], rate_hz=100, park_after_s=0.2)
stream.put([20.0, 20.0, 20.0])
until_stalled(stream)
for attempt in range(2):
    try:
        stream.close()
        record("close", "ok")
    except stalled_type as e:
        record("close", "StreamStalled", str(e))
stats = stream.stats()
record("stats", stats["stalled"], stats["parked"])
record("alarm", vtscn.status()["alarm"], vtscn.status()["alarm_id"])
""",
        config=config,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1][:2] == ["close", "StreamStalled"]
    assert run.results[1][2].startswith("Stream stalled: no put for 0.2 s; parking its legs at home failed: "
                                        "ID 2 holds alarm 7"), run.results[1]
    assert run.results[2:] == [["close", "ok"], ["stats", True, False], ["alarm", 7, 2]]


@pytest.mark.parametrize("value, error", [
    ("0", "ValueError"), ("-1.5", "ValueError"), ("float('nan')", "ValueError"), ("float('inf')", "ValueError"),
    ("'1'", "TypeError"),
])
def test_park_after_s_is_none_or_a_positive_finite_number(scenario, value, error):
    run = scenario(
        f"""
call("init", 3, [0])
try:
    vtscn.Stream([0], park_after_s={value})
    record("opened")
except Exception as e:
    record(type(e).__name__, str(e))
try:
    vtscn.Stream([0], 100, {value})
except TypeError as e:
    record("positional", "TypeError")
""",
        config=FAST,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1][0] == error
    assert run.results[2] == ["positional", "TypeError"], "the quiet time is keyword-only"


def test_a_stalled_stream_takes_its_legs_over_from_a_call_waiting_on_a_move(scenario):
    # Another thread waits in submit_check on a leg that never finishes,
    # holding the module's lock: the stream's park stops that wait, as a
    # script's park() does, rather than wait for its 60 s timeout.
    run = scenario(
        "import threading, time\n" + UNTIL_STALLED + """
call("init", 3, [0, 1, 2, 3])
stream = vtscn.Stream([0, 1, 2], rate_hz=100, park_after_s=0.3)
stream.put([20.0, 30.0, 40.0])
while stream.stats()["frames_sent"] == 0:  # the frame went out before the waiter holds the lock
    time.sleep(0.005)
vtscn.load_position(40.0, 3)
waiter = threading.Thread(target=lambda: record("waiter", vtscn.submit_check(3, timeout=60),
                                                vtscn.last_error()["reason"]))
waiter.start()
until_stalled(stream)
waiter.join()
try:
    stream.close()
except vtscn.StreamStalled as e:
    record("close", str(e))
""",
        config={"time_scale": 20, "ids": [0, 1, 2, 3], "actuators": {"3": {"never_finish": True}}},
    )
    assert run.returncode == 0, run.stderr
    rows = {row[0]: row[1:] for row in run.results if row[0] in ("waiter", "close")}
    assert rows["waiter"] == [False, "park() took the legs over while this call waited"]
    assert rows["close"] == ["Stream stalled: no put for 0.3 s; its legs were parked at home (0 mm)"]
    assert run.seconds < 30


def test_a_put_from_a_signal_handler_inside_a_call_is_refused_when_the_stream_stalls_as_it_reads(scenario):
    # The handler runs while submit_check waits in the same thread, holding
    # the module's lock, and the stream stalls while the put reads its target:
    # telling the stall means waiting for the park, which needs that lock, so
    # the put is refused as busy instead of waiting for itself.
    run = scenario(
        "import signal, time\n" + UNTIL_STALLED + """
call("init", 3, [0, 1])
vtscn.load_position(80.0, 0)
stream = vtscn.Stream([1], rate_hz=100, park_after_s=0.5)
stream.put([30.0])
while stream.stats()["frames_sent"] == 0:  # the frame went out before submit_check holds the lock
    time.sleep(0.005)

class StallsWhileRead:
    def __float__(self):
        until_stalled(stream)
        return 40.0

signal.signal(signal.SIGALRM, lambda *_: _record(lambda: stream.put([StallsWhileRead()])))
signal.setitimer(signal.ITIMER_REAL, 0.3)
call("submit_check", 0)
try:
    stream.close()
except vtscn.StreamStalled as e:
    record("close", str(e))
""",
        config={"time_scale": 1, "ids": [0, 1]},
        timeout=30,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1][0] == "RuntimeError" and "already busy in this thread" in run.results[1][1], run.results
    assert run.results[2:] == [["ok", False], ["close", "Stream stalled: no put for 0.5 s; its legs were parked at home (0 mm)"]]
