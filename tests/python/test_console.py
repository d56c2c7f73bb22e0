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

    # The script's own prints go through; the stream is found closed when the
    # module's text comes.
    CLOSED = ("closed = False\n"
              "    def write(self, text):\n"
              "        if text not in ('a', 'b', 'c', '\\n'):\n"
              "            self.closed = True\n"
              "            raise ValueError('I/O operation on closed file.')")
    INTERRUPT = "def write(self, text): raise KeyboardInterrupt"


# (name, set-up, where the prints and the module's text end up: a file the
# scenario names, or the process's descriptor 1)
STDOUTS = [
    ("pipe", "", {"fd1": INTERLEAVED}),
    ("file that is not descriptor 1", "sys.stdout = open('out.txt', 'w')",
     {"fd1": "", "out.txt": INTERLEAVED}),
    ("None", "sys.stdout = None", {"fd1": "".join(MODULE_TEXT)}),
    ("closed under the module", f"class S:\n    {Broken.CLOSED}\n    def flush(self): pass\nsys.stdout = S()",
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


def test_an_interrupt_raised_by_sys_stdout_write_is_raised_by_the_call(scenario):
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
    assert run.results == [["heard"]], "raised as print() would raise it"
    assert run.stdout == "", "a write that raised is not written again elsewhere"


# sys.stdout as Python code (a notebook's, a logger's) that a signal reaches
# while it writes the module's text: the handler raises there, and the call
# must raise it as print() would, not carry on.
SIGNAL_IN_WRITE = """
import signal
class Timeout(Exception):
    pass
def on_signal(signum, frame):
    HANDLER
signal.signal(signal.SIGUSR1, on_signal)
class Out:
    armed = True
    def write(self, text):
        if self.armed:
            self.armed = False
            os.kill(os.getpid(), signal.SIGUSR1)
        return len(text)
    def flush(self):
        pass
sys.stdout = Out()
try:
    RESULTS.append(["answer", WORK])
except Timeout:
    RESULTS.append(["raised"])
sys.stdout = sys.__stdout__
json.dump(RESULTS, open(os.environ["SCENARIO_RESULTS"], "w"))
"""


@pytest.mark.parametrize("work", [
    "vtscn.go_home(3)",  # a report printed outside any call into the group
    "vtscn.init(3, [0, 1], home=1)",  # bring-up lines written while init waits
])
def test_a_signal_handlers_exception_inside_the_write_is_raised_by_the_call(scenario, work):
    run = scenario(SIGNAL_IN_WRITE.replace("HANDLER", "raise Timeout()").replace("WORK", work),
                   config={"time_scale": 20, "ids": [0, 1]})
    assert run.returncode == 0, run.stderr
    assert run.results == [["raised"]]


def test_a_write_error_in_another_threads_call_is_said_not_raised_in_the_main_thread(scenario):
    run = scenario(
        """
        import threading
        class Failing:
            def write(self, text):
                raise OSError("the logger is gone")
            def flush(self):
                pass
        sys.stdout = Failing()
        worker = threading.Thread(target=lambda: RESULTS.append(["worker", vtscn.go_home(3)]))
        worker.start()
        worker.join()
        for _ in range(1000):
            pass
        sys.stdout = sys.__stdout__
        RESULTS.append(["main carried on"])
        json.dump(RESULTS, open(os.environ["SCENARIO_RESULTS"], "w"))
        """
    )
    assert run.results == [["worker", False], ["main carried on"]]
    assert "OSError: the logger is gone" in run.stderr


def test_sigterm_made_sys_exit_inside_the_write_ends_the_program_and_closes_the_port(scenario):
    run = scenario(SIGNAL_IN_WRITE.replace("HANDLER", "sys.exit(5)").replace("WORK", "vtscn.init(3, [0, 1], home=1)"),
                   config={"time_scale": 20, "ids": [0, 1]})
    assert run.returncode == 5, run.stderr
    assert run.journal[-1]["fn"] == "close_tmbs"
    assert [e["args"][0] for e in run.fns("hmove_org")] == [0], "the bring-up stopped before the second actuator"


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
