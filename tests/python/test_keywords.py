"""A friendlier face: arguments by name, signatures that tools read, and the
setters as methods, each behaving exactly as the positional calls and the
exported entry points do."""

import ast
import os
import subprocess
import sys
import textwrap

import json

from conftest import BUILD_DIR

STUB = BUILD_DIR / "vtscn.pyi"
FAST = {"time_scale": 20, "ids": [0, 1, 2]}

# The same calls by position and by name (or mixed): each pair must leave the
# same journal, print the same console text and answer the same.
PAIRS = [
    ("init(3, [0, 1, 2], 100, 200, 7, 7800, 2000, 0, 1, 1)",
     "init(3, ids=[0, 1, 2], stroke=100, home=1, center=1)"),
    ("go_position(20.0, 1)", "go_position(mm=20.0, id=1)"),
    ("go_position(25.0, [0, 2])", "go_position(25.0, id=[0, 2])"),
    ("load_position(40.0, 1)", "load_position(id=1, mm=40.0)"),
    ("submit_check(1)", "submit_check(id=1)"),
    ("go_home(2)", "go_home(id=2)"),
    ("submit(2)", "submit(id=2)"),
    ("load_position(30.0, 0)", "load_position(30.0, id=0)"),
    ("clear_position(0)", "clear_position(id=0)"),
    ("go_center([0, 1])", "go_center(id=[0, 1])"),
    ("submit_check([0, 1])", "submit_check(id=[0, 1])"),
    ("check_scn(3)", "check_scn(id=3)"),
    ("set_speed(5000, 1)", "set_speed(speed=5000, id=1)"),
    ("set_accel(300, [1, 2])", "set_accel(accel=300, id=[1, 2])"),
    ("set_home_speed(3000, 2)", "set_home_speed(home_speed=3000, id=2)"),
    ("set_speed_accel(6000, 400, 0)", "set_speed_accel(6000, accel=400, id=0)"),
    ("set_default_speed(1)", "set_default_speed(id=1)"),
    ("get_device_info('TYPE', 0)", "get_device_info(key='TYPE', index=0)"),
    ("go_position(20.0, 7)", "go_position(20.0, id=7)"),
    ("go_position(2.0, 1)", "go_position(mm=2.0, id=1)"),
]


def sent(journal):
    """The library traffic, without the completion polls (how many a wait
    makes depends on the machine's speed)."""
    return [(e["fn"], e["args"], e["ret"]) for e in journal if e["fn"] not in ("check_status", "check_pfin")]


def calls(side):
    return "\n".join(f"call({text.split('(')[0]!r}, {text.split('(', 1)[1]}" for text in side)


def test_keyword_calls_do_what_the_positional_ones_do(scenario):
    positional = scenario(calls(p for p, _ in PAIRS), config=FAST)
    named = scenario(calls(k for _, k in PAIRS), config=FAST)
    assert positional.results == named.results
    assert positional.results[0] == ["ok", True]
    assert positional.stdout == named.stdout
    assert sent(positional.journal) == sent(named.journal)


# Keywords a method does not take, or one given twice, are wrong arguments:
# the method's report, then the parser's TypeError (init: its ValueError).
WRONG_KEYWORDS = [
    ("go_home(idd=1)", "TypeError", "8202 F:go_home"),
    ("go_position(20.0, 0, id=1)", "TypeError", "7203 F:jog_by_milimeter"),
    ("go_position(20.0, mm=30.0)", "TypeError", "7203 F:jog_by_milimeter"),
    ("submit_check(ids=[0])", "TypeError", "8205 F:submit_safe"),
    ("set_speed(speed=5000, velocity=1)", "TypeError", "8208 F:set_speed"),
    ("check_scn(id=0, x=1)", "TypeError", "8204 F:check_scn"),
    ("init(3, port=3)", "ValueError", None),
    ("init(3, homing=1)", "ValueError", None),
    ("get_device_info(name='type')", "ValueError", None),
]


def test_unknown_and_repeated_keywords_are_wrong_arguments(scenario):
    run = scenario("call('init', 3, [0, 1])\n" + calls(text for text, _, _ in WRONG_KEYWORDS[:6]), config=FAST)
    assert [r[0] for r in run.results[1:]] == [kind for _, kind, _ in WRONG_KEYWORDS[:6]]
    for _, _, reported in WRONG_KEYWORDS[:6]:
        code_, context = reported.split()
        assert f" #{code_}\n {context}\n" in run.stdout
    before = scenario(calls(text for text, _, _ in WRONG_KEYWORDS[6:]) + "\ncall('init', 3, 0)\n", config=FAST)
    assert before.results == [["ValueError", "Wrong Parameters!"], ["ValueError", "Wrong Parameters!"],
                              ["ValueError", "Invalid parameter for get_device_info"], ["ok", True]]


def stub_parameters(node, drop_self=False):
    """A stub function's parameters as inspect would describe them."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = []
    for i, arg in enumerate(positional):
        # A method of a native type takes its instance positionally only.
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) or arg.arg == "self" else "POSITIONAL_OR_KEYWORD"
        params.append((arg.arg, kind, defaults[i]))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append((arg.arg, "KEYWORD_ONLY", None if default is None else ast.literal_eval(default)))
    return params[1:] if drop_self else params


def stub_signatures():
    """Each function of the stub, and the constructor and public methods of
    each class that has them, as inspect would describe their parameters."""
    tree = ast.parse(STUB.read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = stub_parameters(node)  # an overload's implementation comes last and wins
        if not isinstance(node, ast.ClassDef):
            continue
        for member in node.body:
            if not isinstance(member, ast.FunctionDef) or member.decorator_list:
                continue
            if member.name == "__init__":
                found[node.name] = stub_parameters(member, drop_self=True)
            elif not member.name.startswith("_"):
                found[f"{node.name}.{member.name}"] = stub_parameters(member)
    return found


def test_every_signature_is_the_stubs():
    script = textwrap.dedent("""
        import inspect, json, vtscn
        out = {}

        def describe(name, thing):
            out[name] = [[p.name, p.kind.name, None if p.default is p.empty else p.default]
                         for p in inspect.signature(thing).parameters.values()]

        for name in dir(vtscn):
            thing = getattr(vtscn, name)
            if name.startswith('_') or isinstance(thing, type) and issubclass(thing, BaseException):
                continue
            describe(name, thing)
            if isinstance(thing, type):
                for method in dir(thing):
                    if not method.startswith('_') and callable(getattr(thing, method)):
                        describe(f"{name}.{method}", getattr(thing, method))
        print(json.dumps(out))
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=str(BUILD_DIR)))
    runtime = {name: [tuple(p) for p in params] for name, params in json.loads(done.stdout).items()}
    assert runtime == stub_signatures()


SETTERS = [
    ("set_speed", "PyDev_SetSpeed", (5000, 1)),
    ("set_speed", "PyDev_SetSpeed", (99, 1)),
    ("set_accel", "PyDev_SetAccel", (300, 2)),
    ("set_home_speed", "PyDev_SetHomeSpeed", (3000, 1)),
    ("set_speed_accel", "PyDev_SetSpeedAccel", (6000, 400, 2)),
    ("set_speed_accel", "PyDev_SetSpeedAccel", ("x",)),
    ("set_default_speed", "PyDev_SetDefaultSpeed", (16,)),
    ("set_default_speed", "PyDev_SetDefaultSpeed", ()),
]


def test_the_setters_as_methods_do_what_the_exported_entry_points_do(scenario):
    init = "call('init', 3, [0, 1, 2], 100, 200, 7, 7800, 2000, 0, 0, 0, 1)\n"
    methods = scenario(init + "\n".join(f"call({m!r}, *{a!r})" for m, _, a in SETTERS), config=FAST)
    entries = scenario(init + "\n".join(f"native({e!r}, *{a!r})" for _, e, a in SETTERS), config=FAST)
    assert methods.results == entries.results
    assert methods.stdout == entries.stdout
    assert sent(methods.journal) == sent(entries.journal)


def test_a_native_caller_passing_no_tuple_gets_a_type_error(scenario):
    run = scenario(
        """
        call("init", 3, [0, 1])
        for name in ("PyDev_SetSpeed", "PyDev_GoHome", "PyDev_InitMgr", "PyGetDeviceInfo"):
            entry = getattr(_dll, name)
            entry.restype = ctypes.py_object
            entry.argtypes = [ctypes.py_object, ctypes.py_object]
            _record(entry, None, [5000, 1])
        """,
        config={"time_scale": 20, "ids": [0, 1]},
    )
    assert [r[0] for r in run.results[1:]] == ["TypeError", "TypeError", "ok", "ValueError"], run.results
    assert run.results[3] == ["ok", True], "init answers True once the module is initialised"
    assert " #8208\n F:set_speed\n" in run.stdout and " #8202\n F:go_home\n" in run.stdout
