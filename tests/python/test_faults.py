"""Faults of the simulated hardware and of the installation, end to end:
what the user sees, and that nothing hangs or crashes."""

import pytest

from conftest import BUILD_DIR, COMMAND_FAILED, INIT_FAILED, SIM_FILE, report

NOTICE = "Vorta Device Extension: Attention: ID Error or Alarm Is Set! Check Your Actuator ID or Alarm.\n"


def attention(id, port=3):
    return f"Attention: ID Error or Alarm Is Set! Check Your Actuator ID#{id} of COM#{port}.\n"


def test_a_silent_actuator_in_alarm_during_bring_up(scenario):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"0": {"silent": True, "alarm": 1}}}
    run = scenario(
        """
        call("init", 3, [0, 1], 100, 200, 7, 7800, 2000, 0, 1, 1)
        call("check_scn")
        call("go_home", 1)
        call("go_center", 1)
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ServoAlarm", "Servo alarm detected."], ["ok", False],
                           ["RuntimeError", "Failed to center device."]]
    assert run.stdout == (attention(0) + "Getting Info Failed! Alarm State:1\n" + "Current SCN COM3 ID:1 Detected\n"
                          + report(COMMAND_FAILED, 8102))
    assert run.stderr.startswith(NOTICE)
    assert "PlatformWarning: Actuator ID 0 did not answer at bring-up" in run.stderr
    assert [e["fn"] + str(e["args"]) for e in run.fns("check_alrm", "clear_preload_command", "reset_alarm")] == [
        "check_alrm[0]", "clear_preload_command[0]", "reset_alarm[0]", "check_alrm[1]"]
    assert [e["args"][0] for e in run.fns("read_param")] == [0, 0, 1, 1], "actuator 1 is still read"
    assert run.fns("hmove_org", "hmove_abs") == [], "no homing or centring while the alarm is held"
    assert run.journal[-1]["fn"] == "close_tmbs"


def test_an_alarm_raised_mid_sequence(scenario):
    config = {"time_scale": 20, "ids": [2], "actuators": {"2": {"alarm_after_next_command": 7}}}
    run = scenario(
        """
        call("init", 3, 2)
        call("check_scn")
        call("go_position", 20.0, 2)
        call("go_position", 30.0, 2)
        call("load_position", 40.0, 2)
        call("submit", 2)
        call("check_scn", 2)
        call("go_center", 2)
        call("clear_position", 2)
        call("go_position", 50.0, 2)
        """,
        config=config,
    )
    # The refused move is where the alarm shows: it is found there, and from
    # then on every command answers False.
    assert run.results == [
        ["ok", True], ["ok", True], ["ok", True], ["ok", False], ["ok", False], ["ok", False],
        ["ServoAlarm", "Servo alarm detected."], ["RuntimeError", "Failed to center device."], ["ok", True],
        ["ok", False]]
    assert run.stdout == ("Current SCN COM3 ID:2 Detected\n" + attention(2) + report(COMMAND_FAILED, 7103)
                          + report(COMMAND_FAILED, 8103) + report(COMMAND_FAILED, 8106)
                          + report(COMMAND_FAILED, 7103))
    assert run.stderr == NOTICE
    assert [e["ret"] for e in run.fns("move_jog")] == [1, 0]
    assert [e["ret"] for e in run.fns("check_alrm")] == [0, 7], "at bring-up, then after the refused move"
    assert [e["args"] for e in run.fns("clear_preload_command")] == [[2], [2]], "by the alarm check, then by clear"
    assert run.fns("hmove_abs") == []


def test_a_move_that_never_finishes_is_given_up_after_the_poll_limit(scenario):
    config = {"time_scale": 20, "ids": [4], "actuators": {"4": {"never_finish": True, "alarm": 0}}}
    run = scenario(
        """
        call("init", 3, 4)
        call("load_position", 20.0, 4)
        call("submit_check", 4)
        call("check_scn")
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", True], ["ok", False], ["ok", True]]
    assert run.stdout == "Current SCN COM3 ID:4 Detected\n" + report(COMMAND_FAILED, 8105)
    polls = [e for e in run.fns("check_status") if e["args"] == [4]]
    assert len(polls) == 5002
    assert [e["args"] for e in run.fns("check_alrm")] == [[4], [4]], "at bring-up, then when the wait ran out"
    assert run.fns("check_alrm")[-1]["t_ms"] > run.fns("start_preload_command")[0]["t_ms"] + 20 * 5000


def test_a_refused_start(scenario):
    config = {"time_scale": 20, "ids": [1], "actuators": {"1": {"refuse_start": True}}}
    run = scenario(
        """
        call("init", 3, 1)
        call("load_position", 20.0, 1)
        call("submit_check", 1)
        call("submit", 1)
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", True], ["ok", False], ["ok", False]]
    assert run.stdout == ("Current SCN COM3 ID:1 Detected\n" + report(COMMAND_FAILED, 8105)
                          + report(COMMAND_FAILED, 8106))
    assert len(run.fns("start_preload_command")) == 2
    assert [e["args"] for e in run.fns("check_alrm")] == [[1]] * 3, "at bring-up, then after each refused start"
    assert run.stderr == ""


def test_writes_fixes_and_unidentified_actuators(scenario):
    config = {
        "time_scale": 20,
        "ids": [1, 2, 3],
        "actuators": {
            "1": {"params": {"1025": 4608}},
            "2": {"write_param_result": 0, "params": {"15": 100}},
            "3": {"device_code": 0},
        },
    }
    run = scenario("call('init', 3, [1, 2, 3], 100, 200, 7, 7800, 2000, 0, 1)", config=config)
    assert run.results == [["ok", True]]
    assert run.stdout == ("Current SCN COM3 ID:1 Detected\n" + "Current SCN COM3 ID:2 Detected\n"
                          + "write param failed for axis 2 error:0\n" + "Getting Info Failed! Alarm State:0\n")
    fixes = [[e["fn"]] + e["args"] for e in run.fns("write_param", "save_param") if e["args"][0] == 1]
    assert fixes == [["write_param", 1, [[1025, 4863]]], ["save_param", 1]]
    assert [e["args"][0] for e in run.fns("hmove_org")] == [1, 2], "the reload after a failed write still decides"


def test_port_faults_fail_init_promptly(scenario):
    cases = [
        ({"port": {"fault": "fail", "sio_error": 3}}, 0.0),
        ({"port": {"name": "COM4"}}, 0.0),  # the actuators are on another port
        ({"port": {"fault": "fail"}}, 1.0),
        ({"port": {"fault": "never_ready"}}, 5.0),
    ]
    for config, pause in cases:
        run = scenario("call('init', 3)", config=config)
        assert run.results == [["ok", False]], config
        assert run.stdout == INIT_FAILED, config
        assert run.returncode == 0
        assert pause <= run.seconds < pause + 8.0, (config, run.seconds)
        assert run.fns("load_param") == []
        # The library is still opening a port that never got ready: it is
        # told to stop; a port that failed is left alone.
        never_ready = config.get("port", {}).get("fault") == "never_ready"
        assert [e["fn"] for e in run.fns("close_tmbs")] == (["close_tmbs"] if never_ready else []), config
    attempts = len(run.fns("init_tmbs_config"))
    assert attempts == 1000, "the never-ready port is given up after 1000 attempts"


def test_a_malformed_config_is_named_and_nothing_hangs(scenario):
    run = scenario("call('init', 3)", config='{"ids": [0, 1')
    assert run.results == [["ok", False]]
    assert run.stdout == INIT_FAILED
    assert "sim.json" in run.stderr and "not valid JSON" in run.stderr
    assert run.seconds < 5


def test_a_missing_or_unversioned_library_fails_init(scenario, lonely_module):
    for library in (None, BUILD_DIR / "fixtures" / "noversion" / "vteng64.so"):
        folder = lonely_module(library)
        run = scenario("call('init', 3)\ncall('go_home')", module_dir=folder)
        assert run.results == [["ok", False], ["ok", False]], library
        assert run.stdout.startswith(INIT_FAILED), library
        assert run.journal == [], "the unversioned library is never called"
        assert run.returncode == 0
        for item in folder.iterdir():
            item.unlink()
        folder.rmdir()
    assert SIM_FILE.exists()


def test_every_actuator_silent(scenario):
    config = {"time_scale": 20, "actuators": {str(i): {"silent": True} for i in range(16)}}
    run = scenario(
        """
        call("init", 3, [0, 5, 15], 100, 200, 7, 7800, 2000, 0, 1, 1)
        call("go_position", 20.0, 5)
        call("go_center", 5)
        call("check_scn")
        """,
        config=config,
    )
    assert run.results == [["ok", True], ["ok", False], ["RuntimeError", "Failed to center device."], ["ok", True]]
    assert run.stdout == "Getting Info Failed! Alarm State:0\n" * 3 + report(COMMAND_FAILED, 7103)
    assert [e["args"][0] for e in run.fns("check_alrm")] == [0, 5, 15]
    assert run.returncode == 0
    assert run.journal[-1]["fn"] == "close_tmbs", "the port was opened, so it is closed at exit"


# Operations in order: set_speed, set_accel, set_home_speed, set_speed_accel,
# set_default_speed; each answers True only when every write it sent to every
# addressed actuator was accepted.
SETTERS = """
call("set_speed", 5000, IDS)
call("set_accel", 300, IDS)
call("set_home_speed", 3000, IDS)
call("set_speed_accel", 6000, 400, IDS)
call("set_default_speed", IDS)
"""
SETTER_REPORTS = [8108, 8110, 8109, 8111, 8107]


@pytest.mark.parametrize("ids, refusing, answers", [
    (1, {"write_param_result": 0}, [False] * 5),
    ([0, 1], {"write_param_result": 0}, [False] * 5),
    (0, {"write_param_result": 0}, [True] * 5),
    (1, {"silent": True}, [False] * 5),
])
def test_a_setter_answers_true_only_when_its_writes_were_accepted(scenario, ids, refusing, answers):
    config = {"time_scale": 20, "ids": [0, 1], "actuators": {"1": refusing}}
    run = scenario(f"call('init', 3, [0, 1])\nIDS = {ids!r}\n" + SETTERS, config=config)
    assert [r[1] for r in run.results[1:]] == answers
    failed = [code for code, ok in zip(SETTER_REPORTS, answers) if not ok]
    assert run.stdout.count(COMMAND_FAILED) == len(failed)
    for code in failed:
        assert f" #{code}\n" in run.stdout
