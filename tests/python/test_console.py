"""The module's console text on Python's streams: in order with the script's
own prints, wherever sys.stdout points, and on the C streams when Python has
none to offer."""

import pytest

from conftest import INIT_FAILED, NOT_INITIALISED, report

# A console line written inside the group call, the report printed after it,
# and a report printed by the face alone, between the script's prints.
MODULE_TEXT = ["COM Port: Out Of Range [1-9]!\n" + INIT_FAILED, report(NOT_INITIALISED, 8002)]
INTERLEAVED = "a\n" + MODULE_TEXT[0] + "b\n" + MODULE_TEXT[1] + "c\n"
SEQUENCE = """
print("a")
call("init", 12)
print("b")
call("go_home", 3)
print("c")
"""


class Broken:
    """Stand-ins for sys.stdout whose write raises."""

    # The script's own prints go through; the module's text fails.
    VALUE_ERROR = "def write(self, text):\n        if text not in ('a', 'b', 'c', '\\n'): raise ValueError('closed')"
    INTERRUPT = "def write(self, text): raise KeyboardInterrupt"


# (name, set-up, where the prints and the module's text end up: a file the
# scenario names, or the process's descriptor 1)
STDOUTS = [
    ("pipe", "", {"fd1": INTERLEAVED}),
    ("file that is not descriptor 1", "sys.stdout = open('out.txt', 'w')",
     {"fd1": "", "out.txt": INTERLEAVED}),
    ("None", "sys.stdout = None", {"fd1": "".join(MODULE_TEXT)}),
    ("write raises", f"class S:\n    {Broken.VALUE_ERROR}\n    def flush(self): pass\nsys.stdout = S()",
     {"fd1": "".join(MODULE_TEXT)}),
]


@pytest.mark.parametrize("setup,expected", [s[1:] for s in STDOUTS], ids=[s[0] for s in STDOUTS])
def test_module_text_goes_where_sys_stdout_points_in_order_with_print(scenario, setup, expected):
    # Buffered, as a script's output into a pipe is: the C stream then keeps
    # its own buffer, and text written there would come out after the prints.
    run = scenario(setup + "\n" + SEQUENCE + "\nsys.stdout = sys.__stdout__\n", env={"PYTHONUNBUFFERED": ""})
    assert run.results == [["ok", False], ["ok", False]], "a failing stream changes no answer"
    assert run.returncode == 0, run.stderr
    assert run.stdout == expected["fd1"]
    if "out.txt" in expected:
        assert (run.home.parent / "out.txt").read_text() == expected["out.txt"]


def test_an_interrupt_raised_by_sys_stdout_write_is_still_heard(scenario):
    run = scenario(
        f"""
        class S:
            {Broken.INTERRUPT}
            def flush(self): pass
        sys.stdout = S()
        try:
            record("answer", vtscn.go_home(3))
            for _ in range(100000):
                pass
            record("not heard")
        except KeyboardInterrupt:
            record("heard")
        sys.stdout = sys.__stdout__
        """
    )
    assert run.results[-1] == ["heard"]
    assert run.results[0] in (["answer", False], ["heard"])
    assert run.stdout == MODULE_TEXT[1], "the text falls back to descriptor 1"


def test_the_alarm_notice_goes_to_sys_stderr(scenario):
    run = scenario(
        """
        import io, contextlib
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            call("init", 3, 0)
        record(out.getvalue(), err.getvalue())
        """,
        config={"time_scale": 20, "ids": [0], "actuators": {"0": {"alarm": 1}}},
    )
    assert run.results == [
        ["ok", True],
        ["Current SCN COM3 ID:0 Detected\nAttention: ID Error or Alarm Is Set! Check Your Actuator ID#0 of COM#3.\n",
         "Vorta Device Extension: Attention: ID Error or Alarm Is Set! Check Your Actuator ID or Alarm.\n"]]
    assert run.stdout == run.stderr == ""


def test_text_of_a_long_call_shows_while_it_still_runs(scenario):
    # Each write notes how far the simulator's journal had got: the first
    # actuator's line must come out during the pause after its homing, before
    # the second actuator is brought up.
    run = scenario(
        """
        class Watch:
            def write(self, text):
                with open(os.environ["VTENG_SIM_JOURNAL"]) as journal:
                    record(text, len(journal.readlines()))
            def flush(self):
                pass
        sys.stdout = Watch()
        answer = vtscn.init(3, [0, 1], home=1)
        sys.stdout = sys.__stdout__
        with open(os.environ["VTENG_SIM_JOURNAL"]) as journal:
            record(answer, len(journal.readlines()))
        """,
        config={"time_scale": 20, "ids": [0, 1]},
    )
    *writes, (answer, entries_at_end) = run.results
    assert answer is True
    assert [text for text, _ in writes] == ["Current SCN COM3 ID:0 Detected\n", "Current SCN COM3 ID:1 Detected\n"]
    assert writes[0][1] < writes[1][1] <= entries_at_end
