"""Manages SCN5 and SCN6 devices.

Drives up to 16 linear servo actuators (IDs 0 to 15) sharing one serial port,
through the motion library ``vteng64`` found beside this module. Positions are
millimetres from home; speeds are in 0.01 mm/s (7800 is 78 mm/s) and
accelerations in 10 mm/s^2 (200 is 2000 mm/s^2). Every ID argument of a
motion method also takes a list of IDs: the command goes to each in order,
and the answer is True only when it took effect on all of them. While a call
waits or talks to the library it releases the interpreter lock; calls from
several threads run one at a time; Ctrl-C stops init and submit_check
(KeyboardInterrupt).

Error reports: a method that answers ``False`` has first printed a report on
the process's standard output (not ``sys.stdout``), for example::

    Error Error: Command Failed!
     #7103

"""

from typing import List, Literal, Sequence, Union, overload

# init's IDs: one ID (0 to 15) or a list of them.
_InitIds = Union[int, List[int]]
# One actuator ID (0 to 15, brought up by init) or a sequence of them (a
# list, tuple or range; not a str or bytes).
_Ids = Union[int, Sequence[int]]
# One target in millimetres for every ID, or one per ID (a sequence as long
# as the sequence of IDs).
_Mms = Union[float, Sequence[float]]

def init(
    port: int,
    ids: _InitIds = 0,
    stroke: int = 0,
    accel: int = 200,
    servo_set: int = 7,
    speed: int = 7800,
    home_speed: int = 2000,
    reserved: int = 0,
    home: int = 0,
    center: int = 0,
    verbose: int = 0,
) -> bool:
    """Initializes manager with varying arguments.

    Loads the motion library, opens COM<port> (1 to 9) and brings up the
    actuators ``ids`` (one ID or a list, default ID 0). Tuning values out of
    range fall back to their defaults (in brackets):

    - ``stroke``: mm, 50, 100, 150 or 200 (100);
    - ``accel``: 10 mm/s^2, 70 to 1000, so 700 to 10000 mm/s^2 (200: 2000 mm/s^2);
    - ``servo_set``: servo parameter set 6 to 10 (7);
    - ``speed``: 0.01 mm/s, 100 to 15000, so 1 to 150 mm/s (7800: 78 mm/s);
    - ``home_speed``: 0.01 mm/s, 100 to 5000, so 1 to 50 mm/s (2000: 20 mm/s).

    ``home``/``center`` nonzero home/centre each actuator, ``verbose``
    nonzero prints parameter listings.

    Every argument may be given by name: ``init(3, ids=[0, 1], home=1)``.
    Returns True when everything came up (and at once, doing nothing, on every
    later call); False after report 1001 otherwise. Call check_scn afterwards
    to learn of an alarm found at bring-up.

    Raises:
        ValueError: "Wrong Parameters!" (arguments that don't parse),
            "Wrong ID must be 0 to 15 or a list of IDs",
            "Wrong ids[i] Value v is out of range (0-15)".
        TypeError: "Wrong ids list must only contain integers",
            "Wrong ids must be an integer (0-15) or a list of integers".
        KeyboardInterrupt: Ctrl-C during bring-up; the port is closed and a
            later init starts afresh.
    """

def terminate() -> Literal[True]:
    """Closes VT. Answers True and changes nothing; the port is closed at exit."""

@overload
def get_device_info(key: Literal["version", "name"], index: int = 0) -> str: ...
@overload
def get_device_info(key: Literal["ticks", "type"], index: int = 0) -> int: ...
@overload
def get_device_info(key: str, index: int = 0) -> Union[str, int]:
    """Retrieve device information.

    ``"version"`` ("0.2.0.4 (Full)"), ``"name"`` ("vtscn"), ``"ticks"``
    (system milliseconds, signed 32-bit) or ``"type"`` (16), any case.

    Raises:
        ValueError: "Unknown parameter for get_device_info",
            "Invalid parameter for get_device_info".
    """

def go_home(id: _Ids = 0) -> bool:
    """Move device to home position.

    Stores a homing command; submit or submit_check starts it. Answers True;
    False with report 8102 when the group is not ready or the command was
    refused (8002 before init).

    Raises:
        TypeError: wrong arguments, or a list item that is not an int (after report 8202).
        ValueError: "Wrong ID must be 0 to 15", "Wrong ID 4 was not initialised by init",
            "Wrong ids[1] Value 16 is out of range (0-15)", an empty list (after report 8202).
    """

def go_center(id: _Ids = 0) -> bool:
    """Move device to center.

    Stores a move to mid-stroke; submit or submit_check starts it. Answers
    True (False with report 8003 before init).

    Raises:
        RuntimeError: "Failed to center device." when the move can't be made
            (group not ready, no limits, refused).
        TypeError: wrong arguments (after report 8203).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8203).
    """

def load_position(mm: _Mms, id: _Ids = 0) -> bool:
    """load position in memory by given millimeters.

    Places a move to ``mm`` millimetres from home (5.0 < mm < 0.95 x stroke)
    in the actuator; start it with submit or submit_check. Answers True;
    False with report 8103 when the move is out of range, the group not
    ready, or the move refused (8003 before init). A sequence of targets
    with a sequence of IDs of the same length stores one move per ID.

    Raises:
        TypeError: wrong arguments, "Wrong mm[1] Value 'a' must be a real
            number" (after report 8203).
        ValueError: a wrong, uninitialised or empty ID argument; "Wrong mm list
            has 3 values for 2 ids", "Wrong mm list must not be empty" (after
            report 8203).
    """

def clear_position(id: _Ids = 0) -> bool:
    """clear position in memory.

    Discards the stored move. Answers True; False with report 10103 when the
    port is not open or the clear was refused (10003 before init).

    Raises:
        TypeError: wrong arguments (after report 10203).
        ValueError: a wrong, uninitialised or empty ID argument (after report 10203).
    """

def go_position(mm: _Mms, id: _Ids = 0) -> bool:
    """Jog device by given millimeters.

    Moves now to ``mm`` millimetres from home (5.0 < mm < 0.95 x stroke).
    Answers True; False with report 7103 when out of range, not ready or
    refused (7003 before init).

    A frame: ``go_position([62.0, 58.5, 55.0], [0, 1, 2])`` gives each ID
    its own target, all in one call; every leg is tried, and the answer is
    True only when every one accepted its target.

    Raises:
        TypeError: wrong arguments, "Wrong mm[1] Value 'a' must be a real
            number" (after report 7203).
        ValueError: a wrong, uninitialised or empty ID argument; "Wrong mm list
            has 3 values for 2 ids", "Wrong mm list must not be empty" (after
            report 7203).
    """

def check_scn(id: int = 0) -> bool:
    """Check for servo alarm.

    Answers True when no alarm is stored (the ID is ignored; nothing is sent);
    False with report 8004 before init. Call it after init to learn of an
    alarm found at bring-up.

    Raises:
        RuntimeError: "Servo alarm detected."
        TypeError: wrong arguments (after report 8204).
    """

def submit_check(id: _Ids = 0) -> bool:
    """Submit job and check servo alarm.

    Starts the stored move (for a list: every one, back to back) and waits
    until each has finished (1 ms polls, about 5 s at most for the whole
    wait, then the alarm check for each still moving). Answers True when all
    finished; False with report 8105 when not ready, a start was refused or
    the wait ran out (8005 before init).

    Raises:
        KeyboardInterrupt: Ctrl-C during the wait; the moves go on and count.
        TypeError: wrong arguments (after report 8205).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8205).
    """

def submit(id: _Ids = 0) -> bool:
    """Submit job.

    Starts the stored move. Answers True; False with report 8106 when not
    ready or the start was refused (8006 before init).

    Raises:
        TypeError: wrong arguments (after report 8206).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8206).
    """

def set_speed(speed: int, id: _Ids = 0) -> bool:
    """Set the speed (parameter 1028).

    Writes the speed to the actuator, in 0.01 mm/s: 100 to 15000, so 1 to
    150 mm/s (the factory value 7800 is 78 mm/s). Then lists its parameters
    when init had verbose set. Answers True; False with report
    8108 when the value is out of range or the group is not ready (8008
    before init).

    Raises:
        TypeError: wrong arguments (after report 8208).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8208).
    """

def set_accel(accel: int, id: _Ids = 0) -> bool:
    """Set the acceleration (parameter 1029).

    Writes the acceleration, in 10 mm/s^2: 1 to 1000, so 10 to 10000 mm/s^2
    (the factory value 200 is 2000 mm/s^2), and sends the velocity command.
    Answers True; False with report 8110 when out of range or not ready (8010
    before init).

    Raises:
        TypeError: wrong arguments (after report 8210).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8210).
    """

def set_home_speed(home_speed: int, id: _Ids = 0) -> bool:
    """Set the home speed (parameter 10).

    Writes the home speed, in 0.01 mm/s: 100 to 15000, so 1 to 150 mm/s
    (the factory value 2000 is 20 mm/s), which every velocity command then
    carries. Answers True; False with report 8109 when out of range or not
    ready (8009 before init).

    Raises:
        TypeError: wrong arguments (after report 8209).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8209).
    """

def set_speed_accel(speed: int, accel: int, id: _Ids = 0) -> bool:
    """Set the speed and the acceleration.

    Writes both (1028 and 1029): ``speed`` in 0.01 mm/s, 100 to 15000 (1 to
    150 mm/s); ``accel`` in 10 mm/s^2, 1 to 1000 (10 to 10000 mm/s^2). Then
    sends the velocity command. Answers True; False with report 8111 when out
    of range or not ready (8011 before init).

    Raises:
        TypeError: wrong arguments (after report 8211).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8211).
    """

def set_default_speed(id: _Ids = 0) -> bool:
    """Set the factory speeds (7800, home 2000).

    Writes speed 7800 (78 mm/s) and sends the velocity command with home
    speed 2000 (20 mm/s). Answers True; False with report 8107 when not ready
    (8007 before init).

    Raises:
        TypeError: wrong arguments (after report 8207).
        ValueError: a wrong, uninitialised or empty ID argument (after report 8207).
    """
