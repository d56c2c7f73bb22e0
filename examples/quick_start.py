"""Quick start: a six-leg platform from init to a stream of frames.

    python3 examples/quick_start.py [port]

Runs on the simulated motion library (python -m vtscn_sim install, or the
build folder on PYTHONPATH) or on hardware with the vendor's library.
"""

import math
import sys
import time

import vtscn

LEGS = range(6)  # actuator IDs 0 to 5; any sequence of IDs works


def why() -> str:
    """Why the last call of this thread failed, or "" after a success."""
    error = vtscn.last_error()
    return error["reason"] if error is not None else ""


def main(port: int) -> int:
    if not vtscn.init(port, LEGS):
        print("init failed:", why())
        return 1
    vtscn.check_scn()  # raises vtscn.ServoAlarm naming the leg when bring-up found an alarm

    # Home, then centre, all legs together: each stored, then one start and one wait.
    vtscn.go_home(LEGS)
    vtscn.submit_check(LEGS)
    vtscn.go_center(LEGS)
    vtscn.submit_check(LEGS)

    # One frame: each leg its own length in mm from home, sent in one call, the
    # legs' speeds scaled so that they arrive together; then wait for them.
    if not vtscn.go_position([52.0, 48.0, 52.0, 48.0, 52.0, 48.0], LEGS, together=True):
        print("frame refused:", why())
    vtscn.wait(LEGS)

    # A stream: a native thread sends the latest put at 100 Hz on an absolute schedule.
    # Pace the puts the same way, to absolute deadlines, so that lateness never adds up.
    period = 0.01
    with vtscn.Stream(LEGS, rate_hz=100) as stream:
        start = time.monotonic()
        for k in range(200):  # 2 s of a 0.5 Hz, 5 mm heave
            heave = 50.0 + 5.0 * math.sin(2 * math.pi * 0.5 * k * period)
            stream.put([heave] * 6)
            time.sleep(max(0.0, start + (k + 1) * period - time.monotonic()))
        stats = stream.stats()
    print(f"{stats['frames_sent']} frames sent, {stats['idle_ticks']} idle ticks, "
          f"lateness p99 {stats['lateness_p99_ms']} ms")
    vtscn.check_scn()
    print("platform at", [a["position_mm"] for a in vtscn.status()["actuators"]], "mm")
    # At rest at the end: every leg home together, and a wait until they are.
    if not vtscn.park():
        print("park failed:", why())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3))
