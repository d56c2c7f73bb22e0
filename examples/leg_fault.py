"""A leg faults on a six-leg platform: find it, and recover it without a restart.

    python3 examples/leg_fault.py [port] [--hardware]

On the simulated motion library the script brings its own fault: leg 5's
drive trips alarm 7 on its second move (a simulator configuration written to
a temporary file and named by VTENG_SIM_CONFIG before init). With --hardware
it writes none and shows whatever the platform does.
"""

import json
import os
import sys
import tempfile
import warnings
from typing import List, Optional

import vtscn

LEGS: List[int] = [0, 1, 2, 3, 4, 5]
FAULTY_LEG, ALARM = 5, 7
# Fast simulated moves; the drive of leg 5 trips on its second move, after homing.
SIMULATION = {"time_scale": 20, "ids": LEGS,
              "actuators": {str(FAULTY_LEG): {"alarm_on_move": {"move": 2, "alarm": ALARM}}}}


def why() -> str:
    """Why the last call of this thread failed, or "" after a success."""
    error = vtscn.last_error()
    return error["reason"] if error is not None else ""


def use_simulated_fault() -> None:
    folder = tempfile.mkdtemp(prefix="leg_fault-")
    path = os.path.join(folder, "sim.json")
    with open(path, "w") as out:
        json.dump(SIMULATION, out)
    os.environ["VTENG_SIM_CONFIG"] = path  # read by the simulator when init loads it


def leg_in_alarm() -> Optional[int]:
    try:
        vtscn.check_scn()
    except vtscn.ServoAlarm as e:
        print(f"leg {e.id} is in alarm {e.code}")
        return e.id
    return None


def main(port: int, hardware: bool) -> int:
    if not hardware:
        use_simulated_fault()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", vtscn.PlatformWarning)
        if not vtscn.init(port, LEGS):
            print("init failed:", why())
            return 1
    for warning in caught:
        print("not whole:", warning.message)
    vtscn.go_home(LEGS)
    vtscn.submit_check(LEGS, timeout=10.0)
    print("centring:", vtscn.go_position(50.0, LEGS))  # the faulty leg trips here
    print("why:", why())
    leg = leg_in_alarm()
    if leg is None:
        print("no leg in alarm")
        return 0
    for actuator in vtscn.status()["actuators"]:
        print(f"  leg {actuator['id']}: alarm {actuator['alarm']}, at {actuator['position_mm']} mm")
    print("a healthy leg refuses too:", vtscn.go_position(40.0, 0), "-", why())
    # The cause fixed (load, cable, power): reset the alarm and re-arm the group.
    if not vtscn.clear_alarm():
        print("still in alarm:", why())
        return 1
    print("cleared; leg", leg, "moves again?", vtscn.go_position(40.0, leg), "-", why())
    vtscn.go_home(leg)
    vtscn.submit_check(leg)
    print("leg", leg, "homed again at", vtscn.status(leg)["position_mm"], "mm")
    print("whole platform to 40 mm:", vtscn.go_position(40.0, LEGS))
    return 0


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--hardware"]
    sys.exit(main(int(args[0]) if args else 3, "--hardware" in sys.argv[1:]))
