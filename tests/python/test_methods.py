"""Every device method after init: what it sends, what it answers, and its
reports and exceptions as Python sees them."""

import pytest

from conftest import COMMAND_FAILED, WRONG_PARAMETERS, report

FAST = {"time_scale": 20, "ids": [2, 3]}
DETECTED = "Current SCN COM3 ID:2 Detected\nCurrent SCN COM3 ID:3 Detected\n"


def test_the_road_of_one_request(scenario):
    run = scenario(
        """
        call("init", 3, [2, 3])
        call("go_position", 12.5, 2)
        call("go_position", 10.3, 2)
        call("go_position", 10.3, 2)
        call("go_position", 5.0, 2)
        call("go_position", 95.0, 2)
        call("go_position", float("nan"), 2)
        """,
        config=FAST,
    )
    assert run.results == [["ok", True]] * 4 + [["ok", False]] * 3
    assert [e["args"] for e in run.fns("move_jog")] == [[2, -3325], [2, 586]]
    assert run.stdout == DETECTED + report(COMMAND_FAILED, 7103) * 3
    stroke = [e for e in run.fns("read_param") if e["args"][1][0][0] == 0][0]["args"][1][3]
    assert stroke == [3, -26600]


def test_preload_start_wait_clear_home_and_centre(scenario):
    run = scenario(
        """
        call("init", 3, [2, 3])
        call("load_position", 20.0, 3)
        call("submit_check", 3)
        call("load_position", 40.0, 3)
        call("clear_position", 3)
        call("load_position", 40.0, 3)
        call("submit", 3)
        call("go_center", 2)
        call("go_center", 2)
        call("submit_check", 2)
        call("go_home", 2)
        call("go_center", 2)
        call("check_scn", 5)
        call("load_position", 2.0, 3)
        """,
        config=FAST,
    )
    assert run.results == [["ok", True]] * 13 + [["ok", False]]
    assert run.stdout == DETECTED + report(COMMAND_FAILED, 8103)
    motion = [[e["fn"]] + e["args"] for e in run.fns("hmove_jog", "hmove_abs", "hmove_org", "clear_preload_command",
                                                      "start_preload_command")]
    # A stored command moves the tracked position only once started: the
    # cleared one and the homing that was never started leave it where it was.
    assert motion == [
        ["hmove_jog", 3, -5320],
        ["start_preload_command", 3],
        ["hmove_jog", 3, -5320],
        ["clear_preload_command", 3],
        ["hmove_jog", 3, -5320],
        ["start_preload_command", 3],
        ["hmove_abs", 2, -13300],
        ["hmove_abs", 2, -13300],
        ["start_preload_command", 2],
        ["hmove_org", 2, 7],
        ["clear_preload_command", 2],  # centring asked for where ID 2 is: the unstarted homing must not run
    ]
    finished = [e for e in run.fns("check_pfin") if e["args"] == [3]][-1]
    assert finished["ret"] == 1 and finished["pos"] == -5320, "submit_check returned when the move had ended"


WRONG_ARGUMENTS = [
    ("go_home", (1, 2), 8202, "go_home"),
    ("go_center", ("a",), 8203, "go_center"),
    ("load_position", (), 8203, "load_by_milimeter"),
    ("clear_position", (1.5,), 10203, "clear_position"),
    ("go_position", ("12",), 7203, "jog_by_milimeter"),
    ("check_scn", (1, 2), 8204, "check_scn"),
    ("submit_check", (None,), 8205, "submit_safe"),
    ("submit", (1, 2), 8206, "submit"),
]

WRONG_IDS = [
    ("go_home", (16,), 8202, "go_home"),
    ("go_center", (-1,), 8203, "go_center"),
    ("load_position", (20.0, 99), 8203, "load_by_milimeter"),
    ("clear_position", (2**31 - 1,), 10203, "clear_position"),
    ("go_position", (20.0, -2**31), 7203, "jog_by_milimeter"),
    ("submit_check", (16,), 8205, "submit_safe"),
    ("submit", (17,), 8206, "submit"),
]


def test_wrong_arguments_and_wrong_ids_are_reported_and_raised(scenario):
    cases = WRONG_ARGUMENTS + WRONG_IDS
    code = "call('init', 3, [2, 3])\n" + "\n".join(f"call({n!r}, *{a!r})" for n, a, _, _ in cases)
    code += "\ncall('check_scn', 99)"
    run = scenario(code, config=FAST)
    kinds = [r[0] for r in run.results]
    assert kinds == ["ok"] + ["TypeError"] * len(WRONG_ARGUMENTS) + ["ValueError"] * len(WRONG_IDS) + ["ok"]
    assert all(r[1] == "Wrong ID must be 0 to 15" for r in run.results[1 + len(WRONG_ARGUMENTS):-1])
    assert run.results[-1] == ["ok", True], "check_scn ignores its ID"
    assert run.stdout == DETECTED + "".join(report(WRONG_PARAMETERS, code, ctx) for _, _, code, ctx in cases)
    bring_up_checks = run.fns("check_alrm")
    assert len(bring_up_checks) == 2, "one alarm check per detected actuator at bring-up, none later"
    sent_after_init = [e["fn"] for e in run.journal[run.journal.index(bring_up_checks[-1]) + 1:]]
    assert set(sent_after_init) <= {"close_tmbs"}, "nothing was sent for a refused call"


def test_setters_for_native_callers(scenario):
    run = scenario(
        """
        call("init", 3, [2, 3], 100, 200, 7, 7800, 2000, 0, 0, 0, 1)
        native("PyDev_SetSpeed", 5000, 2)
        native("PyDev_SetSpeed", 99, 2)
        native("PyDev_SetSpeed", 15001, 3)
        native("PyDev_SetAccel", 500, 3)
        native("PyDev_SetHomeSpeed", 12000, 2)
        native("PyDev_SetSpeedAccel", 3000, 0, 2)
        native("PyDev_SetSpeedAccel", "x")
        native("PyDev_SetDefaultSpeed", 16)
        native("PyDev_SetDefaultSpeed", 3)
        native("PyDev_SetSpeed", 5000)
        """,
        config=FAST,
    )
    assert run.results == [
        ["ok", True], ["ok", True], ["ok", False], ["ok", False], ["ok", True], ["ok", True], ["ok", False],
        ["TypeError", "function takes at least 2 arguments (1 given)"], ["ValueError", "Wrong ID must be 0 to 15"], ["ok", True],
        ["ValueError", "Wrong ID 0 was not initialised by init"]]
    after_init = run.journal[run.journal.index(run.fns("read_svmem")[-1]) + 1:]
    writes = [[e["fn"]] + e["args"] for e in after_init if e["fn"] in ("write_param", "write_velocity")]
    assert writes == [
        ["write_param", 2, [[1028, 5000]]],
        ["write_param", 3, [[1029, 500]]],
        ["write_velocity", 3, 2000, 500],
        ["write_param", 2, [[10, 12000]]],
        ["write_param", 3, [[1028, 7800]]],
        ["write_velocity", 3, 2000, 500],
    ]
    dumps = run.stdout.count("-----------DEVICE STATE--------------\n")
    assert dumps == 4, "one state dump per accepted setter"
    assert report(COMMAND_FAILED, 8108) * 2 in run.stdout
    assert report(COMMAND_FAILED, 8111) in run.stdout
    assert report(WRONG_PARAMETERS, 8211, "set_speed_accel") in run.stdout
    assert report(WRONG_PARAMETERS, 8207, "set_default_speed") in run.stdout
    assert run.stdout.endswith(report(WRONG_PARAMETERS, 8208, "set_speed")), "ID 0 was not initialised"
    first_dump = run.stdout.split("-----------DEVICE STATE--------------\n")[1]
    assert first_dump.count("\n") >= 98
    assert "*SCN Bank1 Param #:404  =  1388\n" in first_dump, "the listing shows the new speed of actuator 2"


def test_terminate_changes_nothing(scenario):
    run = scenario(
        """
        call("init", 3, [2])
        call("terminate")
        call("go_position", 30.0, 2)
        call("init", 99, "x")
        """,
        config=FAST,
    )
    assert run.results == [["ok", True]] * 4
    assert len(run.fns("move_jog")) == 1
    assert len(run.fns("init_tmbs_config")) >= 1
    assert run.journal[-1]["fn"] == "close_tmbs"


@pytest.mark.parametrize("verbose", [0, 1])
def test_verbose_listings_at_bring_up(scenario, verbose):
    run = scenario(f"call('init', 3, [2], 100, 200, 7, 7800, 2000, 0, 0, 0, {verbose})", config=FAST)
    assert run.results == [["ok", True]]
    titles = ["-----------READING STATE--------------", "------------Position data window area-------------",
              "-----------AFTER WRITING STATE--------------"]
    for title in titles:
        assert (title in run.stdout) == bool(verbose), title
    if verbose:
        lines = run.stdout.splitlines()
        assert lines.count("-----------Amplifier / Motor type--------------") == 2
        assert "*SCN Bank0 Param #:3  =  FFFF9818" in lines
