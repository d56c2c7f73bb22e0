"""last_error(): why the calling thread's last call answered False or printed
a report, apart from the report itself, which stays as it was."""

from conftest import COMMAND_FAILED, INIT_FAILED, report

# After each call, what last_error() said: None, or (method, code, id, reason).
PROBE = """
def step(method, *args):
    call(method, *args)
    e = vtscn.last_error()
    RESULTS[-1].append(None if e is None else [e["method"], e["code"], e["id"], e["reason"]])
    _record(lambda: RESULTS.pop()[1:])
"""


def test_each_cause_of_a_refused_command_is_named(scenario):
    config = {"time_scale": 20, "ids": [0, 2], "actuators": {"2": {"alarm_after_next_command": 7}}}
    steps = [
        ("go_home", (0,), None),  # before init
        ("init", (3, [0, 2]), None),
        ("go_position", (250.0, 0), ["go_position", 7103, 0,
                                     "target 250 mm for ID 0 is outside its travel, above 5 mm and below 95 mm"]),
        ("go_position", (float("nan"), [0, 2]), ["go_position", 7103, 0, "target nan mm for ID 0 is not a finite number"]),
        ("load_position", ([20.0, 2.5], [0, 2]), [
            "load_position", 8103, 2, "target 2.5 mm for ID 2 is outside its travel, above 5 mm and below 95 mm"]),
        ("set_speed", (20000, 0), ["set_speed", 8108, None, "speed 20000 is outside 100 to 15000"]),
        ("go_home", (7,), ["go_home", 8202, None, "Wrong ID 7 was not initialised by init"]),
        ("go_position", (20.0, 2), None),
        ("go_position", (30.0, 2), ["go_position", 7103, 2, "ID 2 holds alarm 7, so every leg refuses motion until "
                                    "clear_alarm() answers True and the legs are homed"]),
        ("go_position", (30.0, 0), ["go_position", 7103, 2, "ID 2 holds alarm 7, so every leg refuses motion until "
                                    "clear_alarm() answers True and the legs are homed"]),
        ("status", (), ["go_position", 7103, 2, "ID 2 holds alarm 7, so every leg refuses motion until "
                        "clear_alarm() answers True and the legs are homed"]),
        ("clear_alarm", (), None),
        ("go_position", (30.0, 2), ["go_position", 7103, 2,
                                    "ID 2 stopped on an alarm and its position is unknown: go_home(2) before a move "
                                    "in millimetres"]),
        ("go_center", (2,), ["go_center", 0, 2, "ID 2 stopped on an alarm and its position is unknown: go_home(2) first"]),
        ("go_home", (2,), None),
        ("submit_check", (2,), None),
        ("go_position", (30.0, 2), None),
    ]
    code = PROBE + "".join(f"step({m!r}, *{args!r})\n" for m, args, _ in steps).replace("nan", "float('nan')")
    run = scenario(code, config=config)
    expected = [e for _, _, e in steps]
    expected[0] = ["go_home", 8002, None, "init has not answered True in this process"]
    assert [r[1][-1] for r in run.results] == expected
    assert run.stdout.count(report(COMMAND_FAILED, 7103)) == 5, "the reports are printed as before"


def test_why_init_failed(scenario, lonely_module):
    cases = [
        ("call('init', 12)", None, "port 12 is outside 1 to 9"),
        ("call('init', 4)", None, "port 4 (COM4 to the motion library) did not open or never reported ready"),
        ("call('init', 3, [])", None, "the ids list was empty, so no actuator was brought up"),
        ("call('init', 3)", lonely_module(), "the motion library could not be loaded from the module's folder"),
    ]
    for code, folder, reason in cases:
        run = scenario(code + "\n_record(lambda: vtscn.last_error())", module_dir=folder,
                       config={"time_scale": 20, "port": {"name": "COM3"}})
        assert run.results[0] == ["ok", False], code
        error = run.results[1][1]
        assert (error["method"], error["code"], error["id"]) == ("init", 1001, None), code
        assert error["reason"].startswith(reason), (code, error["reason"])
        assert run.stdout.endswith(INIT_FAILED), code


def test_each_thread_reads_its_own_last_error(scenario):
    run = scenario("""
        import threading
        call("init", 3, [0])
        vtscn.go_position(250.0, 0)
        seen = []
        def other():
            seen.append(vtscn.last_error())
            vtscn.go_home(0)
            seen.append(vtscn.last_error())
            vtscn.set_accel(0, 0)
            seen.append(vtscn.last_error()["reason"])
        t = threading.Thread(target=other)
        t.start(); t.join()
        _record(lambda: seen + [vtscn.last_error()["reason"]])
        vtscn.go_home(0)
        _record(lambda: vtscn.last_error())
        """, config={"time_scale": 20, "ids": [0]})
    assert run.results[-2] == ["ok", [None, None, "accel 0 is outside 1 to 1000",
                                      "target 250 mm for ID 0 is outside its travel, above 5 mm and below 95 mm"]]
    assert run.results[-1] == ["ok", None], "a call that succeeds leaves nothing"
