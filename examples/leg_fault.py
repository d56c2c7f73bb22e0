"""Finds the leg in alarm on a six-leg platform and recovers it without a restart.

    python3 examples/leg_fault.py [port]
"""

import sys
import warnings
from typing import List, Optional

import vtscn

LEGS: List[int] = [0, 1, 2, 3, 4, 5]


def leg_in_alarm() -> Optional[int]:
    try:
        vtscn.check_scn()
    except vtscn.ServoAlarm as e:
        print(f"leg {e.id} in alarm {e.code}")
        return e.id
    return None


def main(port: int) -> int:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", vtscn.PlatformWarning)
        if not vtscn.init(port, LEGS):
            print("init failed at step", vtscn.status()["failed_step"])
            return 1
    for warning in caught:
        print("not whole:", warning.message)
    vtscn.go_home(LEGS)
    vtscn.submit_check(LEGS, timeout=10.0)
    leg = leg_in_alarm()
    for actuator in vtscn.status()["actuators"]:
        print(actuator["id"], actuator["alarm"], actuator["position_mm"])
    if leg is not None and vtscn.clear_alarm():
        vtscn.go_home(leg)
        vtscn.submit_check(leg)
        print("leg", leg, "homed again at", vtscn.status(leg)["position_mm"], "mm")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3))
