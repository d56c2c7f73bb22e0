"""Property tests: every method and setter, called with argument tuples of
random length and type, before and after init, answers True/False (or its
value) or raises exactly one of its specified exceptions, and the process
lives on."""

import json

import pytest

pytest.importorskip("hypothesis")

EXAMPLES = 1500

# Runs inside the scenario's interpreter, after the prelude.
PROPERTY = r"""
import math
from collections import Counter
from hypothesis import given, settings, HealthCheck, strategies as st

MOTION = {"go_home", "go_center", "load_position", "clear_position", "go_position", "check_scn", "submit_check",
          "submit"}
SETTERS = {"PyDev_SetSpeed", "PyDev_SetAccel", "PyDev_SetHomeSpeed", "PyDev_SetSpeedAccel",
           "PyDev_SetDefaultSpeed"}
PARSER = {"TypeError", "OverflowError", "ValueError"}
ALLOWED = {
    "init": {"ValueError", "TypeError"},
    "terminate": {"TypeError"},
    "get_device_info": {"ValueError"},
    **{name: PARSER | {"RuntimeError"} for name in MOTION | SETTERS},
}

ints = st.one_of(st.integers(-2**31, 2**31 - 1), st.integers(),
                 st.sampled_from([-2**31, 2**31 - 1, 2**31, -2**31 - 1, 2**63, 2**100, -1, 0, 1, 15, 16]))
floats = st.floats(allow_nan=True, allow_infinity=True)
texts = st.one_of(st.text(max_size=12), st.sampled_from(["a\0b", "version\0", "TYPE", "ticks"]))
atoms = st.one_of(ints, floats, texts, st.none(), st.booleans(), st.binary(max_size=8))
values = st.recursive(atoms, lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                                                     st.dictionaries(st.text(max_size=3), inner, max_size=2)),
                      max_leaves=8)
huge = st.sampled_from([list(range(100000)), [0] * 100000, "x" * 100000])
arguments = st.lists(st.one_of(values, values, values, huge), max_size=13).map(tuple)

seen = Counter()
bad = []

def check(name, args):
    outcome = native(name, *args) if name.startswith("PyDev_") else call(name, *args)
    kind, value = outcome
    seen[(name, kind)] += 1
    if kind == "ok":
        expected = (str, int) if name == "get_device_info" else (bool,)
        if not isinstance(value, expected) or (PHASE == "before" and name in MOTION | SETTERS and value is not False):
            bad.append([name, repr(args)[:200], kind, repr(value)[:100]])
    elif kind not in ALLOWED[name]:
        bad.append([name, repr(args)[:200], kind, str(value)[:100]])
    RESULTS.clear()  # keep the scenario's results file small

@settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
          suppress_health_check=list(HealthCheck))
@given(st.sampled_from(sorted(METHODS)), arguments)
def prop(name, args):
    check(name, args)

prop()
import json as _json
print("PROPERTY " + _json.dumps({"seen": [[k[0], k[1], n] for k, n in sorted(seen.items())], "bad": bad}),
      file=sys.stderr)
"""

ALL = ["terminate", "get_device_info", "go_home", "go_center", "load_position", "clear_position", "go_position",
       "check_scn", "submit_check", "submit", "PyDev_SetSpeed", "PyDev_SetAccel", "PyDev_SetHomeSpeed",
       "PyDev_SetSpeedAccel", "PyDev_SetDefaultSpeed"]


def run_property(scenario, phase, setup, methods):
    code = (f"PHASE = {phase!r}\nEXAMPLES = {EXAMPLES}\nMETHODS = {methods!r}\n{setup}\n" + PROPERTY)
    run = scenario(code, config={"time_scale": 10000}, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    line = [ln for ln in run.stderr.splitlines() if ln.startswith("PROPERTY ")][-1]
    report = json.loads(line[len("PROPERTY "):])
    assert report["bad"] == [], report["bad"][:10]
    examples = sum(n for _, _, n in report["seen"])
    assert examples >= EXAMPLES
    print(f"{phase}: {examples} calls, outcomes {report['seen']}")
    return report


def test_every_method_before_init(scenario):
    run_property(scenario, "before", "", ALL)


def test_init_with_anything(scenario):
    # Random arguments may bring the module up (or leave it stuck); either way
    # each call answers within its contract.
    run_property(scenario, "init", "", ["init"])


def test_every_method_after_init(scenario):
    report = run_property(scenario, "after", "assert vtscn.init(3, list(range(16)))", ALL + ["init"])
    kinds = {(name, kind) for name, kind, _ in report["seen"]}
    assert ("go_position", "ok") in kinds and ("go_position", "TypeError") in kinds
