"""Motion a platform can trust: the configured speed reaches every actuator,
the tracked position is where each actuator was really made to go, alarms are
found when they matter, and every answer says what happened."""

import subprocess

import pytest

from conftest import COMMAND_FAILED, WRONG_PARAMETERS, report

FAST = {"time_scale": 20}
UNITS_PER_MM = 266
# Lets every move end (at most ~1.3 s simulated, 65 ms here), then asks for
# nothing but the journal's record of where actuator `id` is.
SETTLE = "import time; time.sleep(0.5); call('clear_position', {id})"


def test_homing_at_init_leaves_every_actuator_at_the_configured_speed(scenario):
    run = scenario("call('init', 3, [0, 1, 2, 3, 4, 5], 100, 200, 7, 7800, 2000, 0, 1, 1)", config=FAST)
    assert run.results == [["ok", True]]
    speeds = [pair for e in run.fns("write_param") for pair in e["args"][1] if pair[0] == 1028]
    assert speeds == [], "every actuator already holds 1028 = 7800: nothing to write"
    assert {e["args"][1] for e in run.fns("write_velocity")} == {2000}, "the velocity command carries the home speed"


@pytest.mark.parametrize(
    "steps, mm",
    [
        # A stored centre that was never started does not count.
        ("call('go_center', 0)\ncall('go_position', 70.0, 0)", 70.0),
        # Nor does a stored homing.
        ("call('go_position', 20.0, 0)\ncall('go_home', 0)\ncall('go_position', 60.0, 0)", 60.0),
        # Nor a cleared stored move.
        ("call('load_position', 60.0, 0)\ncall('clear_position', 0)\ncall('go_position', 40.0, 0)", 40.0),
        # A stored move counts once started.
        ("call('load_position', 20.0, 0)\ncall('submit_check', 0)\ncall('go_position', 30.0, 0)", 30.0),
        # Asking for the tracked position with a stale command stored: the stale one never runs.
        ("call('go_position', 20.0, 0)\ncall('load_position', 60.0, 0)\ncall('load_position', 20.0, 0)\n"
         "call('submit_check', 0)", 20.0),
        # Centring after a homing that was started.
        ("call('go_position', 20.0, 0)\ncall('go_home', 0)\ncall('submit_check', 0)\ncall('go_center', 0)\n"
         "call('submit_check', 0)\ncall('go_position', 10.0, 0)", 10.0),
    ],
)
def test_the_actuator_ends_where_the_script_asked(scenario, steps, mm):
    run = scenario("call('init', 3, 0)\n" + steps + "\n" + SETTLE.format(id=0), config=FAST)
    assert all(r == ["ok", True] for r in run.results), run.results
    last = run.fns("clear_preload_command")[-1]
    assert last["pos"] == -int(mm * UNITS_PER_MM)


def test_a_stored_step_whose_base_moved_is_refused_at_its_start(scenario):
    # Started from 90 mm, the step stored at 0 mm would send the actuator to
    # 180 mm of a 100 mm stroke.
    run = scenario("call('init', 3, [0])\ncall('load_position', 90.0, 0)\ncall('go_position', 90.0, 0)\n"
                   "call('submit_check', 0)\ncall('submit', 0)\ncall('check_scn')\n" + SETTLE.format(id=0),
                   config=FAST)
    assert run.results == [["ok", True]] * 3 + [["ok", False]] * 2 + [["ok", True]] * 2
    assert run.stdout.endswith(report(COMMAND_FAILED, 8105) + report(COMMAND_FAILED, 8106))
    assert run.fns("start_preload_command") == [], "nothing started"
    assert run.fns("clear_preload_command")[-1]["pos"] == -int(90.0 * UNITS_PER_MM)


def test_an_alarm_already_held_at_bring_up_is_found_without_homing(scenario):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"1": {"alarm": 5}}}
    run = scenario(
        """
        call("init", 3, [0, 1])
        call("check_scn")
        call("go_position", 20.0, 0)
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ServoAlarm", "Servo alarm detected."], ["ok", False]]
    assert run.stdout == ("Current SCN COM3 ID:0 Detected\nCurrent SCN COM3 ID:1 Detected\n"
                          "Attention: ID Error or Alarm Is Set! Check Your Actuator ID#1 of COM#3.\n"
                          + report(COMMAND_FAILED, 7103))
    assert [e["ret"] for e in run.fns("check_alrm")] == [0, 5]
    assert run.fns("move_jog") == []


def test_answers_say_what_happened_while_not_ready(scenario):
    """With an alarm stored, every command that can't reach its actuator says so."""
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"1": {"alarm": 5}}}
    run = scenario(
        """
        call("init", 3, [0, 1])
        call("go_home", 0)
        call("submit", 0)
        call("submit_check", 0)
        call("go_position", 20.0, 0)
        call("load_position", 20.0, 0)
        native("PyDev_SetSpeed", 5000, 0)
        native("PyDev_SetAccel", 500, 0)
        native("PyDev_SetHomeSpeed", 3000, 0)
        native("PyDev_SetSpeedAccel", 5000, 500, 0)
        native("PyDev_SetDefaultSpeed", 0)
        call("go_center", 0)
        call("clear_position", 0)
        """,
        config=config,
    )
    assert run.results == [["ok", True]] + [["ok", False]] * 10 + [
        ["RuntimeError", "Failed to center device."], ["ok", True]]
    codes = [8102, 8106, 8105, 7103, 8103, 8108, 8110, 8109, 8111, 8107]
    assert run.stdout.endswith("".join(report(COMMAND_FAILED, c) for c in codes))
    after = run.journal[run.journal.index(run.fns("check_alrm")[-1]) + 1:]
    assert [e["fn"] for e in after] == ["clear_preload_command", "reset_alarm", "clear_preload_command", "close_tmbs"]


def test_a_position_already_reached_is_no_success_while_not_ready(scenario):
    config = {"time_scale": 20, "ids": [0], "actuators": {"0": {"alarm_after_next_command": 4}}}
    run = scenario(
        """
        call("init", 3, 0)
        call("go_position", 20.0, 0)
        call("go_position", 30.0, 0)
        call("go_position", 20.0, 0)
        call("load_position", 20.0, 0)
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", True], ["ok", False], ["ok", False], ["ok", False]]
    assert run.stdout.endswith(report(COMMAND_FAILED, 7103) * 2 + report(COMMAND_FAILED, 8103))


def test_a_refused_clear_is_reported(scenario):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"1": {"silent": True}}}
    run = scenario("call('init', 3, [0, 1])\ncall('clear_position', 1)\ncall('clear_position', 0)", config=config)
    assert run.results == [["ok", True], ["ok", False], ["ok", True]]
    assert run.stdout.endswith(report(COMMAND_FAILED, 10103))
    assert [e["ret"] for e in run.fns("clear_preload_command")] == [0, 1]


NOT_INITIALISED_IDS = [
    ("go_position", (50.0, 4), 7203, "jog_by_milimeter"),
    ("load_position", (50.0, 4), 8203, "load_by_milimeter"),
    ("go_home", (7,), 8202, "go_home"),
    ("go_center", (4,), 8203, "go_center"),
    ("submit", (15,), 8206, "submit"),
    ("submit_check", (2,), 8205, "submit_safe"),
    ("clear_position", (4,), 10203, "clear_position"),
]


def test_only_the_ids_init_brought_up_can_be_commanded(scenario):
    code = "call('init', 3, [0, 1])\n" + "\n".join(f"call({n!r}, *{a!r})" for n, a, _, _ in NOT_INITIALISED_IDS)
    code += "\nnative('PyDev_SetSpeed', 5000, 9)\ncall('check_scn', 9)"
    run = scenario(code, config=FAST)
    expected = [["ok", True]] + [
        ["ValueError", f"Wrong ID {a[-1]} was not initialised by init"] for _, a, _, _ in NOT_INITIALISED_IDS]
    expected += [["ValueError", "Wrong ID 9 was not initialised by init"], ["ok", True]]
    assert run.results == expected
    reports = "".join(report(WRONG_PARAMETERS, c, ctx) for _, _, c, ctx in NOT_INITIALISED_IDS)
    assert run.stdout.endswith(reports + report(WRONG_PARAMETERS, 8208, "set_speed"))
    after = run.journal[run.journal.index(run.fns("check_alrm")[-1]) + 1:]
    assert [e["fn"] for e in after] == ["close_tmbs"], "nothing was sent to an ID init did not bring up"


def test_each_actuator_keeps_its_own_scale(scenario):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"1": {"stroke_mm": 150}}}
    run = scenario("call('init', 3, [0, 1])\ncall('go_position', 90.0, 0)\ncall('go_position', 90.0, 1)",
                   config=config)
    assert run.results == [["ok", True]] * 3
    assert [e["args"] for e in run.fns("move_jog")] == [[0, -90 * 266], [1, -90 * 399]]
    assert [e["ret"] for e in run.fns("move_jog")] == [1, 1]


def test_device_info_keys_fold_whatever_the_locale(scenario, tmp_path):
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8", str(locales / "tr_TR.UTF-8")],
                          capture_output=True)
    assert (locales / "tr_TR.UTF-8").exists(), made.stderr
    run = scenario(
        """
        import locale
        locale.setlocale(locale.LC_ALL, "tr_TR.UTF-8")
        call("get_device_info", "VERSION")
        call("get_device_info", "TYPE")
        call("get_device_info", "Ticks")
        """,
        env={"LOCPATH": str(locales)},
    )
    assert run.results[:2] == [["ok", "0.2.0.4 (Full)"], ["ok", 16]]
    assert run.results[2][0] == "ok"
