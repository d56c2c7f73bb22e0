"""init and terminate: argument checks, ID selection, defaults, the
Empty/Ready/Stuck states and the storage folders."""

import textwrap

from conftest import INIT_FAILED, report, NOT_INITIALISED

FAST = {"time_scale": 20}

WRONG_ID = ["ValueError", "Wrong ID must be 0 to 15 or a list of IDs"]
WRONG_TYPE = ["TypeError", "Wrong ids must be an integer (0-15) or a list of integers"]
WRONG_PARAMETERS = ["ValueError", "Wrong Parameters!"]


def test_argument_errors_leave_the_module_empty_then_init_succeeds(scenario):
    run = scenario(
        """
        call("init", "3")
        call("init")
        call("init", *range(1, 13))
        call("init", 3, 16)
        call("init", 3, -1)
        call("init", 3, 2**40)
        call("init", 3, [1, 2, 99])
        call("init", 3, [1, 2**40])
        call("init", 3, [1, "a"])
        call("init", 3, 1.0)
        call("init", 3, None)
        call("init", 3, 1, "x")
        call("init", 0)
        call("init", 10)
        call("init", 3, True)
        call("init", 99, "x")
        call("terminate")
        call("go_home", 1)
        """,
        config=FAST,
    )
    assert run.results == [
        WRONG_PARAMETERS,
        WRONG_PARAMETERS,
        WRONG_PARAMETERS,
        WRONG_ID,
        WRONG_ID,
        WRONG_ID,
        ["ValueError", "Wrong ids[2] Value 99 is out of range (0-15)"],
        ["ValueError", "Wrong ids[1] Value -1 is out of range (0-15)"],
        ["TypeError", "Wrong ids list must only contain integers"],
        WRONG_TYPE,
        WRONG_TYPE,
        WRONG_PARAMETERS,
        ["ok", False],
        ["ok", False],
        ["ok", True],
        ["ok", True],
        ["ok", True],
        ["ok", True],
    ]
    port = "COM Port: Out Of Range [1-9]!\n" + INIT_FAILED
    assert run.stdout == port + port + "Current SCN COM3 ID:1 Detected\n"
    opening = run.fns("init_tmbs_config")
    assert opening[0]["args"] == ["COM3", 20, 3, 1, 0, [-1, 0] + [-1] * 14]
    assert [e["args"][0] for e in run.fns("load_param")] == [1]
    assert run.fns("hmove_org")[0]["args"] == [1, 7], "go_home works after terminate"
    assert (run.home / "Documents" / "rurozazo" / "cfg").is_dir()
    assert run.journal[-1]["fn"] == "close_tmbs", "the exit hook closes the port last"


# An integer type of its own, as numpy's are: not an int, but an __index__.
INDEX_TYPE = """
class Idx:
    def __init__(self, value): self.value = value
    def __index__(self): return self.value
    def __repr__(self): return f"Idx({self.value})"
"""


def test_ids_from_an_int_any_sequence_or_nothing(scenario):
    cases = [("", [0]), (", 5", [5]), (", [2, 4, 2]", [2, 4]), (", (1, 3)", [1, 3]), (", range(2, 5)", [2, 3, 4]),
             (", Idx(6)", [6]), (", [Idx(7), 1]", [1, 7]), (", (Idx(0), Idx(5))", [0, 5])]
    for ids, slots in cases:
        run = scenario(INDEX_TYPE + f"call('init', 3{ids})\ncall('go_home', {slots})", config=FAST)
        assert run.results == [["ok", True], ["ok", True]], ids
        expected = [0 if i in slots else -1 for i in range(16)]
        assert run.fns("init_tmbs_config")[0]["args"][5] == expected, ids
        assert [e["args"][0] for e in run.fns("load_param")] == slots, ids


def test_integer_types_with_index_are_taken_alike_in_lists_and_alone(scenario):
    run = scenario(INDEX_TYPE + textwrap.dedent("""
        call("init", 3, [Idx(0), Idx(1), Idx(2)])
        call("go_home", Idx(1))
        call("go_home", [Idx(0), Idx(2)])
        call("go_position", 10.0, (Idx(2),))
        call("go_home", [Idx(1), 1.0])
        call("go_home", [Idx(16)])
        call("init", 3, [Idx(16)])
        """), config={"time_scale": 20, "ids": [0, 1, 2]})
    assert run.results[:4] == [["ok", True]] * 4
    assert run.results[4:6] == [["TypeError", "Wrong ids[1] Value 1.0 must be an integer"],
                                ["ValueError", "Wrong ids[0] Value Idx(16) is out of range (0-15)"]]
    assert run.results[6] == ["ok", True], "init after success answers True at once"
    assert [e["args"][0] for e in run.fns("hmove_org")] == [1, 0, 2]
    assert [e["args"][0] for e in run.fns("move_jog", "hmove_jog")] == [2]


def test_init_warns_of_each_value_it_replaces_and_of_a_repeated_id(scenario):
    probe = """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call("init", 3, {args})
        _record(lambda: [[w.category.__name__, str(w.message)] for w in caught])
        """
    cases = [
        ("[0], speed=20000, accel=50", [
            "init: accel=50 is outside 70 to 1000; 200 is used instead",
            "init: speed=20000 is outside 100 to 15000; 7800 is used instead"]),
        ("[0, 1, 0], 120, 200, 11, 7800, 6000", [
            "init: ids[2] = 0 names that ID again; it is brought up once",
            "init: stroke=120 is outside 50, 100, 150 or 200; 100 is used instead",
            "init: servo_set=11 is outside 6 to 10; 7 is used instead",
            "init: home_speed=6000 is outside 100 to 5000; 2000 is used instead"]),
        ("[0, 1], 0, 70, 6, 15000, 100", []),
    ]
    for args, texts in cases:
        run = scenario(probe.format(args=args), config={"time_scale": 20, "ids": [0, 1]})
        assert run.results[0] == ["ok", True], args
        assert run.results[1] == ["ok", [["PlatformWarning", text] for text in texts]], args
    strict = scenario("""
        import warnings
        warnings.simplefilter("error", vtscn.PlatformWarning)
        call("init", 3, [0], speed=20000)
        warnings.simplefilter("ignore")
        call("init", 3, [0], speed=20000)
        """, config={"time_scale": 20, "ids": [0]})
    assert strict.results == [
        ["PlatformWarning", "init: speed=20000 is outside 100 to 15000; 7800 is used instead"], ["ok", True]]
    assert len(strict.fns("init_tmbs_config")) == 1, "a warning made an error opens nothing"


def test_omitted_and_out_of_range_tuning_values_become_defaults(scenario):
    config = {"time_scale": 20, "ids": [1], "actuators": {"1": {"params": {"15": 100, "1029": 100}}}}
    for args in ["3, 1, 100", "3, 1, 100, 0", "3, 1, 0, 69, 5, 99, 6000"]:
        run = scenario(f"call('init', {args})", config=config)
        assert run.results == [["ok", True]], args
        writes = run.fns("write_param")
        assert [w["args"] for w in writes] == [[1, [[15, 200], [1029, 200]]]], args


def test_tuning_values_reach_the_actuator(scenario):
    config = {"time_scale": 20, "ids": [0]}
    run = scenario("call('init', 3, 0, 150, 400, 8, 9000, 3000)", config=config)
    assert run.results == [["ok", True]]
    assert run.fns("write_param")[0]["args"] == [
        0, [[10, 3000], [14, 3000], [15, 400], [18, 8], [1032, 8], [1028, 9000], [1029, 400]]]
    assert [e["args"] for e in run.fns("select_svparm")] == [[0, 0, 8], [0, 1, 0]]
    assert run.fns("write_velocity")[0]["args"] == [0, 3000, 400]


def test_an_empty_id_list_leaves_the_module_stuck(scenario):
    run = scenario(
        """
        call("init", 3, [])
        call("init", 3)
        call("go_home")
        """,
        config=FAST,
    )
    assert run.results == [["ok", False], ["ok", False], ["ok", False]]
    assert run.stdout == INIT_FAILED + INIT_FAILED + report(NOT_INITIALISED, 8002)
    assert run.fns("load_param") == []
    assert len(run.fns("init_tmbs_config")) >= 1
    assert run.journal[-1]["fn"] == "close_tmbs", "the open group is closed at exit"


def test_no_documents_folder_fails_init_but_keeps_the_port_open(scenario):
    run = scenario("call('init', 3)", config=FAST, env={"HOME": ""})
    assert run.results == [["ok", False]]
    assert run.stdout == "Current SCN COM3 ID:0 Detected\nError: can't access the storage directory!" + INIT_FAILED
    assert run.journal[-1]["fn"] == "close_tmbs"
