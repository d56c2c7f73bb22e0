"""Plots the simulated motion library's journal: per actuator, the position the
module commanded and where the simulated actuator was.

Each load of the simulated library starts a session in the journal; the plot
shows the last one unless --session says which (--list shows them all).
Between calls the position comes from the move profiles the simulator
recorded; a journal without them (from an older simulator) is drawn as steps
at the calls, and the legend says so. Every actuator is drawn to the end of the
session. A command the library refused (any answer but 1) and an alarm the
alarm check found are marked on the curve where the actuator was at that call.

The time axis is the simulator's time; with --time-scale N (the time_scale of
the simulator's configuration) it is real time, the simulated time over N.
"""

import argparse
import json
from collections import defaultdict
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

Entry = Dict[str, Any]
Points = List[Tuple[float, float]]

# The calls that ask an actuator to do or keep something; the others only ask
# it something. Each answers 1 when done.
COMMANDS = frozenset({"write_param", "save_param", "select_svparm", "write_velocity", "reset_alarm",
                      "clear_preload_command", "hmove_org", "hmove_abs", "hmove_jog", "move_jog",
                      "start_preload_command"})


class Session:
    def __init__(self, number: int, info: Dict[str, Any]) -> None:
        self.number = number  # from 1, in file order
        self.info = info  # the session record: "utc", "config"; empty before the first record
        self.entries: List[Entry] = []

    def describe(self) -> str:
        if not self.info:
            return f"session {self.number}: calls before the first session record"
        config = self.info.get("config") or "no configuration file"
        return f"session {self.number}: started {self.info.get('utc', '?')}, {config}, {len(self.entries)} calls"


class Trace:
    def __init__(self) -> None:
        self.commanded: Points = []  # (s, units)
        self.actual: Points = []  # (s, units)
        self.from_moves = False  # actual drawn from the recorded move profiles, else steps at the calls
        self.refused: List[Tuple[float, float, str]] = []  # (s, units, the refused call)
        self.alarms: List[Tuple[float, float, int]] = []  # (s, units, the code check_alrm answered)


def read_journal(path: Union[str, Path]) -> List[Entry]:
    with open(path) as lines:
        return [json.loads(line) for line in lines if line.strip()]


def sessions(journal: List[Entry]) -> List[Session]:
    out: List[Session] = []
    for entry in journal:
        if "session" in entry:
            out.append(Session(len(out) + 1, entry["session"]))
        else:
            if not out:
                out.append(Session(1, {}))
            out[-1].entries.append(entry)
    return out


def pick(all_sessions: List[Session], number: Optional[int]) -> Session:
    if not all_sessions:
        raise SystemExit("the journal is empty")
    if number is None:
        return all_sessions[-1]
    if not 1 <= number <= len(all_sessions):
        raise SystemExit(f"there is no session {number}: the journal holds {len(all_sessions)} (see --list)")
    return all_sessions[number - 1]


def units_per_mm(entries: List[Entry], axis: int, stroke_mm: int = 100) -> int:
    """The scale the module derives: the stroke length the actuator reports
    (bank-0 number 3) over the stroke in millimetres."""
    for entry in entries:
        if entry["fn"] == "read_param" and entry["args"][0] == axis:
            for number, value in entry["args"][1]:
                if number == 3 and value:
                    return int(abs(value) // stroke_mm)
    return 266


def position(move: Dict[str, Any], t_ms: float) -> float:
    """Where a recorded move has the actuator at simulated time t_ms."""
    for start, duration, origin, speed, accel in move["phases"]:
        dt = max(0.0, t_ms - start)
        if dt < duration:
            return float(origin + speed * dt + 0.5 * accel * dt * dt)
    return float(move["to"])


def sample(move: Dict[str, Any], start_ms: float, until_ms: float) -> Points:
    """The move from start_ms up to until_ms, at most 1 ms apart."""
    steps = max(1, min(200, int(until_ms - start_ms)))
    return [((start_ms + (until_ms - start_ms) * i / steps) / 1000.0,
             position(move, start_ms + (until_ms - start_ms) * i / steps)) for i in range(steps + 1)]


def commanded(entries: List[Entry]) -> Dict[int, Points]:
    """Each actuator's target over time, from the moves the library accepted."""
    out: Dict[int, Points] = defaultdict(list)
    target: Dict[int, int] = defaultdict(int)
    stored: Dict[int, Tuple[str, int]] = {}
    for e in entries:
        fn, args, t = e["fn"], e["args"], e["t_ms"] / 1000.0
        if e["ret"] != 1:
            continue
        if fn == "move_jog":
            target[args[0]] += args[1]
            out[args[0]].append((t, target[args[0]]))
        elif fn in ("hmove_jog", "hmove_abs", "hmove_org"):
            stored[args[0]] = (fn, args[1])
        elif fn == "clear_preload_command":
            stored.pop(args[0], None)
        elif fn == "start_preload_command" and args[0] in stored:
            kind, value = stored.pop(args[0])
            axis = args[0]
            target[axis] = {"hmove_jog": target[axis] + value, "hmove_abs": value, "hmove_org": 0}[kind]
            out[axis].append((t, target[axis]))
    return out


def marks(entries: List[Entry], out: Dict[int, Trace]) -> None:
    """Refused commands and alarms found, at the position of the call."""
    for e in entries:
        if "pos" not in e:
            continue
        at = out[e["args"][0]]
        if e["fn"] in COMMANDS and e["ret"] != 1:
            at.refused.append((e["t_ms"] / 1000.0, e["pos"], e["fn"]))
        elif e["fn"] == "check_alrm" and e["ret"] != 0:
            at.alarms.append((e["t_ms"] / 1000.0, e["pos"], e["ret"]))


def traces(entries: List[Entry]) -> Dict[int, Trace]:
    out: Dict[int, Trace] = defaultdict(Trace)
    moves: Dict[int, List[Dict[str, Any]]] = defaultdict(list)
    for e in entries:
        if "pos" not in e:
            continue
        axis = e["args"][0]
        if "move" in e:
            moves[axis].append(e["move"])
        elif axis not in moves:  # before its first move the calls tell where it stands
            out[axis].actual.append((e["t_ms"] / 1000.0, e["pos"]))
    end_ms = max((e["t_ms"] for e in entries), default=0.0)
    for axis, recorded in moves.items():
        out[axis].from_moves = True
        for move, following in zip(recorded, recorded[1:] + [None]):
            start = move["start_ms"]
            until = following["start_ms"] if following else end_ms
            out[axis].actual.extend(sample(move, start, max(start, until)))
    for trace in out.values():
        if not trace.from_moves and trace.actual and trace.actual[-1][0] < end_ms / 1000.0:
            # It stays where its last call found it until the session ends.
            trace.actual.append((end_ms / 1000.0, trace.actual[-1][1]))
    for axis, points in commanded(entries).items():
        out[axis].commanded = points
    marks(entries, out)
    return out


def time_axis(time_scale: Optional[float]) -> Tuple[float, str, str]:
    """How simulated seconds become the axis: the divisor, the axis label and
    the title's note."""
    if time_scale is None:
        return 1.0, "simulated time (s)", "simulated seconds (real seconds x the simulator's time_scale)"
    if time_scale == 1:
        return 1.0, "real time (s)", "real seconds (the simulator ran at time_scale 1)"
    return time_scale, "real time (s)", f"real seconds (simulated time / {time_scale:g}, the simulator's time_scale)"


def draw_actuator(ax: Any, trace: Trace, scale: int, end: float, divisor: float) -> None:
    """One actuator's panel: simulated and commanded positions in mm over time,
    the refused commands and alarms marked on the simulated curve."""

    def xs(points: Sequence[Tuple[Any, ...]]) -> List[float]:
        return [p[0] / divisor for p in points]

    def mm(points: Sequence[Tuple[Any, ...]]) -> List[float]:
        return [-p[1] / scale for p in points]

    if trace.from_moves:
        ax.plot(xs(trace.actual), mm(trace.actual), lw=1.4, label="simulated")
    else:
        ax.step(xs(trace.actual), mm(trace.actual), where="post", lw=1.4,
                label="simulated, known at calls only (steps)")
    if trace.commanded:
        # A command holds until the next one: draw it as steps.
        cy = mm(trace.commanded)
        ax.step(xs(trace.commanded) + [end / divisor], cy + cy[-1:], where="post", lw=1.0, ls="--",
                label="commanded")
    if trace.alarms:
        codes = sorted({code for _, _, code in trace.alarms})
        ax.plot(xs(trace.alarms), mm(trace.alarms), ls="none", marker="v", ms=10, color="purple",
                label=f"alarm found, code {', '.join(map(str, codes))}")
    if trace.refused:  # on top: the alarm check comes right after a refusal
        calls = sorted({fn for _, _, fn in trace.refused})
        ax.plot(xs(trace.refused), mm(trace.refused), ls="none", marker="x", ms=8, mew=2, color="red",
                label=f"refused: {', '.join(calls)} ({len(trace.refused)})")
    ax.set_ylabel("mm from home")
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")


# Draws a full-width panel above the actuators' on the given axes; the
# second argument divides the journal's seconds into the plot's time axis.
TopPanel = Callable[[Any, float], None]


def panel_grid(plt: Any, rows: int, cols: int, top: bool) -> Tuple[Any, Any, List[List[Any]]]:
    """The figure, its full-width top axes (None without one) and the grid of
    actuator axes below it, all sharing the time axis."""
    fig = plt.figure(figsize=(12, 2.6 * (rows + top)))
    cells = fig.add_gridspec(rows + top, cols)
    first = fig.add_subplot(cells[0, :]) if top else None
    shared = first
    grid: List[List[Any]] = []
    for r in range(rows):
        grid.append([])
        for c in range(cols):
            ax = fig.add_subplot(cells[r + top, c], sharex=shared)
            shared = shared or ax
            if r < rows - 1:
                ax.tick_params(labelbottom=False)
            grid[-1].append(ax)
    return fig, first, grid


def figure(journal: List[Entry], title: str = "Actuator positions", session: Optional[int] = None,
           time_scale: Optional[float] = None, top: Optional[TopPanel] = None) -> Any:
    """The chosen session's figure: one panel per actuator, from the first
    call to the end of the session, below the panel `top` draws if given."""
    import matplotlib  # type: ignore[import]

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import]

    chosen = pick(sessions(journal), session)
    data = traces(chosen.entries)
    axes_ids = sorted(a for a in data if data[a].actual)
    if not axes_ids:
        raise SystemExit(f"{chosen.describe()} holds no actuator positions")
    end = max(e["t_ms"] for e in chosen.entries) / 1000.0
    divisor, label, note = time_axis(time_scale)
    cols = 2
    rows = (len(axes_ids) + cols - 1) // cols
    fig, top_axes, grid = panel_grid(plt, rows, cols, top is not None)
    if top is not None:
        top(top_axes, divisor)
    for i, axis in enumerate(axes_ids):
        ax = grid[i // cols][i % cols]
        draw_actuator(ax, data[axis], units_per_mm(chosen.entries, axis), end, divisor)
        ax.set_title(f"actuator {axis}")
    for j in range(len(axes_ids), rows * cols):
        grid[j // cols][j % cols].set_visible(False)
    for ax in grid[-1]:
        ax.set_xlabel(label)
    fig.suptitle(f"{title}\n{chosen.describe()}\ntime axis: {note}", fontsize="medium")
    fig.tight_layout()
    return fig


def plot(journal: List[Entry], out_png: Union[str, Path], title: str = "Actuator positions",
         session: Optional[int] = None, time_scale: Optional[float] = None,
         top: Optional[TopPanel] = None) -> Union[str, Path]:
    fig = figure(journal, title, session, time_scale, top)
    import matplotlib.pyplot as plt

    Path(out_png).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out_png, dpi=110)
    plt.close(fig)
    return out_png


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("journal", help="the journal (JSON Lines) that VTENG_SIM_JOURNAL named")
    parser.add_argument("out", nargs="?", help="the PNG to write (default: the journal's name with .png)")
    parser.add_argument("--session", type=int, metavar="N", help="plot session N (from 1) instead of the last")
    parser.add_argument("--list", action="store_true", help="list the journal's sessions and stop")
    parser.add_argument("--time-scale", type=float, metavar="N",
                        help="the simulator's time_scale: draw real time (simulated time / N)")
    options = parser.parse_args(argv)
    journal = read_journal(options.journal)
    if options.list:
        for s in sessions(journal):
            print(s.describe())
        return
    out = options.out or str(Path(options.journal).with_suffix(".png"))
    if options.time_scale is not None and options.time_scale <= 0:
        parser.error("--time-scale must be positive")
    print(f"Plot written to {plot(journal, out, session=options.session, time_scale=options.time_scale)}")


if __name__ == "__main__":
    main()
