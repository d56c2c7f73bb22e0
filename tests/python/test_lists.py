"""Moving the platform as one: every ID argument also takes a list of IDs,
and submit_check over a list starts every move, then waits for all."""

import pytest

from conftest import COMMAND_FAILED, WRONG_PARAMETERS, report

SIX = [0, 1, 2, 3, 4, 5]


def test_a_list_sends_to_each_id_in_order_and_answers_for_all(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1, 2])
        call("go_position", 20.0, [2, 0])
        call("load_position", 30.0, [0, 1, 2])
        call("submit", [1])
        call("clear_position", [0, 2])
        call("go_home", [0, 1, 2])
        call("submit_check", [0, 1, 2])
        call("go_center", [2, 1, 0])
        call("submit_check", [2, 1, 0])
        """,
        config={"time_scale": 20, "ids": [0, 1, 2]},
    )
    assert run.results == [["ok", True]] * 9
    sent = [[e["fn"]] + e["args"] for e in run.fns("move_jog", "hmove_jog", "start_preload_command",
                                                    "clear_preload_command", "hmove_org", "hmove_abs")]
    assert sent == [
        ["move_jog", 2, -5320], ["move_jog", 0, -5320],
        ["hmove_jog", 0, -2660], ["hmove_jog", 1, -7980], ["hmove_jog", 2, -2660],
        ["start_preload_command", 1],
        ["clear_preload_command", 0], ["clear_preload_command", 2],
        ["hmove_org", 0, 7], ["hmove_org", 1, 7], ["hmove_org", 2, 7],
        ["start_preload_command", 0], ["start_preload_command", 1], ["start_preload_command", 2],
        ["hmove_abs", 2, -13300], ["hmove_abs", 1, -13300], ["hmove_abs", 0, -13300],
        ["start_preload_command", 2], ["start_preload_command", 1], ["start_preload_command", 0],
    ]


def test_submit_check_starts_all_then_waits_for_the_longest(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1, 2])
        call("load_position", 10.0, 0)
        call("load_position", 60.0, 1)
        call("load_position", 30.0, 2)
        call("submit_check", [0, 1, 2])
        """,
        config={"time_scale": 1, "ids": [0, 1, 2]},
    )
    assert run.results == [["ok", True]] * 5
    calls = run.journal
    starts = [i for i, e in enumerate(calls) if e["fn"] == "start_preload_command"]
    polls = [i for i, e in enumerate(calls) if e["fn"] in ("check_status", "check_pfin") and i > starts[0]]
    assert [calls[i]["args"][0] for i in starts] == [0, 1, 2]
    assert starts[-1] < polls[0], "every start goes out before the first completion poll"
    finished = {e["args"][0]: e for e in calls if e["fn"] == "check_pfin" and e["ret"] == 1}
    assert finished[1]["pos"] == -60 * 266, "the longest move ran to its end"
    assert calls[polls[-1]]["args"][0] == 1, "the wait ended with the longest move"
    assert finished[0]["t_ms"] < finished[2]["t_ms"] < finished[1]["t_ms"], "each is dropped once finished"


def test_a_move_that_never_finishes_fails_the_wait_and_only_it_is_checked(scenario):
    config = {"time_scale": 20, "ids": [0, 1, 2], "actuators": {"1": {"never_finish": True}}}
    run = scenario(
        """
        call("init", 3, [0, 1, 2])
        call("load_position", 20.0, [0, 1, 2])
        call("submit_check", [0, 1, 2])
        call("check_scn")
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", True], ["ok", False], ["ok", True]]
    assert run.stdout.endswith(report(COMMAND_FAILED, 8105))
    assert [e["args"] for e in run.fns("check_alrm")][3:] == [[1]], "after the three at bring-up: ID 1 only"
    polls_of_1 = [e for e in run.fns("check_status") if e["args"] == [1]]
    assert len(polls_of_1) == 5002, "one bound for the whole wait"


BAD_LISTS = [
    (["a"], "TypeError", "Wrong ids[0] Value 'a' must be an integer"),
    ([0, 16], "ValueError", "Wrong ids[1] Value 16 is out of range (0-15)"),
    ([-1], "ValueError", "Wrong ids[0] Value -1 is out of range (0-15)"),
    ([0, 1, 4], "ValueError", "Wrong ids[2] Value 4 was not initialised by init"),
    ([], "ValueError", "Wrong ids list must not be empty"),
    ([0, 1, 0], "ValueError", "Wrong ids[2] Value 0 is given twice"),
]


@pytest.mark.parametrize("method, args, code, context", [
    ("go_home", (), 8202, "go_home"),
    ("go_position", (20.0,), 7203, "jog_by_milimeter"),
    ("submit_check", (), 8205, "submit_safe"),
])
def test_a_bad_list_is_refused_before_anything_is_sent(scenario, method, args, code, context):
    calls = "\n".join(f"call({method!r}, *{args + (ids,)!r})" for ids, _, _ in BAD_LISTS)
    run = scenario("call('init', 3, [0, 1])\n" + calls, config={"time_scale": 20, "ids": [0, 1]})
    assert run.results[1:] == [[kind, text] for _, kind, text in BAD_LISTS]
    assert run.stdout.endswith(report(WRONG_PARAMETERS, code, context) * len(BAD_LISTS))
    after = run.journal[run.journal.index(run.fns("check_alrm")[-1]) + 1:]
    assert [e["fn"] for e in after] == ["close_tmbs"]


def test_one_id_in_a_list_fails_and_every_other_is_still_tried(scenario):
    config = {"time_scale": 20, "ids": [0, 1, 2], "actuators": {"1": {"refuse_start": True}}}
    run = scenario("call('init', 3, [0, 1, 2])\ncall('load_position', 20.0, [0, 1, 2])\n"
                   "call('submit', [0, 1, 2])", config=config)
    assert run.results[-1] == ["ok", False]
    assert run.stdout.endswith(report(COMMAND_FAILED, 8106)), "one report for the whole list"
    assert [e["args"][0] for e in run.fns("start_preload_command")] == [0, 1, 2]
