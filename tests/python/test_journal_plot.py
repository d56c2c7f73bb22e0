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


def test_an_old_journal_is_drawn_as_steps_at_the_calls():
    entries = [{"t_ms": 1.0, "fn": "move_jog", "args": [0, -2660], "ret": 1, "pos": 0},
               {"t_ms": 500.0, "fn": "check_pfin", "args": [0], "ret": 1, "pos": -2660}]
    (session,) = journal_plot.sessions(entries)
    assert session.info == {}
    trace = journal_plot.traces(session.entries)[0]
    assert not trace.from_moves and trace.actual == [(0.001, 0), (0.5, -2660)]


def test_the_command_line(two_runs, tmp_path):
    def plotter(*args):
        return subprocess.run([sys.executable, str(PLOTTER), *map(str, args)], capture_output=True, text=True,
                              timeout=120)

    help_text = plotter("--help")
    assert help_text.returncode == 0 and "--session N" in help_text.stdout and not help_text.stderr
    listing = plotter("--list", two_runs[0])
    assert listing.stdout.count("session ") == 2 and listing.stdout.startswith("session 1: started ")
    drawn = plotter(two_runs[0], tmp_path / "first.png", "--session", 1)
    assert drawn.returncode == 0, drawn.stderr
    assert (tmp_path / "first.png").stat().st_size > 10000
    missing = plotter(two_runs[0], "--session", 5)
    assert missing.returncode == 1 and "there is no session 5" in missing.stderr and "Traceback" not in missing.stderr
