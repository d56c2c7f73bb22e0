"""How a stream's motion ends: a put the module can tell is refused queues
nothing, close sends the last put, a fault is raised once, and closing from
anywhere (a target's own conversion, another thread) never frees what a put
still uses."""

LEGS = [0, 1, 2, 3]
STEP = 266  # device units per millimetre


def moves(run, leg):
    return [e["args"][1] for e in run.fns("move_jog") if e["args"][0] == leg]


def test_a_put_the_module_can_tell_is_refused_raises_at_once_and_the_stream_goes_on(scenario):
    # Leg 3 is outside the stream: its first move trips its drive and the
    # platform then holds an alarm, which every put must name.
    config = {"time_scale": 20, "ids": LEGS, "actuators": {"3": {"alarm_on_move": {"move": 1, "alarm": 9}}}}
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2, 3])
        with vtscn.Stream([0, 1, 2], rate_hz=50) as stream:
            for bad in ([40.0, 40.0, 100.5], [40.0, float("nan"), 40.0], [5.0, 40.0, 40.0]):
                try:
                    stream.put(bad)
                except ValueError as e:
                    record("ValueError", str(e))
                time.sleep(0.06)
            stream.put([30.0, 30.0, 30.0])
            time.sleep(0.1)
            call("go_position", 30.0, 3)
            try:
                stream.put([35.0, 35.0, 35.0])
            except vtscn.ServoAlarm as e:
                record("ServoAlarm", e.id, e.code)
            time.sleep(0.1)
            record("stats", stream.stats()["frames_sent"], stream.stats()["refused_frames"])
        """,
        config=config,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [
        ["ValueError", "Wrong mm[2] 100.5 for actuator 2: beyond its travel (above 5, below 95.0 mm)"],
        ["ValueError", "Wrong mm[1] nan for actuator 1: not a finite number"],
        ["ValueError", "Wrong mm[0] 5.0 for actuator 0: beyond its travel (above 5, below 95.0 mm)"],
        ["ok", False],
        ["ServoAlarm", 3, 9],
        ["stats", 1, 0],
    ]
    # Nothing of a refused put went out, and the stream kept sending.
    for leg in (0, 1, 2):
        assert moves(run, leg) == [-30 * STEP], run.fns("move_jog")


def test_the_end_of_a_with_block_sends_the_last_put(scenario):
    # Two frames a second: the second put is still pending when the block ends.
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        with vtscn.Stream([0, 1, 2], rate_hz=2) as stream:
            stream.put([20.0] * 3)
            time.sleep(0.7)
            stream.put([40.0] * 3)
        record("stats", stream.stats()["frames_sent"])
        record("status", [leg["position_mm"] for leg in vtscn.status()["actuators"]])
        """,
        config={"time_scale": 20, "ids": [0, 1, 2]},
    )
    assert run.returncode == 0, run.stderr
    for leg in (0, 1, 2):
        assert moves(run, leg) == [-20 * STEP, -20 * STEP], run.fns("move_jog")
    assert run.results[1:] == [["stats", 2], ["status", [40.0, 40.0, 40.0]]]


def test_a_fault_is_raised_once_by_close_and_the_final_figures_stay_readable(scenario):
    config = {"time_scale": 20, "ids": LEGS, "actuators": {"2": {"alarm_on_move": {"move": 2, "alarm": 7}}}}
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=50)
        stream.put([20.0] * 3)
        time.sleep(0.1)
        stream.put([30.0] * 3)  # leg 2 trips; the stream stops
        time.sleep(0.1)
        for attempt in range(2):
            try:
                stream.close()
                record("close", "ok")
            except vtscn.ServoAlarm as e:
                record("close", "ServoAlarm", e.id, e.code)
        record("stats", stream.stats()["frames_sent"], stream.stats()["refused_frames"])
        try:
            stream.put([40.0] * 3)
        except RuntimeError as e:
            record("put", str(e))
        """,
        config=config,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [
        ["close", "ServoAlarm", 2, 7],
        ["close", "ok"],
        ["stats", 2, 1],
        ["put", "Stream is closed"],
    ]


def test_closing_from_a_targets_conversion_sends_nothing_of_that_put(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=50)

        class ClosesTheStream:
            def __float__(self):
                stream.close()
                return 30.0

        try:
            stream.put([20.0, ClosesTheStream(), 20.0])
        except RuntimeError as e:
            record("put", str(e))
        record("closed", stream.closed)
        """,
        config={"time_scale": 20, "ids": [0, 1, 2]},
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1:] == [["put", "Stream is closed"], ["closed", True]]
    assert not run.fns("move_jog")


def test_a_thread_closing_while_another_puts_never_frees_what_the_put_uses(scenario):
    # Fraction targets make each put's conversion long and let the
    # interpreter switch threads inside it: the closer lands mid-put.
    run = scenario(
        """
        import sys, threading
        from fractions import Fraction
        sys.setswitchinterval(1e-6)
        call("init", 3, [0, 1, 2])
        outcomes = set()
        for round in range(200):
            stream = vtscn.Stream([0, 1, 2], rate_hz=1000)
            started = threading.Event()

            def putter():
                for i in range(50):
                    try:
                        stream.put([Fraction(20 + i % 7, 1) + Fraction(k, 3) for k in range(3)])
                    except RuntimeError as e:
                        outcomes.add(str(e))
                        return
                    finally:
                        started.set()

            worker = threading.Thread(target=putter)
            worker.start()
            started.wait()
            stream.close()
            worker.join()
        record("outcomes", sorted(outcomes))
        """,
        config={"time_scale": 50, "ids": [0, 1, 2]},
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[-1][1] in ([], ["Stream is closed"])


def test_opening_a_stream_while_another_thread_brings_the_platform_up_or_fails_it(scenario):
    # A failed init frees the group it made: Stream() must never read a group
    # another thread is creating or freeing.
    run = scenario(
        """
        import threading, time
        done = threading.Event()
        answers = set()

        def opener():
            while not done.is_set():
                try:
                    vtscn.Stream([0], rate_hz=100).close()
                    answers.add("opened")
                except (RuntimeError, ValueError) as e:
                    answers.add(str(e))

        worker = threading.Thread(target=opener)
        worker.start()
        for attempt in range(30):
            vtscn.init(4, [0])  # the simulated port is COM3: this one fails
        vtscn.init(3, [0])
        # Until the opener got a stream, however slowly the machine lets it run.
        deadline = time.monotonic() + 60
        while "opened" not in answers and time.monotonic() < deadline:
            vtscn.clear_alarm()
        done.set()
        worker.join()
        record("answers", sorted(answers))
        """,
        config={"time_scale": 50, "ids": [0], "port": {"name": "COM3"}},
    )
    assert run.returncode == 0, run.stderr
    answers = set(run.results[-1][1])
    assert "opened" in answers
    assert answers <= {"opened", "Stream needs a platform brought up by init and ready",
                       "Wrong ids[0] Value 0 was not initialised by init"}
