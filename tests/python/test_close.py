"""close() takes the platform down in the same process (streams, then the
port) so that init can bring up another; a later init asking for another
platform than the one up is told so."""

import pytest

from conftest import NOT_INITIALISED, report

FAST = {"time_scale": 20}
STEP = 266  # device units per millimetre


def slots(*ids):
    return [0 if i in ids else -1 for i in range(16)]


def test_close_brings_the_module_back_to_before_init_and_init_brings_up_another_platform(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1])
        call("go_position", 20.0, [0, 1])
        call("close")
        s = vtscn.status()
        record("status", s["port"], s["port_open"], s["initialized"], s["actuators"])
        call("go_home", 0)
        call("check_scn")
        record("last_error", vtscn.last_error())
        call("terminate")
        call("go_home", 0)
        call("close")
        call("init", 4, [2, 5])
        call("go_position", 30.0, 5)
        call("go_position", 30.0, 0)
        s = vtscn.status()
        record("status", s["port"], s["port_open"], s["initialized"], [a["id"] for a in s["actuators"]])
        """,
        config=FAST,
    )
    assert run.returncode == 0, run.stderr
    assert run.results == [
        ["ok", True],
        ["ok", True],
        ["ok", True],
        ["status", None, False, False, []],
        ["ok", False],
        ["ok", False],
        ["last_error", {"method": "check_scn", "code": 8004, "id": None,
                        "reason": "vtscn.close() closed the platform and init has not answered True since"}],
        ["ok", True],
        ["ok", False],
        ["ok", True],
        ["ok", True],
        ["ok", True],
        ["ValueError", "Wrong ID 0 was not initialised by init"],
        ["status", "COM4", True, True, [2, 5]],
    ]
    closed = report(NOT_INITIALISED, 8002) + report(NOT_INITIALISED, 8004) + report(NOT_INITIALISED, 8002)
    assert closed in run.stdout
    calls = [e["fn"] for e in run.journal]
    first_close = calls.index("close_tmbs")
    assert [e["args"] for e in run.fns("init_tmbs_config")] == [
        ["COM3", 20, 3, 1, 0, slots(0, 1)], ["COM4", 20, 3, 1, 0, slots(2, 5)]]
    opened_again = calls.index("init_tmbs_config", first_close)
    assert calls[first_close + 1:opened_again] == [], "nothing reaches the library between close and init"
    assert calls.count("close_tmbs") == 2 and calls[-1] == "close_tmbs", "closed by close(), then at exit"
    assert [e["args"] for e in run.fns("move_jog")] == [[0, -20 * STEP], [1, -20 * STEP], [5, -30 * STEP]]


def test_close_sends_a_streams_last_put_before_closing_the_port_and_closes_the_stream(scenario):
    # Two frames a second: the second put is still pending when close() runs.
    run = scenario(
        """
        import time
        call("init", 3, [0, 1, 2])
        stream = vtscn.Stream([0, 1, 2], rate_hz=2)
        stream.put([20.0] * 3)
        time.sleep(0.7)
        stream.put([40.0] * 3)
        call("close")
        record("closed", stream.closed, stream.stats()["frames_sent"])
        try:
            stream.put([50.0] * 3)
        except RuntimeError as e:
            record("put", str(e))
        try:
            vtscn.Stream([0])
        except Exception as e:
            record("Stream", type(e).__name__, str(e))
        call("init", 3, [0, 1, 2])
        with vtscn.Stream([0, 1, 2], rate_hz=50) as again:
            again.put([10.0] * 3)
            time.sleep(0.1)
        record("again", again.stats()["frames_sent"])
        """,
        config=FAST,
    )
    assert run.returncode == 0, run.stderr
    assert run.results == [
        ["ok", True],
        ["ok", True],
        ["closed", True, 2],
        ["put", "Stream is closed"],
        ["Stream", "ValueError", "Wrong ids[0] Value 0 was not initialised by init"],
        ["ok", True],
        ["again", 1],
    ]
    calls = [e["fn"] for e in run.journal]
    first_close = calls.index("close_tmbs")
    before = [e["args"] for e in run.journal[:first_close] if e["fn"] == "move_jog"]
    assert before == [[leg, -20 * STEP] for leg in (0, 1, 2)] * 2, "the last put went out before the port closed"
    after = [e["args"] for e in run.journal[first_close:] if e["fn"] == "move_jog"]
    assert after == [[leg, -10 * STEP] for leg in (0, 1, 2)], "only the new stream moved the new platform"


def test_close_waits_for_another_threads_call_and_closes_the_streams_opened_before_and_meanwhile(scenario):
    # A long move waited for in another thread holds the group. Stream 1's
    # target waits for its next tick (a second away); close() is called in a
    # thread of its own, and stream 2 is opened and given a target while
    # close() waits. Once close() has answered both are closed, stream 1's
    # target went out before the port closed, and neither holds its ID.
    run = scenario(
        """
        import threading, time
        call("init", 3, [0, 1, 2])
        vtscn.load_position(80.0, 0)
        first = vtscn.Stream([1], rate_hz=1)
        first.put([30.0])
        waiting = threading.Thread(target=lambda: call("submit_check", 0))
        waiting.start()
        while vtscn.status(0)["pending_mm"] is not None:  # until the move has started
            time.sleep(0.005)
        closing = threading.Thread(target=lambda: call("close"))
        closing.start()
        time.sleep(0.05)
        meanwhile = vtscn.Stream([2], rate_hz=50)
        meanwhile.put([30.0])
        waiting.join()
        closing.join()
        record("closed", first.closed, meanwhile.closed)
        try:
            meanwhile.close()
        except RuntimeError:
            pass  # its frame found the platform closed, or went out just before
        call("init", 3, [0, 1, 2])
        with vtscn.Stream([1, 2], rate_hz=50) as again:
            again.put([10.0, 10.0])
            time.sleep(0.1)
        """,
        config={"time_scale": 2},
    )
    assert run.returncode == 0, run.stderr
    assert run.results == [["ok", True], ["ok", True], ["ok", True], ["closed", True, True], ["ok", True]]
    assert run.fns("check_pfin")[0]["ret"] == 0 and run.fns("check_pfin")[-1]["ret"] == 1
    calls = [e["fn"] for e in run.journal]
    first_close = calls.index("close_tmbs")
    before = [e["args"] for e in run.journal[:first_close] if e["fn"] == "move_jog"]
    assert [1, -30 * STEP] in before
    after = [e["args"] for e in run.journal[first_close:] if e["fn"] == "move_jog"]
    assert after == [[1, -10 * STEP], [2, -10 * STEP]], "only the new stream moved the new platform"


@pytest.mark.parametrize("closing", ['call("close")', 'call("park", [1])', "_record(stream.close)"])
def test_closing_from_a_signal_handler_inside_a_call_of_the_same_thread_is_refused(scenario, closing):
    # The handler runs while submit_check waits in the same thread, holding
    # the group, with a stream's frame pending: closing the stream there must
    # be refused rather than wait for it, whose frame waits for this thread.
    run = scenario(
        """
        import signal
        call("init", 3, [0, 1])
        vtscn.load_position(80.0, 0)
        stream = vtscn.Stream([1], rate_hz=1)
        stream.put([30.0])
        signal.signal(signal.SIGALRM, lambda *_: CLOSING)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        call("submit_check", 0)
        stream.close()
        call("go_home", 0)
        """.replace("CLOSING", closing),
        config={"time_scale": 1},
        timeout=30,
    )
    assert run.returncode == 0, run.stderr
    assert run.results[1][0] == "RuntimeError" and "already busy in this thread" in run.results[1][1], run.results
    assert run.results[2:] == [["ok", True], ["ok", True]], "the platform stayed up"
    assert [e["fn"] for e in run.fns("close_tmbs")] == ["close_tmbs"], "closed at exit only"


OTHER = "init: the platform is already up on COM3 with IDs [0, 1, 2]; this call asked for {}; it changes nothing " \
        "(call vtscn.close() first to bring up another)"


@pytest.mark.parametrize(
    "args, warning",
    [
        ("3, [2, 0, 1]", None),
        ("3, range(3), speed=5000", None),
        ("4, [0, 1, 2]", "COM4 with IDs [0, 1, 2]"),
        ("3, [0, 1]", "COM3 with IDs [0, 1]"),
        ("3", "COM3 with IDs [0]"),
        ("5, 7", "COM5 with IDs [7]"),
        ("3, 'x'", None),
    ],
)
def test_a_later_init_warns_when_it_asks_for_another_platform(scenario, args, warning):
    run = scenario(
        f"""
        import warnings
        call("init", 3, [0, 1, 2])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call("init", {args})
        record("warnings", [[w.category.__name__, str(w.message)] for w in caught])
        """,
        config=FAST,
    )
    assert run.results[:2] == [["ok", True], ["ok", True]]
    assert run.results[2] == ["warnings", [] if warning is None else [["PlatformWarning", OTHER.format(warning)]]]
    assert len(run.fns("init_tmbs_config")) == 1, "a later init opens nothing"


def test_a_later_init_raises_the_warning_a_filter_makes_an_error(scenario):
    run = scenario(
        """
        import warnings
        call("init", 3, [0])
        warnings.simplefilter("error", vtscn.PlatformWarning)
        call("init", 3, [0])
        call("init", 4, [0])
        call("go_home", 0)
        """,
        config=FAST,
    )
    assert run.results == [["ok", True], ["ok", True],
                           ["PlatformWarning", OTHER.replace("[0, 1, 2]", "[0]").format("COM4 with IDs [0]")],
                           ["ok", True]]
    assert [e["args"][0] for e in run.fns("init_tmbs_config")] == ["COM3"]
