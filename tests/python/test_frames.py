"""A frame of the platform in one call: go_position and load_position take one
target per ID, every method taking IDs takes any sequence of them, and a
frame is one hold of the group lock."""

import pytest

from conftest import COMMAND_FAILED, WRONG_PARAMETERS, report

SIX = [0, 1, 2, 3, 4, 5]


def sent(run, *fns):
    """(fn, id, step) of the named calls, in journal order."""
    return [(e["fn"], *e["args"]) for e in run.fns(*fns)]


def test_a_frame_sends_each_leg_its_own_step_in_order(scenario):
    run = scenario(
        """
        legs = [0, 1, 2, 3, 4, 5]
        call("init", 3, legs)
        call("go_position", [20.0, 30.0, 40.0, 50.0, 60.0, 70.0], legs)
        call("go_position", (25.0, 30.0, 35.0), (2, 0, 1))
        call("go_position", mm=[10.0, 12.0], id=range(2))
        call("load_position", [30.0, 20.0, 60], [5, 4, 3])
        call("go_position", [22.5], [5])
        """,
        config={"time_scale": 20, "ids": SIX},
    )
    assert run.results == [["ok", True]] * 6
    step = 266  # device units per mm of a 100 mm actuator
    assert sent(run, "move_jog", "hmove_jog") == [
        *[("move_jog", leg, -mm * step) for leg, mm in zip(SIX, [20, 30, 40, 50, 60, 70])],
        ("move_jog", 2, 15 * step), ("move_jog", 0, -10 * step), ("move_jog", 1, -5 * step),
        ("move_jog", 0, 20 * step), ("move_jog", 1, 23 * step),
        ("hmove_jog", 5, 40 * step), ("hmove_jog", 4, 40 * step), ("hmove_jog", 3, -10 * step),
        ("move_jog", 5, int(-22.5 * step) + 70 * step),
    ]


def test_a_frame_the_module_can_tell_is_refused_sends_nothing(scenario):
    # Leg 5's third move trips its drive: the library refuses it and holds an alarm.
    config = {"time_scale": 20, "ids": SIX, "actuators": {"5": {"alarm_on_move": {"move": 3, "alarm": 9}}}}
    run = scenario(
        """
        legs = [0, 1, 2, 3, 4, 5]
        call("init", 3, legs)
        call("go_position", [20.0, 20.0, 99.0, 20.0, 20.0, 20.0], legs)  # leg 2 beyond the stroke
        call("load_position", [20.0, float("nan")], [0, 1])
        call("go_position", [30.0, 30.0, 30.0, 30.0, 30.0, 30.0], legs)
        call("go_position", [40.0, 40.0, 40.0, 40.0, 40.0, 10.0], legs)
        call("go_position", [45.0, 45.0, 45.0, 45.0, 45.0, 45.0], legs)  # the library refuses leg 5
        call("go_position", [50.0, 50.0, 50.0, 50.0, 50.0, 50.0], legs)  # the alarm now held
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", False], ["ok", False], ["ok", True], ["ok", True], ["ok", False],
                           ["ok", False]]
    step = 266
    assert not run.fns("hmove_jog"), "a frame with a target no leg takes stores nothing"
    frames = sent(run, "move_jog")
    assert frames[:6] == [("move_jog", leg, -30 * step) for leg in SIX], "the refused frame sent nothing"
    assert frames[6:12] == [("move_jog", leg, (20 if leg == 5 else -10) * step) for leg in SIX]
    # Only what the library alone refuses stops a frame mid-way; the alarm it
    # raised then refuses the next frame whole.
    assert frames[12:] == [("move_jog", leg, -5 * step) for leg in [0, 1, 2, 3, 4]] + [("move_jog", 5, -35 * step)]
    assert [e["ret"] for e in run.fns("move_jog")][-6:] == [1, 1, 1, 1, 1, 0]
    attention = "Attention: ID Error or Alarm Is Set! Check Your Actuator ID#5 of COM#3.\n"
    assert run.stdout.endswith(report(COMMAND_FAILED, 7103) + report(COMMAND_FAILED, 8103) + attention
                          + report(COMMAND_FAILED, 7103) + report(COMMAND_FAILED, 7103)), "one report per frame"


BAD_FRAMES = [
    ("[20.0, 30.0, 40.0], [0, 1]", "ValueError", "Wrong mm list has 3 values for 2 ids"),
    ("[20.0, 30.0], 0", "ValueError", "Wrong mm list has 2 values for 1 ids"),
    ("[], [0, 1]", "ValueError", "Wrong mm list must not be empty"),
    ("(), []", "ValueError", "Wrong ids list must not be empty"),
    ("[20.0, 'a'], [0, 1]", "TypeError", "Wrong mm[1] Value 'a' must be a real number"),
    ("[None, 20.0], (0, 1)", "TypeError", "Wrong mm[0] Value None must be a real number"),
    ("[20.0, [30.0]], range(2)", "TypeError", "Wrong mm[1] Value [30.0] must be a real number"),
    ("[20.0, 10**400], [0, 1]", "OverflowError", "int too large to convert to float"),
    ("'20', [0, 1]", "TypeError", "must be real number, not str"),
    ("[20.0, 30.0], [0, 7]", "ValueError", "Wrong ids[1] Value 7 was not initialised by init"),
    # A list its own first item empties while it is converted: the missing
    # rest refuses the frame, and an item that then refuses to convert is
    # still held when the refusal names it.
    ("emptied_by_its_item([20.0, 30.0]), [0, 1]", "IndexError", "list index out of range"),
    ("[20.0, 30.0], emptied_by_its_item([0, 1])", "IndexError", "list index out of range"),
    ("emptied_by_its_item([None, 30.0]), [0, 1]", "TypeError", "Wrong mm[0] Value EmptiesItsList() must be a real number"),
    ("[20.0, 30.0], emptied_by_its_item((None, 1))", "ValueError",
     "Wrong ids[0] Value EmptiesItsList() is out of range (0-15)"),
]

# Defines emptied_by_its_item(values): the list of `values` whose first item,
# held by the list alone, empties the list when converted, then converts to
# its value or, when that is None, refuses.
EMPTIED_BY_ITS_ITEM = """
class EmptiesItsList:
    def __init__(self, value):
        self.value, self.home = value, None
    def __repr__(self):
        return "EmptiesItsList()"
    def emptied(self):
        self.home.clear()
        if self.value is None:
            raise TypeError("no value")
        return self.value
    def __float__(self):
        return float(self.emptied())
    def __index__(self):
        return int(self.emptied())

def emptied_by_its_item(values):
    items = [EmptiesItsList(values[0])] + list(values[1:])
    items[0].home = items
    return items
"""


@pytest.mark.parametrize("method, code, context", [
    ("go_position", 7203, "jog_by_milimeter"),
    ("load_position", 8203, "load_by_milimeter"),
])
def test_a_bad_frame_is_refused_before_anything_is_sent(scenario, method, code, context):
    calls = "\n".join(f"call({method!r}, {args})" for args, _, _ in BAD_FRAMES)
    run = scenario(EMPTIED_BY_ITS_ITEM + "call('init', 3, [0, 1])\n" + calls, config={"time_scale": 20, "ids": [0, 1]})
    assert run.results[1:] == [[kind, text] for _, kind, text in BAD_FRAMES]
    assert run.stdout.endswith(report(WRONG_PARAMETERS, code, context) * len(BAD_FRAMES))
    after = run.journal[run.journal.index(run.fns("check_alrm")[-1]) + 1:]
    assert [e["fn"] for e in after] == ["close_tmbs"]


def test_reading_a_frame_keeps_no_reference_and_gives_none_back(scenario):
    # Every item a frame reads is held while it is converted and given back
    # after, on the refusals' paths too: a count that drifts either way is a
    # leak or, sooner or later, an object freed under the script.
    run = scenario(
        """
        import sys
        vtscn.init(3, [0, 1])

        class Leg:
            def __init__(self, n):
                self.n = n
            def __index__(self):
                return self.n

        mm0, mm1, leg0, leg1, leg7 = float("21.5"), float("33.25"), Leg(0), Leg(1), Leg(7)
        frames = [([mm0, mm1], [leg0, leg1]), ((mm1, mm0), (leg0, leg1)),
                  ([mm0, "x"], (leg0, leg1)), ([mm0, mm1], [leg0, leg7])]
        held = [mm0, mm1, leg0, leg1, leg7] + [sequence for frame in frames for sequence in frame]
        before = [sys.getrefcount(o) for o in held]
        answers = set()

        def send_each_frame():
            for mms, ids in frames:
                try:
                    answers.add(vtscn.go_position(mms, ids))
                except (TypeError, ValueError) as e:
                    answers.add(type(e).__name__)

        for n in range(200):
            send_each_frame()
        record("counts", [sys.getrefcount(o) for o in held] == before, sorted(map(str, answers)))
        """,
        config={"time_scale": 1e6, "ids": [0, 1]},
    )
    assert run.results == [["counts", True, ["True", "TypeError", "ValueError"]]], run.results


# Each method taking IDs: its arguments before the IDs for the first and the
# second call, what the script does before each call, and the call that
# carries its command.
ID_METHODS = [
    ("go_home", "", "", "", "hmove_org"),
    ("go_center", "", "", "", "hmove_abs"),
    ("go_position", "20.0,", "30.0,", "", "move_jog"),
    ("load_position", "20.0,", "30.0,", "", "hmove_jog"),
    ("clear_position", "", "", "", "clear_preload_command"),
    ("submit", "", "", "vtscn.load_position(mm, [0, 1])", "start_preload_command"),
    ("submit_check", "", "", "vtscn.load_position(mm, [0, 1])", "start_preload_command"),
    ("set_speed", "5000,", "6000,", "", "write_param"),
    ("set_accel", "300,", "400,", "", "write_param"),
    ("set_home_speed", "1000,", "1500,", "", "write_param"),
    ("set_speed_accel", "5000, 300,", "6000, 400,", "", "write_param"),
    ("set_default_speed", "", "", "vtscn.set_speed(int(mm) * 100, [0, 1])", "write_param"),
]


@pytest.mark.parametrize("method, first, second, before, fn", ID_METHODS, ids=[row[0] for row in ID_METHODS])
def test_any_sequence_but_str_and_bytes_names_the_ids(scenario, method, first, second, before, fn):
    run = scenario(
        f"""
        call("init", 3, [0, 1, 2])
        mm = 20.0
        {before}
        mark = len(open(os.environ["VTENG_SIM_JOURNAL"]).readlines())
        call({method!r}, {first} (0, 1))
        mm = 30.0
        {before}
        call({method!r}, {second} range(2))
        for ids in ("01", b"\\x00\\x01", bytearray(b"\\x00\\x01")):
            call({method!r}, {first} ids)
        print("MARK", mark)
        """,
        config={"time_scale": 50, "ids": [0, 1, 2]},
    )
    assert run.results[1:3] == [["ok", True]] * 2
    assert [kind for kind, _ in run.results[3:]] == ["TypeError"] * 3
    # Everything the two calls (and what came before the second) sent: the
    # journal lines after the mark, less the session record.
    mark = int(run.stdout.split("MARK ")[1]) - 1
    addressed = [e["args"][0] for e in run.journal[mark:] if e["fn"] == fn]
    deduplicated = [a for i, a in enumerate(addressed) if i == 0 or addressed[i - 1] != a]
    assert deduplicated[-4:] == [0, 1, 0, 1] and set(addressed) == {0, 1}
    assert run.stdout.count(WRONG_PARAMETERS) == 3


def test_another_threads_call_never_lands_inside_a_frame(scenario):
    # The other thread is woken just as each frame starts and makes one call,
    # so that it is waiting for its turn while the frame's legs go out.
    run = scenario(
        """
        import threading
        legs = [0, 1, 2, 3, 4, 5]
        vtscn.init(3, legs + [6])
        starting, served = threading.Event(), threading.Event()
        done = False

        def other():
            n = 0
            while True:
                starting.wait()
                starting.clear()
                if done:
                    return
                vtscn.go_position(20.0 + (n & 1), 6)
                n += 1
                served.set()

        thread = threading.Thread(target=other)
        thread.start()
        answers = []
        try:
            for n in range(300):
                starting.set()
                answers.append(vtscn.go_position([20.0 + (n & 1) + leg for leg in legs], legs))
                served.wait()
                served.clear()
        finally:
            done = True
            starting.set()
            thread.join()
        call("check_scn")
        print("ANSWERS", all(answers))
        """,
        config={"time_scale": 1e6, "ids": [0, 1, 2, 3, 4, 5, 6]},
    )
    assert "ANSWERS True" in run.stdout and run.results == [["ok", True]], run.stderr
    moves = [e["args"][0] for e in run.fns("move_jog")]
    starts = [i for i, axis in enumerate(moves) if axis == 0]
    assert len(starts) == 300 and moves.count(6) == 300
    broken = [i for i in starts if moves[i:i + 6] != SIX]
    assert broken == [], f"{len(broken)} of 300 frames had another thread's call inside"
