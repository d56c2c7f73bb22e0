"""Frame lateness of a vtscn.Stream against a Python loop, both at 60 Hz over
six legs with two busy Python threads beside them, in one run, measured from
the simulator's journal (time_scale 1: its clock is real time).

    python3 bench/stream_lateness.py [--build DIR] [--seconds S]

A frame's lateness is when its first move reached the library, against the
schedule of the first frame plus whole periods. Target: the stream's 99th
percentile below 1 ms while the Python loop's is above 10 ms.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RATE = 60.0
LEGS = [0, 1, 2, 3, 4, 5]

COMMON = """
import threading, time, vtscn
LEGS = [0, 1, 2, 3, 4, 5]
assert vtscn.init(3, LEGS)
stop = threading.Event()

def busy():  # a GUI, a telemetry parser: pure Python work
    x = 0
    while not stop.is_set():
        x = (x * 31 + 7) % 1000003

for _ in range(2):
    threading.Thread(target=busy, daemon=True).start()

def targets(k):  # every frame differs from the one before, on every leg
    return [20.0 + (k % 400) * 0.1 + leg for leg in range(6)]
"""

STREAM = COMMON + """
with vtscn.Stream(LEGS, rate_hz=RATE) as stream:
    began = time.monotonic()
    k = 0
    while time.monotonic() - began < SECONDS:
        stream.put(targets(k))
        k += 1
        time.sleep(0.25 / RATE)
stop.set()
"""

# Sleeps until each frame's time and sends it; a frame whose time has passed
# while the loop was busy is skipped, as a real-time loop does, so that one
# slow frame does not make every later one late. Each frame's due time goes
# to DUES, relative to the first.
LOOP = COMMON + """
import json, math, os
period = 1.0 / RATE
began = time.monotonic()
dues = []
k = 0
while k * period < SECONDS:
    due = began + k * period
    left = due - time.monotonic()
    if left > 0:
        time.sleep(left)
    dues.append(k * period * 1000.0)
    for leg, mm in zip(LEGS, targets(k)):  # six calls, as such a loop is written
        vtscn.go_position(mm, leg)
    k = max(k + 1, math.floor((time.monotonic() - began) / period) + 1)
stop.set()
with open(os.environ["DUES"], "w") as out:
    json.dump(dues, out)
"""


def run(code, build, seconds, dues_kept):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "Documents").mkdir()
        (tmp / "sim.json").write_text(json.dumps({"time_scale": 1, "ids": LEGS}))
        journal = tmp / "journal.jsonl"
        env = dict(os.environ, HOME=str(tmp), PYTHONPATH=str(build), VTENG_SIM_CONFIG=str(tmp / "sim.json"),
                   VTENG_SIM_JOURNAL=str(journal), DUES=str(tmp / "dues.json"))
        prelude = f"RATE = {RATE}\nSECONDS = {seconds}\n"
        subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=seconds * 4 + 60)
        entries = [json.loads(line) for line in journal.read_text().splitlines()]
        dues = json.loads((tmp / "dues.json").read_text()) if dues_kept else None
    starts = [e["t_ms"] for e in entries if e.get("fn") == "move_jog" and e["args"][0] == LEGS[0]]
    return lateness(starts, dues)


def lateness(starts, dues):
    """Lateness of each frame against the schedule, in ms. The loop says when
    each of its frames was due (relative to the first); the stream's frames
    are due at whole periods after the first, the nearest one (its lateness
    is far below half a period, and it may leave a tick idle)."""
    period = 1000.0 / RATE
    first = starts[0]
    offsets = []
    for i, t in enumerate(starts):
        due = dues[i] if dues is not None else round((t - first) / period) * period
        offsets.append(t - first - due)
    # The schedule's origin is the earliest frame's, not the first frame's.
    origin = min(offsets)
    return sorted(o - origin for o in offsets)


def summary(late):
    pick = lambda q: late[min(len(late) - 1, int(q * len(late)))]
    return f"{len(late):5d} frames  median {pick(0.5):6.2f} ms  p99 {pick(0.99):6.2f} ms  max {late[-1]:6.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=10.0)
    options = parser.parse_args()
    print(f"frame lateness at {RATE:.0f} Hz over six legs, two busy Python threads beside")
    print("  vtscn.Stream          ", summary(run(STREAM, options.build, options.seconds, False)))
    print("  Python loop, six calls", summary(run(LOOP, options.build, options.seconds, True)))


if __name__ == "__main__":
    main()
