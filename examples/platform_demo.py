"""A six-legged motion platform on the simulated motion library.

Brings the six actuators up, homes and centres them together, then drives the
platform through poses: a heave step (one load_position frame, one
submit_check for all), then pitch, roll and heave as sine waves, each sample
put into a vtscn.Stream that sends it as one frame at a fixed rate from a
native thread, while a busy Python thread runs beside it; then one coordinated
frame (every leg arriving at the same moment) and a park, all legs home
together, so that the program ends with the platform at rest. Each frame's six leg
lengths come from the pose by the platform's geometry: a base and a moving
platform, each with six joints in three pairs on a circle, the pairs 120
degrees apart, every leg running from a base joint to the platform joint of
the neighbouring pair, as a six-leg Stewart platform is built. Then it checks
the servo alarm and plots the pose beside what the actuators did, from the
simulator's journal. The simulator runs in real time (time_scale 1), so the
plot's time axis is in the seconds the script took, as on hardware.

    python3 examples/platform_demo.py [--out DIR] [--seconds S] [--rate HZ]

On hardware, drop the VTENG_SIM_* variables and put the vendor's motion
library beside the module instead of the simulated one.
"""

import argparse
import json
import math
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, List, NamedTuple, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import journal_plot  # noqa: E402

PORT = 3
LEGS = [0, 1, 2, 3, 4, 5]

# The geometry, in mm and degrees; x points to the front, y to the left, z up.
BASE_RADIUS, PLATFORM_RADIUS = 300.0, 200.0
# Half the angle between the two joints of a pair, on the base and on the platform.
BASE_HALF_PAIR, PLATFORM_HALF_PAIR = 10.0, 10.0
# Base pairs at 0, 120 and 240 degrees; platform pairs halfway between them.
BASE_JOINTS = [k * 120.0 + side * BASE_HALF_PAIR for k in range(3) for side in (-1, 1)]
# Leg i runs from base joint i to the nearer joint of the neighbouring platform pair.
PLATFORM_JOINTS = [k * 120.0 + side * (60.0 - PLATFORM_HALF_PAIR) for k in range(3) for side in (-1, 1)]
# Height of the platform's joint plane over the base's at the neutral pose.
NEUTRAL_HEIGHT = 400.0
# The actuators' stroke is 100 mm; the neutral pose has every leg at mid-stroke.
MID_STROKE_MM = 50.0

# The stream: amplitudes (degrees, mm) and frequencies (Hz).
PITCH_DEG, PITCH_HZ = 5.0, 0.5
ROLL_DEG, ROLL_HZ = 4.0, 0.25
HEAVE_MM, HEAVE_HZ = 10.0, 0.75
HEAVE_STEP_MM = 15.0

Vector = Tuple[float, float, float]


class Pose(NamedTuple):
    pitch: float  # degrees, front up
    roll: float  # degrees, left up
    heave: float  # mm, up


def on_circle(radius: float, degrees: float) -> Vector:
    a = math.radians(degrees)
    return (radius * math.cos(a), radius * math.sin(a), 0.0)


def tilted(p: Vector, pose: Pose) -> Vector:
    """A platform point after the pose's roll (about x), then pitch (about y,
    the front up), then its heave."""
    x, y, z = p
    r, q = math.radians(pose.roll), math.radians(pose.pitch)
    y, z = y * math.cos(r) - z * math.sin(r), y * math.sin(r) + z * math.cos(r)
    x, z = x * math.cos(q) - z * math.sin(q), x * math.sin(q) + z * math.cos(q)
    return (x, y, z + NEUTRAL_HEIGHT + pose.heave)


def leg_lengths(pose: Pose) -> List[float]:
    """Each leg's length, base joint to platform joint, in mm."""
    return [math.dist(on_circle(BASE_RADIUS, b), tilted(on_circle(PLATFORM_RADIUS, p), pose))
            for b, p in zip(BASE_JOINTS, PLATFORM_JOINTS)]


NEUTRAL = leg_lengths(Pose(0.0, 0.0, 0.0))


def actuator_mm(pose: Pose) -> List[float]:
    """The actuator targets (mm from home) that give the pose: each leg's
    length change from the neutral pose, around mid-stroke."""
    return [MID_STROKE_MM + length - neutral for length, neutral in zip(leg_lengths(pose), NEUTRAL)]


def stream_pose(t: float) -> Pose:
    return Pose(PITCH_DEG * math.sin(2 * math.pi * PITCH_HZ * t), ROLL_DEG * math.sin(2 * math.pi * ROLL_HZ * t),
                HEAVE_MM * math.sin(2 * math.pi * HEAVE_HZ * t))


def keep_busy(stop: threading.Event) -> None:
    """Pure Python work beside the stream, as a GUI or a telemetry parser does."""
    x = 0
    while not stop.is_set():
        x = (x * 31 + 7) % 1000003


def time_scale(config: Path) -> float:
    """The simulator's time_scale in the configuration it reads (1 without one)."""
    try:
        return float(json.loads(config.read_text()).get("time_scale", 1))
    except (OSError, ValueError, TypeError, AttributeError):
        return 1.0  # a file the simulator can't use either: init says so


class PoseLog:
    """The commanded pose over the simulator's clock, for the plot. The
    journal's last line, read once, ties the script's clock to it."""

    def __init__(self, journal: Path, scale: float) -> None:
        lines = journal.read_text().splitlines() if journal.exists() else []
        self.origin_ms = json.loads(lines[-1])["t_ms"] if lines else 0.0
        self.started = time.monotonic()
        self.scale = scale
        self.points: List[Tuple[float, Pose]] = []  # (simulated s, pose)
        self.marks: List[Tuple[float, str]] = []  # (simulated s, what starts there)

    def now(self) -> float:
        elapsed_ms = (time.monotonic() - self.started) * 1000.0 * self.scale
        return float(self.origin_ms + elapsed_ms) / 1000.0

    def add(self, pose: Pose) -> None:
        self.points.append((self.now(), pose))

    def mark(self, what: str) -> None:
        self.marks.append((self.now(), what))

    def draw(self, ax: Any, divisor: float) -> None:
        """Pitch and roll in degrees, heave in mm on its own axis, as steps:
        a pose holds until the next."""
        ts = [t / divisor for t, _ in self.points]
        ax.step(ts, [p.pitch for _, p in self.points], where="post", label="pitch (deg, front up)")
        ax.step(ts, [p.roll for _, p in self.points], where="post", label="roll (deg, left up)")
        ax.set_ylabel("degrees")
        heave = ax.twinx()
        heave.step(ts, [p.heave for _, p in self.points], where="post", color="tab:green", label="heave (mm)")
        heave.set_ylabel("heave (mm)")
        # Both scales symmetric, so that the neutral pose is one line.
        degrees = max(abs(v) for _, p in self.points for v in (p.pitch, p.roll)) or 1.0
        ax.set_ylim(-1.15 * degrees, 1.15 * degrees)
        mm = max(abs(p.heave) for _, p in self.points) or 1.0
        heave.set_ylim(-1.15 * mm, 1.15 * mm)
        ax.set_title("commanded pose", loc="left")
        ax.grid(alpha=0.3)
        ax.legend(handles=ax.get_lines() + heave.get_lines(), loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=3,
                  fontsize="small", frameon=False)
        for t, what in self.marks:
            ax.axvline(t / divisor, color="0.5", linestyle=":", linewidth=1)
            ax.annotate(what, (t / divisor, 0.0), xycoords=("data", "axes fraction"), xytext=(3, 3),
                        textcoords="offset points", fontsize="small", color="0.3")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=str(HERE / "out"), help="folder for the journal and the plot")
    parser.add_argument("--seconds", type=float, default=4.0, help="length of the streamed sequence")
    parser.add_argument("--rate", type=float, default=100.0, help="frames per second of the stream")
    options = parser.parse_args()

    out = Path(options.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    journal = out / "journal.jsonl"
    journal.unlink(missing_ok=True)
    # The simulator reads these when the module first calls it, at init.
    config = out / "simulator.json"
    # At time_scale 1 the simulated actuators move in real time: the 25 Hz
    # stream reaches them 40 ms apart and a 1 s pause lasts 1 s of the plot.
    config.write_text('{"time_scale": 1, "ids": [0, 1, 2, 3, 4, 5]}\n')
    os.environ.setdefault("VTENG_SIM_CONFIG", str(config))
    os.environ.setdefault("VTENG_SIM_JOURNAL", str(journal))
    scale = time_scale(Path(os.environ["VTENG_SIM_CONFIG"]))

    try:
        import vtscn
    except ImportError:  # not installed: use the project's own build
        sys.path.insert(0, str(HERE.parent / "build"))
        import vtscn

    print(f"vtscn {vtscn.get_device_info('version')} from {vtscn.__file__}", flush=True)
    # COM3, six IDs, 100 mm stroke, default tuning; no homing at init, so that
    # the platform is homed and centred as one body below.
    if not vtscn.init(PORT, LEGS):
        raise SystemExit("init failed: see the report above")
    vtscn.check_scn()  # an alarm found at bring-up raises here

    # Home, then centre: every leg's command stored, all started together,
    # one wait for the last to finish. Centred is the neutral pose.
    for command in (vtscn.go_home, vtscn.go_center):
        if not (command(LEGS) and vtscn.submit_check(LEGS)):
            raise SystemExit(f"{command.__name__} failed: see the report above")

    poses = PoseLog(journal, scale)
    poses.add(Pose(0.0, 0.0, 0.0))
    # Heave: the platform up and back, each pose stored as one frame and
    # started on all legs at once.
    for heave in (HEAVE_STEP_MM, 0.0):
        vtscn.load_position(actuator_mm(Pose(0.0, 0.0, heave)), LEGS)
        poses.add(Pose(0.0, 0.0, heave))
        vtscn.submit_check(LEGS)

    # Pitch, roll and heave as sine waves, sent by a Stream: a native thread
    # of the module sends the latest frame at a fixed rate and never waits for
    # the interpreter, so the busy thread beside it (a GUI, a telemetry
    # parser) can't make the motion stutter. The script only puts targets.
    busy = threading.Event()
    threading.Thread(target=keep_busy, args=(busy,), daemon=True).start()
    period = 1.0 / options.rate
    samples = int(options.seconds * options.rate)
    start = time.monotonic()
    with vtscn.Stream(LEGS, rate_hz=options.rate) as stream:
        for n in range(samples):
            pose = stream_pose(n * period)
            stream.put(actuator_mm(pose))
            poses.add(pose)
            time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))
        stats = stream.stats()
    busy.set()
    print(f"Stream: {stats['frames_sent']} frames at {options.rate:g} Hz beside a busy thread, lateness median "
          f"{stats['lateness_median_ms']:.2f} ms, 99th percentile {stats['lateness_p99_ms']:.2f} ms, "
          f"{stats['refused_frames']} refused.", flush=True)

    # The stream's last frame reached, then one coordinated frame: a pose whose
    # legs have ways of different lengths, each leg's speed and acceleration
    # scaled by its share of the longest, so that all six arrive at the same
    # moment and the top moves evenly into the pose rather than tilting on
    # the way.
    vtscn.wait(LEGS)
    poses.mark("coordinated frame")
    tilt = Pose(PITCH_DEG, -ROLL_DEG, HEAVE_MM)
    poses.add(tilt)
    if not (vtscn.go_position(actuator_mm(tilt), LEGS, together=True) and vtscn.wait(LEGS)):
        raise SystemExit(f"the coordinated frame failed: {vtscn.last_error()}")
    time.sleep(0.5)

    try:
        vtscn.check_scn()
        print("No servo alarm.", flush=True)
    except RuntimeError as alarm:
        print(f"Servo alarm: {alarm}", flush=True)

    # At rest at the end: every leg home (0 mm) together, and a wait until all
    # arrived; the program never ends with the platform moving.
    poses.add(tilt)  # held until the park
    poses.mark("park")
    if not vtscn.park():
        raise SystemExit(f"park failed: {vtscn.last_error()}")
    print("Parked: every leg at", {a["position_mm"] for a in vtscn.status()["actuators"]}, "mm", flush=True)

    if os.environ["VTENG_SIM_JOURNAL"] == str(journal):
        title = (f"Six-leg platform: heave step, then pitch ({PITCH_HZ:g} Hz), roll ({ROLL_HZ:g} Hz) "
                 f"and heave ({HEAVE_HZ:g} Hz) streamed at {options.rate:g} Hz, a coordinated frame, park")
        png = journal_plot.plot(journal_plot.read_journal(journal), out / "platform_demo.png", title=title,
                                time_scale=scale, top=poses.draw)
        print(f"Plot of the pose and of commanded and simulated positions: {png}", flush=True)


if __name__ == "__main__":
    main()
