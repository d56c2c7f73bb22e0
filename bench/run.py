"""vtscn benchmarks: the module's own cost per command, per completion wait,
per bring-up, and its memory, each against what it is measured with.

    scripts/bench.sh            (builds, then runs this)
    python3 bench/run.py [--build DIR] [--quick]

Every comparison is made side by side in one run, as a ratio; the machine is
shared and noisy, so absolute figures vary between runs and no test asserts
them. Each part runs in a fresh interpreter (init succeeds once per process).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# ---- the parts, each run in its own interpreter -------------------------------------

OVERHEAD = r"""
import ctypes, json, os, statistics, sys, time
import vtscn, vtscn_floor

N, REPS = ARGS["n"], ARGS["reps"]
sim = os.path.join(os.path.dirname(vtscn.__file__), "vteng64.so")
assert vtscn.init(3, list(range(16)))
vtscn_floor.open(sim)

# A frame: six legs, each its own target, two frames in turn so that every leg
# moves in every frame. The module's legs and the floor's are apart, since the
# floor moves its own without the module's tracking.
LEGS, FLOOR_LEGS = [10, 11, 12, 13, 14, 15], [4, 5, 6, 7, 8, 9]
FRAMES = [[20.0 + 2 * k for k in range(6)], [30.0 + 2 * k for k in range(6)]]
FLOOR_STEPS = [[-2660.0 - 532 * k for k in range(6)], [2660.0 + 532 * k for k in range(6)]]

# The peer: what a user without the module writes, straight into the library.
lib = ctypes.CDLL(sim)
move_jog = lib.move_jog
move_jog.argtypes = [ctypes.c_int, ctypes.c_int]
move_jog.restype = ctypes.c_int
last = [0] * 16

def peer_go(mm, axis=0):
    if not 5.0 < mm < 95.0:
        return False
    target = int(-(mm * 266.0))
    if target == last[axis]:
        return True
    result = move_jog(axis, target - last[axis])
    last[axis] = target
    return result != 0

def per_call(loop):
    runs = []
    for _ in range(REPS):
        t = time.perf_counter_ns()
        loop(N)
        runs.append((time.perf_counter_ns() - t) / N)
    return statistics.median(runs)

def go(n):
    f = vtscn.go_position
    for i in range(n):
        f(20.0 if i & 1 else 30.0, 0)

def floor(n):
    f = vtscn_floor.move
    for i in range(n):
        f(2660.0 if i & 1 else -2660.0, 2)

def floor_released(n):
    f = vtscn_floor.move_released
    for i in range(n):
        f(2660.0 if i & 1 else -2660.0, 2)

def peer(n):
    for i in range(n):
        peer_go(20.0 if i & 1 else 30.0, 1)

def frame(n):
    f = vtscn.go_position
    for i in range(n):
        f(FRAMES[i & 1], LEGS)

def frame_singles(n):
    f = vtscn.go_position
    for i in range(n):
        for leg, mm in zip(LEGS, FRAMES[i & 1]):
            f(mm, leg)

def frame_floor(n):
    f = vtscn_floor.move_released
    for i in range(n):
        for leg, step in zip(FLOOR_LEGS, FLOOR_STEPS[i & 1]):
            f(step, leg)

def frame_floor_one(n):
    f = vtscn_floor.move_six_released
    for i in range(n):
        f(2660.0 if i & 1 else -2660.0, FLOOR_LEGS[0])

def load(n):
    f = vtscn.load_position
    for i in range(n):
        f(20.0 if i & 1 else 30.0, 0)

def load_submit(n):
    f, s = vtscn.load_position, vtscn.submit
    for i in range(n):
        f(20.0 if i & 1 else 30.0, 0)
        s(0)

def clear(n):
    f = vtscn.clear_position
    for i in range(n):
        f(0)

def check(n):
    f = vtscn.check_scn
    for i in range(n):
        f()

# Interleave the contenders so that drift in machine load hits all alike.
contenders = {"go_position": go, "floor": floor, "floor_released": floor_released, "peer": peer}
rows = {k: [] for k in contenders}
for _ in range(3):
    for name, loop in contenders.items():
        rows[name].append(per_call(loop))
out = {k: statistics.median(v) for k, v in rows.items()}
# The frame rows the same way, per frame of six legs.
N //= 2
contenders = {"frame": frame, "frame_singles": frame_singles, "frame_floor": frame_floor,
              "frame_floor_one": frame_floor_one}
rows = {k: [] for k in contenders}
for _ in range(3):
    for name, loop in contenders.items():
        rows[name].append(per_call(loop))
out.update({k: statistics.median(v) for k, v in rows.items()})
out["load_position"] = per_call(load)
out["load_position+submit"] = per_call(load_submit)
out["clear_position"] = per_call(clear)
out["check_scn"] = per_call(check)
out["alarm"] = vtscn.check_scn()
print(json.dumps(out))
"""

# A frame over the scripted library (bench/scripted_library.cpp), whose
# functions answer at once: what the frame costs beyond the library's own
# work, against the least a method can do for the same frame.
FRAME_SCRIPTED = r"""
import json, os, statistics, time
import vtscn, vtscn_floor

N, REPS = ARGS["n"], ARGS["reps"]
assert vtscn.init(3, list(range(16)))
vtscn_floor.open(os.path.join(os.path.dirname(vtscn.__file__), "vteng64.so"))
LEGS, FLOOR_LEGS = [10, 11, 12, 13, 14, 15], [4, 5, 6, 7, 8, 9]
FRAMES = [[20.0 + 2 * k for k in range(6)], [30.0 + 2 * k for k in range(6)]]

# The thread's own processor time: what the frame costs, not how long other
# processes on a shared machine kept it from running.
def per_frame(loop, n):
    t = time.thread_time_ns()
    loop(n)
    return (time.thread_time_ns() - t) / n

def frame(n):
    f = vtscn.go_position
    for i in range(n):
        f(FRAMES[i & 1], LEGS)

def frame_floor(n):
    f = vtscn_floor.move_frame_released
    for i in range(n):
        f(FRAMES[i & 1], FLOOR_LEGS)

# Many short rounds, each a run of the frame and a run of the floor back to
# back (in turn first, so that neither always follows the other), measured
# alike: a round's two runs share what the machine was doing then, so each
# round's ratio is a fair one, and the median of the rounds' ratios is what
# the table holds. One run of each first warms caches and predictors.
frame(N)
frame_floor(N)
times = {"frame": [], "frame_floor": []}
ratios = []
for r in range(REPS):
    order = ("frame", "frame_floor") if r % 2 == 0 else ("frame_floor", "frame")
    now = {name: per_frame({"frame": frame, "frame_floor": frame_floor}[name], N) for name in order}
    for name, value in now.items():
        times[name].append(value)
    ratios.append(now["frame"] / now["frame_floor"])
out = {k: statistics.median(v) for k, v in times.items()}
quarters = statistics.quantiles(ratios, n=4)
out.update(ratio=statistics.median(ratios), ratio_low=quarters[0], ratio_high=quarters[2])
print(json.dumps(out))
"""

WAIT = r"""
import json, math, random, time
import vtscn

assert vtscn.init(3, 0)
SCALE = ARGS["time_scale"]
SPEED, ACCEL = 78.0, 2000.0  # the simulator's factory speed (mm/s) and acceleration (mm/s^2)

def duration(mm):
    # The simulator's trapezoidal profile, in real seconds.
    if mm * ACCEL < SPEED * SPEED:
        return 2.0 * math.sqrt(mm / ACCEL) / SCALE
    return (mm / SPEED + SPEED / ACCEL) / SCALE

# Moves of varied length, so that the end of motion falls anywhere within a
# poll period rather than at one fixed phase of it.
rng = random.Random(7)
position = 0.0
late = []
for i in range(ARGS["moves"]):
    target = rng.uniform(10.0, 90.0)
    # Distances as the module sends them: whole device units, 266 per mm.
    sent = abs(int(-(target * 266.0)) - int(-(position * 266.0))) / 266.0
    vtscn.load_position(target, 0)
    t = time.perf_counter()
    vtscn.submit_check(0)
    late.append((time.perf_counter() - t - duration(sent)) * 1000.0)
    position = target
print(json.dumps({"late_ms": late}))
"""

# The same over six actuators at once: one load_position per leg, each leg a
# different distance, one submit_check for all; lateness counts from the end
# of the longest move.
WAIT_ALL = r"""
import json, math, random, time
import vtscn

IDS = [0, 1, 2, 3, 4, 5]
assert vtscn.init(3, IDS)
SCALE = ARGS["time_scale"]
SPEED, ACCEL = 78.0, 2000.0

def duration(mm):
    if mm * ACCEL < SPEED * SPEED:
        return 2.0 * math.sqrt(mm / ACCEL) / SCALE
    return (mm / SPEED + SPEED / ACCEL) / SCALE

rng = random.Random(11)
position = [0.0] * len(IDS)
late = []
for i in range(ARGS["moves"]):
    targets = [rng.uniform(10.0, 90.0) for _ in IDS]
    longest = 0.0
    for axis, target in zip(IDS, targets):
        sent = abs(int(-(target * 266.0)) - int(-(position[axis] * 266.0))) / 266.0
        longest = max(longest, duration(sent))
        vtscn.load_position(target, axis)
    t = time.perf_counter()
    assert vtscn.submit_check(IDS)
    late.append((time.perf_counter() - t - longest) * 1000.0)
    position = targets
print(json.dumps({"late_ms": late}))
"""

TRACED = r"""
import json, statistics, time
import vtscn
assert vtscn.init(3, [0])
runs = []
for _ in range(ARGS["reps"]):
    t = time.perf_counter_ns()
    for i in range(ARGS["n"]):
        vtscn.go_position(20.0 if i & 1 else 30.0, 0)
    runs.append((time.perf_counter_ns() - t) / ARGS["n"])
print(json.dumps({"go_position": statistics.median(runs)}))
"""

BRINGUP = r"""
import json, time
import vtscn
t = time.perf_counter()
ok = vtscn.init(3, list(range(ARGS["count"])))
print(json.dumps({"ms": (time.perf_counter() - t) * 1000.0, "ok": ok}))
"""

MEMORY = r"""
import json, os
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

start = rss()
import vtscn
imported = rss()
assert vtscn.init(3, list(range(16)))
ready = rss()
marks = {}
go = vtscn.go_position
for i in range(ARGS["commands"]):
    go(20.0 if (i // 16) & 1 else 30.0, i % 16)
    if i + 1 in (10000, ARGS["commands"]):
        marks[i + 1] = rss()
print(json.dumps({"start": start, "imported": imported, "ready": ready, "marks": marks}))
"""


def run_part(code, args, build, config, timeout=600, trace=False, library=None):
    """Runs `code` against the simulator, or with `library` the module beside that library instead."""
    floor_dir = build / "bench"
    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "Documents").mkdir()
        if library is not None:
            # The module loads the motion library found beside itself.
            beside = Path(tmp, "module")
            beside.mkdir()
            shutil.copy2(build / "vtscn.abi3.so", beside)
            shutil.copy2(library, beside / "vteng64.so")
            build = beside
        cfg = Path(tmp, "sim.json")
        cfg.write_text(json.dumps(config))
        env = {k: v for k, v in os.environ.items() if not k.startswith("VTENG_SIM_")}
        env.update(HOME=tmp, VTENG_SIM_CONFIG=str(cfg),
                   PYTHONPATH=os.pathsep.join([str(build), str(floor_dir)]))
        env.pop("VTSCN_TRACE", None)
        if trace:
            env["VTSCN_TRACE"] = str(Path(tmp, "trace.jsonl"))
        script = f"ARGS = {args!r}\n" + textwrap.dedent(code)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                              timeout=timeout)
        if done.returncode != 0:
            raise SystemExit(f"benchmark part failed:\n{done.stderr}")
        return json.loads(done.stdout.strip().splitlines()[-1])


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, for a smoke run")
    options = parser.parse_args()
    build = Path(options.build).resolve()
    quick = options.quick

    rows = []  # (name, value, unit, compared, ratio text, target text, holds)

    o = run_part(OVERHEAD, {"n": 2000 if quick else 20000, "reps": 3 if quick else 7}, build,
                 {"time_scale": 1e6})
    rows.append(("go_position", o["go_position"], "ns/call", "", "", "", None))
    rows.append(("  floor: bare d|i method + move_jog", o["floor"], "ns/call", "", "", "", None))
    rows.append(("  floor, interpreter lock released around the call", o["floor_released"], "ns/call", "", "", "",
                 None))
    rows.append(("  peer: ctypes in pure Python", o["peer"], "ns/call", "", "", "", None))
    # go_position releases the interpreter lock around its library call, so its fair floor does too;
    # the ratio to the bare floor stays beside it to show what the release costs.
    vs_floor = o["go_position"] / o["floor_released"]
    vs_bare = o["go_position"] / o["floor"]
    vs_peer = o["peer"] / o["go_position"]
    rows.append(("  go_position / floor (lock released)", vs_floor, "x", "", "", "<= 1.3", vs_floor <= 1.3))
    rows.append(("  go_position / bare floor (lock held, for contrast)", vs_bare, "x", "", "", "", None))
    # The peer (ctypes) has always released the lock around its call; now that the module must too,
    # the releasing floor is the most any method can gain over the peer, and the target says how
    # much of that gain go_position keeps.
    ceiling = o["peer"] / o["floor_released"]
    rows.append(("  peer / floor (lock released): the most a method can gain", ceiling, "x", "", "", "",
                 None))
    rows.append(("  peer / go_position", vs_peer, "x", "", "", ">=0.8x it", vs_peer >= 0.8 * ceiling))
    rows.append(("frame of 6 legs: go_position(mms, ids), one call", o["frame"], "ns/frame", "", "", "", None))
    rows.append(("  the same as 6 single go_position calls", o["frame_singles"], "ns/frame", "", "", "", None))
    rows.append(("  6 calls of the floor (lock released)", o["frame_floor"], "ns/frame", "", "", "", None))
    vs_singles = o["frame"] / o["frame_singles"]
    rows.append(("  one call / 6 single calls", vs_singles, "x", "", "", "<= 0.5", vs_singles <= 0.5))
    rows.append(("  6 moves in one floor call (lock released once)", o["frame_floor_one"], "ns/frame", "", "", "",
                 None))
    rows.append(("  one call / 6 floor calls (for contrast)", o["frame"] / o["frame_floor"], "x", "", "", "", None))
    # What a frame costs beyond six moves of the library: the module's own share.
    rows.append(("  one call / 6 moves in one floor call", o["frame"] / o["frame_floor_one"], "x", "", "", "",
                 None))
    fs = run_part(FRAME_SCRIPTED, {"n": 500 if quick else 2000, "reps": 12 if quick else 150}, build, {},
                  library=build / "bench" / "scripted" / "vteng64.so")
    rows.append(("frame of 6 legs over the scripted library: go_position", fs["frame"], "ns/frame", "", "", "",
                 None))
    rows.append(("  floor: 2 sequences read, lock released once, 6 calls", fs["frame_floor"], "ns/frame", "", "",
                 "", None))
    # The median of the rounds' own ratios, each round's two runs side by side.
    vs_frame_floor = fs["ratio"]
    rows.append(("  frame / its floor (median of paired rounds)", vs_frame_floor, "x", "", "", "<= 1.3",
                 vs_frame_floor <= 1.3))
    rows.append(("    its rounds' first quartile", fs["ratio_low"], "x", "", "", "", None))
    rows.append(("    its rounds' third quartile", fs["ratio_high"], "x", "", "", "", None))
    traced = run_part(TRACED, {"n": 2000 if quick else 20000, "reps": 3 if quick else 7}, build,
                      {"time_scale": 1e6}, trace=True)
    rows.append(("  go_position with VTSCN_TRACE on (for contrast)", traced["go_position"], "ns/call", "", "", "",
                 None))
    for name in ("load_position", "load_position+submit", "clear_position", "check_scn"):
        rows.append((name, o[name], "ns/call", "", "", "", None))

    w = run_part(WAIT, {"moves": 40 if quick else 200, "time_scale": 50}, build, {"time_scale": 50})
    median = statistics.median(w["late_ms"])
    p95 = percentile(w["late_ms"], 95)
    rows.append((f"submit_check: end of motion to return, median (n={len(w['late_ms'])})", median, "ms", "", "",
                 "< 1.5", median < 1.5))
    rows.append(("submit_check: end of motion to return, 95th percentile", p95, "ms", "", "", "", None))
    w6 = run_part(WAIT_ALL, {"moves": 20 if quick else 100, "time_scale": 50}, build, {"time_scale": 50})
    median6 = statistics.median(w6["late_ms"])
    rows.append((f"submit_check([6 IDs]): longest move's end to return, median",
                 median6, "ms", "", "", "< 1.5", median6 < 1.5))
    rows.append(("submit_check([6 IDs]): 95th percentile", percentile(w6["late_ms"], 95), "ms", "", "", "",
                 None))

    for count in (1, 6, 16):
        times = [run_part(BRINGUP, {"count": count}, build, {"port": {"ready_after_ms": 0}})
                 for _ in range(2 if quick else 5)]
        assert all(t["ok"] for t in times)
        ms = statistics.median(t["ms"] for t in times)
        target = ("< 20", ms < 20.0) if count == 16 else ("", None)
        rows.append((f"init, {count} actuator(s), no pause mandated", ms, "ms", "", "", target[0], target[1]))

    commands = 20000 if quick else 100000
    m = run_part(MEMORY, {"commands": commands}, build, {"time_scale": 1e6})
    end = m["marks"][str(commands)]
    growth = (end - m["start"]) / 2**20
    per_command = (end - m["marks"]["10000"]) / (commands - 10000)
    rows.append((f"RSS growth: import + init(16) + {commands} commands", growth, "MiB", "", "", "< 2", growth < 2.0))
    rows.append(("  of which: import (C++ runtime, module)", (m["imported"] - m["start"]) / 2**20, "MiB", "", "", "", None))
    rows.append(("  of which: init(16) (motion library, bring-up)", (m["ready"] - m["imported"]) / 2**20, "MiB", "", "",
                 "", None))
    rows.append(("RSS growth per command after the first 10000", per_command, "bytes", "", "", "~0 (flat)",
                 per_command < 1.0))

    print(f"\nvtscn benchmarks, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
          f"Python {sys.version.split()[0]}\n")
    print(f"| {'measure':<62} | {'value':>10} | {'unit':<8} | {'target':<9} | {'holds':<5} |")
    print(f"|{'-' * 64}|{'-' * 12}|{'-' * 10}|{'-' * 11}|{'-' * 7}|")
    misses = 0
    for name, value, unit, _, _, target, holds in rows:
        shown = f"{value:,.0f}" if unit.startswith("ns/") else f"{value:.2f}"
        verdict = "" if holds is None else ("yes" if holds else "NO")
        misses += holds is False
        print(f"| {name:<62} | {shown:>10} | {unit:<8} | {target:<9} | {verdict:<5} |")
    print(f"\n{'every target holds' if not misses else f'{misses} target(s) missed'}")


if __name__ == "__main__":
    main()
