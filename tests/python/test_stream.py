"""vtscn.Stream: frames from a native thread at a fixed rate, the latest
targets only, faults that stop it and reach Python, and other calls landing
between its frames."""

import pytest

LEGS = [0, 1, 2]
UNITS_PER_MM = 266


def frames_of(journal, ids):
    """The move_jog entries grouped into frames: runs of consecutive entries
    addressing `ids` in order."""
    frames, current = [], []
    for e in journal:
        if e["fn"] != "move_jog" or e["args"][0] not in ids:
            if current:
                frames.append(current)
                current = []
            continue
        current.append(e)
        if len(current) == len(ids):
            frames.append(current)
            current = []
    return frames


@pytest.mark.timing
def test_frames_come_at_the_asked_rate(scenario):
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=200)
        time.sleep(0.2)
        first, began = stream.stats(), time.monotonic()
        time.sleep(1.0)
        last, took = stream.stats(), time.monotonic() - began
        stream.close()
        ticks = lambda s: s["frames_sent"] + s["idle_ticks"]
        record("ticks", ticks(last) - ticks(first), took * 200)
        """,
        config={"time_scale": 20, "ids": LEGS},
    )
    _, ticks, expected = run.results[-1]
    assert abs(ticks - expected) <= 0.02 * expected, run.results


def test_only_the_latest_targets_of_a_period_are_sent(scenario):
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream(range(3), rate_hz=2)
        for mm in (20.0, 30.0, 40.0):
            stream.put([mm, mm + 1, mm + 2])
        time.sleep(1.2)
        record("stats", stream.stats())
        stream.close()
        """,
        config={"time_scale": 20, "ids": LEGS},
    )
    stats = run.results[-1][1]
    assert stats["frames_sent"] == 1 and stats["idle_ticks"] >= 1 and stats["refused_frames"] == 0
    assert [(e["args"][0], e["args"][1]) for e in run.fns("move_jog")] == [
        (0, -40 * UNITS_PER_MM), (1, -41 * UNITS_PER_MM), (2, -42 * UNITS_PER_MM)]


def test_a_leg_in_alarm_stops_the_stream_and_the_next_put_raises(scenario):
    config = {"time_scale": 20, "ids": LEGS, "actuators": {"2": {"alarm_on_move": {"move": 3, "alarm": 7}}}}
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=50)
        raised = None
        for i in range(200):
            try:
                stream.put([20.0 + i % 10] * 3)
            except RuntimeError as e:
                raised = [type(e).__name__, str(e), getattr(e, "id", None), getattr(e, "code", None), i]
                break
            time.sleep(0.02)
        record("raised", raised, stream.stats()["refused_frames"])
        try:
            stream.close()
            record("close", "ok")
        except RuntimeError as e:
            record("close", str(e))
        call("go_position", 40.0, 0)
        """,
        config=config,
    )
    raised = run.results[1][1]
    assert raised is not None and raised[:4] == ["ServoAlarm", "Servo alarm detected.", 2, 7], run.results
    assert run.results[1][2] == 1, "one refused frame, then nothing sent"
    assert run.results[2] == ["close", "ok"], "a fault is raised once"
    moves_of_2 = [e for e in run.fns("move_jog") if e["args"][0] == 2]
    assert len(moves_of_2) == 3 and moves_of_2[-1]["ret"] != 1, "the third move tripped the drive; none after"
    # Tracking stays true: only accepted legs counted, so the legs that took
    # the refused frame are where it sent them.
    frames = frames_of(run.journal, LEGS)
    last = frames[-1]
    assert [e["ret"] for e in last] == [1, 1, 0]


def test_close_the_context_manager_and_a_closed_stream(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1, 2])
        with vtscn.Stream([0, 1], rate_hz=100) as stream:
            stream.put([20.0, 20.0])
        record("closed", stream.closed)
        try:
            stream.put([30.0, 30.0])
        except RuntimeError as e:
            record("put after close", str(e))
        again = vtscn.Stream([0, 1], rate_hz=100)  # the IDs are free again
        again.close()
        for bad in ([1.0, 2.0], ["a"], [], "ab"):
            try:
                vtscn.Stream([2], rate_hz=10).put(bad)
            except (TypeError, ValueError) as e:
                record(type(e).__name__, str(e))
        for ids, rate in (([0, 0], 10), ([7], 10), ([0], 0), ([0], 1001), ("01", 10)):
            try:
                vtscn.Stream(ids, rate_hz=rate)
            except (TypeError, ValueError) as e:
                record(type(e).__name__, str(e))
        """,
        config={"time_scale": 20, "ids": LEGS},
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [
        ["closed", True],
        ["put after close", "Stream is closed"],
        ["ValueError", "Wrong mm list has 2 values for 1 ids"],
        ["TypeError", "Wrong mm[0] Value 'a' must be a real number"],
        ["ValueError", "Wrong mm list must not be empty"],
        ["TypeError", "Wrong mm must be a sequence of millimetres, one per ID"],
        ["ValueError", "Wrong ids[1] Value 0 is given twice"],
        ["ValueError", "Wrong ids[0] Value 7 was not initialised by init"],
        ["ValueError", "Wrong rate_hz 0 must be 1 to 1000"],
        ["ValueError", "Wrong rate_hz 1001 must be 1 to 1000"],
        ["TypeError", "Wrong ids must be a sequence of IDs"],
    ]


@pytest.mark.parametrize("end, status", [("pass", 0), ("sys.exit(3)", 3)])
def test_the_exit_hook_closes_an_open_stream_then_the_port(scenario, end, status):
    run = scenario(
        f"""
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=100)
        for i in range(20):
            stream.put([20.0 + i, 20.0, 20.0])
            time.sleep(0.01)
        {end}
        """,
        config={"time_scale": 20, "ids": LEGS},
    )
    assert run.returncode == status, run.stderr
    assert run.journal[-1]["fn"] == "close_tmbs"
    assert run.fns("move_jog"), "the stream sent frames"


def test_another_threads_call_lands_between_frames_never_inside_one(scenario):
    run = scenario(
        """
        import threading, time
        call("init", 3, [0, 1, 2, 3])
        stream = vtscn.Stream([0, 1, 2], rate_hz=500)
        done = threading.Event()

        def other():
            i = 0
            while not done.is_set():
                vtscn.go_position(20.0 + i % 2, 3)
                i += 1

        worker = threading.Thread(target=other)
        worker.start()
        for i in range(300):
            # Every put differs from all before it: each frame moves all three.
            stream.put([10.0 + i * 0.1, 20.0 + i * 0.1, 30.0 + i * 0.1])
            time.sleep(0.001)
        done.set()
        worker.join()
        record("stats", stream.stats())
        stream.close()
        """,
        config={"time_scale": 20, "ids": [0, 1, 2, 3]},
    )
    assert run.returncode == 0, run.stderr
    moves = [e["args"][0] for e in run.fns("move_jog")]
    assert 3 in moves and 0 in moves
    # Every frame is legs 0, 1, 2 back to back: ID 3 never between them.
    for i, leg in enumerate(moves):
        if leg == 0:
            assert moves[i:i + 3] == [0, 1, 2], moves[max(0, i - 3):i + 6]
