"""A six-actuator motion platform on the simulated motion library.

Brings the six actuators up, homes and centres them together, then commands a
heave step (one load_position per leg, one submit_check for all), then pitch
and roll as sine waves sampled at a fixed rate with go_position, checks the
servo alarm, and plots what the actuators did from the simulator's journal.
The simulator runs in real time (time_scale 1), so the plot's time axis is in
the seconds the script took, as on hardware.

    python3 examples/platform_demo.py [--out DIR] [--seconds S]

On hardware, drop the VTENG_SIM_* variables and put the vendor's motion
library beside the module instead of the simulated one.
"""

import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import journal_plot  # noqa: E402

PORT = 3
IDS = [0, 1, 2, 3, 4, 5]
# Actuator mounting points around the platform, in degrees: pitch tilts the
# front (0 degrees) against the back, roll the left against the right.
ANGLES = [30, 90, 150, 210, 270, 330]
# The sine waves: amplitude in mm, frequency in Hz.
PITCH_MM, PITCH_HZ = 12.0, 0.5
ROLL_MM, ROLL_HZ = 8.0, 0.25


def leg_mm(heave: float, pitch: float, roll: float, angle: float) -> float:
    """Small-angle leg length around mid-stroke (50 mm) for one mounting point."""
    a = math.radians(angle)
    return 50.0 + heave + pitch * math.cos(a) + roll * math.sin(a)


def time_scale(config: Path) -> float:
    """The simulator's time_scale in the configuration it reads (1 without one)."""
    try:
        return float(json.loads(config.read_text()).get("time_scale", 1))
    except (OSError, ValueError, TypeError, AttributeError):
        return 1.0  # a file the simulator can't use either: init says so


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=str(HERE / "out"), help="folder for the journal and the plot")
    parser.add_argument("--seconds", type=float, default=4.0, help="length of the pitch/roll sequence")
    parser.add_argument("--rate", type=float, default=25.0, help="sample rate of the sequence, Hz")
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

    try:
        import vtscn
    except ImportError:  # not installed: use the project's own build
        sys.path.insert(0, str(HERE.parent / "build"))
        import vtscn

    print(f"vtscn {vtscn.get_device_info('version')} from {vtscn.__file__}", flush=True)
    # COM3, six IDs, 100 mm stroke, default tuning; no homing at init, so that
    # the platform is homed and centred as one body below.
    if not vtscn.init(PORT, IDS):
        raise SystemExit("init failed: see the report above")
    vtscn.check_scn()  # an alarm found at bring-up raises here

    # Home, then centre: every leg's command stored, all started together,
    # one wait for the last to finish.
    for command in (vtscn.go_home, vtscn.go_center):
        if not (command(IDS) and vtscn.submit_check(IDS)):
            raise SystemExit(f"{command.__name__} failed: see the report above")

    # Heave: all six up 15 mm together and back.
    for heave in (15.0, 0.0):
        for axis, angle in zip(IDS, ANGLES):
            vtscn.load_position(leg_mm(heave, 0.0, 0.0, angle), axis)
        vtscn.submit_check(IDS)

    # Pitch and roll as sine waves, streamed at a fixed rate.
    period = 1.0 / options.rate
    samples = int(options.seconds * options.rate)
    start = time.monotonic()
    refused = 0
    for n in range(samples):
        t = n * period
        pitch = PITCH_MM * math.sin(2 * math.pi * PITCH_HZ * t)
        roll = ROLL_MM * math.sin(2 * math.pi * ROLL_HZ * t)
        for axis, angle in zip(IDS, ANGLES):
            if not vtscn.go_position(leg_mm(0.0, pitch, roll, angle), axis):
                refused += 1
        time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))

    try:
        vtscn.check_scn()
        print(f"No servo alarm. {samples} samples sent to {len(IDS)} actuators, {refused} refused.", flush=True)
    except RuntimeError as alarm:
        print(f"Servo alarm: {alarm}", flush=True)

    if os.environ["VTENG_SIM_JOURNAL"] == str(journal):
        png = journal_plot.plot(journal_plot.read_journal(journal), out / "platform_demo.png",
                                title=f"Six-actuator platform: heave, then pitch ({PITCH_HZ:g} Hz) and roll ({ROLL_HZ:g} Hz)",
                                time_scale=time_scale(Path(os.environ["VTENG_SIM_CONFIG"])))
        print(f"Plot of commanded and simulated positions: {png}", flush=True)


if __name__ == "__main__":
    main()
