"""Sessions in the journal and the trace, and the journal plotter."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import journal_plot  # noqa: E402

PLOTTER = ROOT / "examples" / "journal_plot.py"


@pytest.fixture
def two_runs(scenario, tmp_path):
    """Two processes appending to one journal and one trace: to 20 mm, then to 70 mm."""
    journal, trace = tmp_path / "shared.jsonl", tmp_path / "trace.jsonl"
    env = {"VTENG_SIM_JOURNAL": str(journal), "VTSCN_TRACE": str(trace)}
    for mm in (20.0, 70.0):
        run = scenario(f"call('init', 3, 0)\ncall('go_position', {mm}, 0)\nimport time; time.sleep(0.3)",
                       config={"time_scale": 10, "ids": [0]}, env=env)
        assert run.results == [["ok", True], ["ok", True]]
    return journal, trace


def test_each_run_is_a_session_and_the_plotter_draws_the_last_unless_told(two_runs):
    journal_file, trace_file = two_runs
    trace = [json.loads(line) for line in trace_file.read_text().splitlines()]
    assert sum("session" in e for e in trace) == 2
    journal = journal_plot.read_journal(journal_file)
    found = journal_plot.sessions(journal)
    assert len(found) == 2 and all(s.info["config"].endswith("sim.json") for s in found)
    assert found[0].info["config"] != found[1].info["config"], "each run names its own configuration"
    targets = {n: journal_plot.traces(journal_plot.pick(found, n).entries)[0].commanded for n in (None, 1, 2)}
    assert targets[None] == targets[2] and [p for _, p in targets[2]] == [-18620]
    assert [p for _, p in targets[1]] == [-5320]
    with pytest.raises(SystemExit, match="there is no session 3: the journal holds 2"):
        journal_plot.pick(found, 3)


def test_positions_between_calls_follow_the_recorded_move(two_runs):
    entries = journal_plot.pick(journal_plot.sessions(journal_plot.read_journal(two_runs[0])), None).entries
    trace = journal_plot.traces(entries)[0]
    move = [e for e in entries if e["fn"] == "move_jog"][0]
    between = [(t, p) for t, p in trace.actual if move["t_ms"] / 1000.0 < t]
    assert trace.from_moves and len(between) > 20, "drawn between the calls, not only at them"
    positions = [p for _, p in between]
    assert positions == sorted(positions, reverse=True), "one way, from 20 mm to 70 mm"
    # However long the process lingered at the end, the way there is drawn.
    assert any(-18620 < p < -5320 for p in positions) and positions[-1] == pytest.approx(-18620)


@pytest.fixture
def faults(scenario):
    """Actuator 0's start is refused, so it never moves; actuator 1 raises alarm 7
    when its first move starts, so its next move, sent at least 0.3 s into the
    first one's 20 s, is refused and the alarm check finds the alarm."""
    config = {"time_scale": 1, "ids": [0, 1],
              "actuators": {"0": {"refuse_start": True}, "1": {"alarm_after_next_command": 7}}}
    run = scenario("call('init', 3, [0, 1], 100, 200, 7, 100)\n"  # 1 mm/s
                   "call('load_position', 30.0, 0)\ncall('submit', 0)\n"
                   "call('go_position', 20.0, 1)\nimport time; time.sleep(0.3)\n"
                   "call('go_position', 30.0, 1)\ntime.sleep(0.2)", config=config)
    assert run.results == [["ok", True], ["ok", True], ["ok", False], ["ok", True], ["ok", False]]
    return [{"t_ms": 0.0, "session": run.sessions[0]}] + run.journal


def test_refused_commands_and_alarms_are_marked_on_the_curve(faults):
    data = journal_plot.traces(journal_plot.sessions(faults)[0].entries)
    assert [fn for _, _, fn in data[0].refused] == ["start_preload_command"] and data[0].alarms == []
    assert [fn for _, _, fn in data[1].refused] == ["move_jog"]
    assert [code for _, _, code in data[1].alarms] == [7]
    # Both come while actuator 1 is on its way to 20 mm: each mark sits on
    # the simulated curve where it was then, not at a target.
    (refused_at, refused_pos, _), (alarm_at, alarm_pos, _) = data[1].refused[0], data[1].alarms[0]
    assert refused_at <= alarm_at
    for t, pos in ((refused_at, refused_pos), (alarm_at, alarm_pos)):
        assert -20 * 266 < pos < 0
        before = [p for s, p in data[1].actual if s <= t][-1]
        after = [p for s, p in data[1].actual if s >= t][0]
        assert min(before, after) - 1 <= pos <= max(before, after) + 1


@pytest.mark.parametrize("time_scale, divisor, label, says", [
    (None, 1, "simulated time (s)", "time axis: simulated seconds"),
    (10, 10, "real time (s)", "time axis: real seconds (simulated time / 10"),
])
def test_the_figure_draws_every_actuator_to_the_end_with_its_marks(faults, time_scale, divisor, label, says):
    fig = journal_plot.figure(faults, time_scale=time_scale)
    end = max(e["t_ms"] for e in faults) / 1000.0
    panels = {ax.get_title(): ax for ax in fig.axes if ax.get_visible()}
    assert sorted(panels) == ["actuator 0", "actuator 1"]

    def labelled(ax, start):
        return [line for line in ax.get_lines() if line.get_label().startswith(start)]

    for name, ax in panels.items():
        (simulated,) = labelled(ax, "simulated")
        assert simulated.get_xdata()[-1] == pytest.approx(end / divisor), f"{name} is drawn to the end"
    assert [line.get_label() for line in labelled(panels["actuator 0"], ("refused", "alarm"))] == [
        "refused: start_preload_command (1)"]
    assert sorted(line.get_label() for line in labelled(panels["actuator 1"], ("refused", "alarm"))) == [
        "alarm found, code 7", "refused: move_jog (1)"]
    assert fig.axes[-1].get_xlabel() == label and says in fig.texts[0].get_text()


def test_an_old_journal_is_drawn_as_steps_at_the_calls():
    entries = [{"t_ms": 1.0, "fn": "move_jog", "args": [0, -2660], "ret": 1, "pos": 0},
               {"t_ms": 500.0, "fn": "check_pfin", "args": [0], "ret": 1, "pos": -2660}]
    (session,) = journal_plot.sessions(entries)
    assert session.info == {}
    trace = journal_plot.traces(session.entries)[0]
    assert not trace.from_moves and trace.actual == [(0.001, 0), (0.5, -2660)]
    # An actuator whose last call came earlier keeps its place to the end.
    entries.append({"t_ms": 900.0, "fn": "close_tmbs", "args": [], "ret": 1})
    assert journal_plot.traces(entries)[0].actual[-1] == (0.9, -2660)


def test_the_command_line(two_runs, tmp_path):
    def plotter(*args):
        return subprocess.run([sys.executable, str(PLOTTER), *map(str, args)], capture_output=True, text=True,
                              timeout=120)

    help_text = plotter("--help")
    assert help_text.returncode == 0 and "--session N" in help_text.stdout and not help_text.stderr
    assert "--time-scale N" in help_text.stdout
    listing = plotter("--list", two_runs[0])
    assert listing.stdout.count("session ") == 2 and listing.stdout.startswith("session 1: started ")
    drawn = plotter(two_runs[0], tmp_path / "first.png", "--session", 1, "--time-scale", 10)
    assert drawn.returncode == 0, drawn.stderr
    assert (tmp_path / "first.png").stat().st_size > 10000
    missing = plotter(two_runs[0], "--session", 5)
    assert missing.returncode == 1 and "there is no session 5" in missing.stderr and "Traceback" not in missing.stderr
