"""Reads the simulated motion library's journal and plots, per actuator, the
position the module commanded and the position the simulated actuator was at.

    python3 examples/journal_plot.py JOURNAL.jsonl [OUT.png]
"""

import json
import sys
from collections import defaultdict
from pathlib import Path
from typing import Any, Dict, List, Tuple, Union

Entry = Dict[str, Any]
Trace = Dict[str, List[Tuple[float, int]]]


def read_journal(path: Union[str, Path]) -> List[Entry]:
    with open(path) as lines:
        return [json.loads(line) for line in lines if line.strip()]


def units_per_mm(journal: List[Entry], axis: int, stroke_mm: int = 100) -> int:
    """The scale the module derives: the stroke length the actuator reports
    (bank-0 number 3) over the stroke in millimetres."""
    for entry in journal:
        if entry["fn"] == "read_param" and entry["args"][0] == axis:
            for number, value in entry["args"][1]:
                if number == 3 and value:
                    return int(abs(value) // stroke_mm)
    return 266


def traces(journal: List[Entry]) -> Dict[int, Trace]:
    """{axis: {"commanded": [(t_s, units)], "actual": [(t_s, units)]}}"""
    out: Dict[int, Trace] = defaultdict(lambda: {"commanded": [], "actual": []})
    target: Dict[int, int] = defaultdict(int)
    stored: Dict[int, Tuple[str, int]] = {}
    for e in journal:
        fn, args, t = e["fn"], e["args"], e["t_ms"] / 1000.0
        if "pos" in e:
            out[args[0]]["actual"].append((t, e["pos"]))
        if e["ret"] != 1:
            continue
        if fn == "move_jog":
            target[args[0]] += args[1]
            out[args[0]]["commanded"].append((t, target[args[0]]))
        elif fn in ("hmove_jog", "hmove_abs", "hmove_org"):
            stored[args[0]] = (fn, args[1])
        elif fn == "clear_preload_command":
            stored.pop(args[0], None)
        elif fn == "start_preload_command" and args[0] in stored:
            kind, value = stored.pop(args[0])
            axis = args[0]
            target[axis] = {"hmove_jog": target[axis] + value, "hmove_abs": value, "hmove_org": 0}[kind]
            out[axis]["commanded"].append((t, target[axis]))
    return out


def plot(journal: List[Entry], out_png: Union[str, Path], title: str = "Actuator positions") -> Union[str, Path]:
    import matplotlib  # type: ignore[import]

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import]

    data = traces(journal)
    axes_ids = sorted(a for a in data if data[a]["actual"])
    if not axes_ids:
        raise SystemExit("the journal holds no actuator positions")
    end = max(e["t_ms"] for e in journal) / 1000.0
    cols = 2
    rows = (len(axes_ids) + cols - 1) // cols
    fig, grid = plt.subplots(rows, cols, figsize=(12, 2.6 * rows), sharex=True, squeeze=False)
    for i, axis in enumerate(axes_ids):
        ax = grid[i // cols][i % cols]
        scale = units_per_mm(journal, axis)
        actual = data[axis]["actual"]
        commanded = data[axis]["commanded"]
        ax.plot([t for t, _ in actual], [-p / scale for _, p in actual], lw=1.4, label="simulated")
        if commanded:
            # A command holds until the next one: draw it as steps.
            xs = [t for t, _ in commanded] + [end]
            ys = [-p / scale for _, p in commanded]
            ax.step(xs, ys + ys[-1:], where="post", lw=1.0, ls="--", label="commanded")
        ax.set_title(f"actuator {axis}")
        ax.set_ylabel("mm from home")
        ax.grid(alpha=0.3)
    for j in range(len(axes_ids), rows * cols):
        grid[j // cols][j % cols].set_visible(False)
    for ax in grid[-1]:
        ax.set_xlabel("simulated time (s)")
    grid[0][0].legend(loc="lower right")
    fig.suptitle(title)
    fig.tight_layout()
    Path(out_png).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out_png, dpi=110)
    plt.close(fig)
    return out_png


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out = sys.argv[2] if len(sys.argv) > 2 else str(Path(sys.argv[1]).with_suffix(".png"))
    print(f"Plot written to {plot(read_journal(sys.argv[1]), out)}")
