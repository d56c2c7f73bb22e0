"""The README's Python examples run as written, in the context they are
shown in, and what their comments say each call answers is what it answers."""

import re
import textwrap

from conftest import ROOT

SIX = [0, 1, 2, 3, 4, 5]
# What the quick start leaves to the reader: the poses and the legs' lengths.
POSES = """
import math, time
poses = [k / 50 for k in range(50)]

def leg_lengths(pose):
    return [50.0 + 5.0 * math.sin(2 * math.pi * pose + leg) for leg in range(6)]
"""


def readme_blocks():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), flags=re.S | re.M)


def checked(block):
    """The block with each line whose comment starts with the answer it gives
    (True or False) recording what it really answered."""
    lines = []
    for line in block.splitlines():
        code, _, comment = line.partition("#")
        said = re.match(r"\s*(True|False)\b", comment)
        if said and ";" not in code and "=" not in code.replace("==", ""):
            line = f"record({code.strip()!r}, {code.strip()}, {said.group(1)})"
        lines.append(line)
    return "\n".join(lines) + "\n"


def test_the_quick_start_and_the_pacing_run_as_written(scenario):
    quick_start, _, pacing, _ = readme_blocks()
    run = scenario(POSES + quick_start + "with vtscn.Stream(legs, rate_hz=100) as stream:\n"
                   + textwrap.indent(pacing, "    ") + "record('done')\n",
                   config={"time_scale": 50, "ids": SIX})
    assert run.returncode == 0, run.stderr
    assert run.results[-1] == ["done"]
    assert "frames_sent" in run.stdout


def test_the_fault_and_its_recovery_answer_what_the_readme_says(scenario):
    # Leg 5's first move trips its drive.
    config = {"time_scale": 50, "ids": SIX, "actuators": {"5": {"alarm_on_move": {"move": 1, "alarm": 7}}}}
    fault = readme_blocks()[1]
    run = scenario("legs = range(6)\nvtscn.init(3, legs)\n" + checked(fault), config=config)
    assert run.returncode == 0, run.stderr
    assert len(run.results) >= 4, "every call the README says the answer of was checked"
    for code, answered, said in run.results:
        assert answered == said, f"{code} answered {answered}, the README says {said}"
    assert "5 7\n" in run.stdout


def test_the_park_recipe_parks_the_platform_at_a_kill(scenario):
    recipe = readme_blocks()[3]
    run = scenario(recipe + "vtscn.go_position(40.0, range(6))\nos.kill(os.getpid(), signal.SIGTERM)\n"
                   "import time; time.sleep(30)\n", config={"time_scale": 50, "ids": SIX}, timeout=60)
    assert run.returncode == 143, run.stderr
    homeward = [e["args"][0] for e in run.fns("move_jog") if e["move"]["to"] == 0]
    assert homeward == SIX
    assert run.journal[-1]["fn"] == "close_tmbs"
