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
``sys.stdout`` (the C runtime's standard output when ``sys.stdout`` is None
or can't be written; the servo alarm's one-line notice goes to ``sys.stderr``
on Linux), for example::

    Error Error: Command Failed!
     #7103

"""

from typing import List, Literal, Optional, Sequence, SupportsIndex, TypedDict, Union, overload

# The text of the project's VERSION file, e.g. "0.2.0.4".
__version__: str

# init's IDs: one ID (0 to 15) or a sequence of them (a list, tuple or
# range); any integer type with __index__ (a numpy integer) counts as one.
_InitIds = Union[SupportsIndex, Sequence[SupportsIndex]]
# One actuator ID (0 to 15, brought up by init) or a sequence of them (a
# list, tuple or range; not a str or bytes).
_Ids = Union[int, Sequence[int]]
# One target in millimetres for every ID, or one per ID (a sequence as long
# as the sequence of IDs).
_Mms = Union[float, Sequence[float]]

class ServoAlarm(RuntimeError):
    """Raised by check_scn when an alarm is stored: "Servo alarm detected."."""

    id: Optional[int]
    """The actuator the alarm was found on (None when not known)."""
    code: int
    """The alarm code the actuator reported."""

class PlatformWarning(UserWarning):
    """Issued by init, one per actuator that did not come up whole: it did not
    answer, answered with device code 0, reports a stroke more than 2 % off
    init's, or refused a parameter write. The message names the ID. Also
    issued by a later init asking for another port or other IDs than the
    platform that is up."""

class ActuatorStatus(TypedDict):
    id: int
    requested: bool
    detected: bool
    device_code: int
    stroke_mm: Optional[float]
    position_mm: Optional[float]
    pending_mm: Optional[float]
    alarm: int
    ready: bool
    homed: bool
    moving: bool

class PlatformStatus(TypedDict):
    port: Optional[str]
    port_open: bool
    initialized: bool
    ready: bool
    alarm: int
    alarm_id: Optional[int]
    failed_step: Optional[Literal["arguments", "library", "port", "interrupted"]]
    actuators: List[ActuatorStatus]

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
    actuators ``ids`` (one ID or a sequence, default ID 0; an ID named twice
    is brought up once, with a PlatformWarning). Tuning values out of range
    fall back to their defaults (in brackets), each with a PlatformWarning
    naming the value and the default used:

    - ``stroke``: mm, 50, 100, 150 or 200 (100);
    - ``accel``: 10 mm/s^2, 70 to 1000, so 700 to 10000 mm/s^2 (200: 2000 mm/s^2);
    - ``servo_set``: servo parameter set 6 to 10 (7);
    - ``speed``: 0.01 mm/s, 100 to 15000, so 1 to 150 mm/s (7800: 78 mm/s);
    - ``home_speed``: 0.01 mm/s, 100 to 5000, so 1 to 50 mm/s (2000: 20 mm/s).

    ``home``/``center`` nonzero home/centre each actuator, ``verbose``
    nonzero prints parameter listings.

    Every argument may be given by name: ``init(3, ids=[0, 1], home=1)``.
    Returns True when everything came up (and at once, doing nothing, on every
    later call); False after report 1001 otherwise (last_error() says why). Call check_scn afterwards
    to learn of an alarm found at bring-up. A later call asking for another
    port or other IDs issues a PlatformWarning naming both platforms: call
    close() first to bring up another.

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
    """Closes VT. Answers True and changes nothing; the port is closed at exit
    or by close()."""

def close() -> Literal[True]:
    """Close the open streams and the port and release the actuators; init may
    then bring up a platform again.

    Each open Stream sends the last targets put and is closed (its put then
    raises "Stream is closed"); then the port is closed and the actuators are
    released. Afterwards every device method gives its not-initialised report
    and status() shows the port closed, until init brings up a platform
    (another port, other IDs) again. Answers True, also when nothing was
    open. Waits for another thread's call to end first; Ctrl-C while it waits
    raises KeyboardInterrupt with the streams closed and the port still open.
    """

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

def go_position(mm: _Mms, id: _Ids = 0, *, together: bool = False) -> bool:
    """Jog device by given millimeters.

    Moves now to ``mm`` millimetres from home (5.0 < mm < 0.95 x stroke).
    Answers True; False with report 7103 when out of range, not ready or
    refused (7003 before init).

    A frame: ``go_position([62.0, 58.5, 55.0], [0, 1, 2])`` gives each ID
    its own target, all in one call. The frame is checked whole first: a
    target out of range, a leg not ready or not homed refuses it with nothing
    sent; then the legs are sent in order, and the first the library refuses
    ends the frame.

    ``together=True``: each leg's speed and acceleration (parameters 1028
    and 1029) are scaled by its share of the longest leg's way, so that legs
    starting from rest arrive at the same moment and the platform's shape is
    interpolated on the way; the longest leg runs at the configured speed.
    The next move of a leg that is not coordinated writes the configured
    speeds back first.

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

    It never waits behind another thread's call.

    Raises:
        ServoAlarm: "Servo alarm detected.", a RuntimeError carrying ``.id``
            (the actuator it was found on) and ``.code`` (its alarm code).
        TypeError: wrong arguments (after report 8204).
    """

def submit_check(id: _Ids = 0, *, timeout: Optional[float] = None) -> bool:
    """Submit job and check servo alarm.

    Starts the stored move (for a list: every one, back to back) and waits
    until each has finished (1 ms polls, 5000 of them, about 5 s, at most
    for the whole wait; or ``timeout`` seconds of the clock, overrun by one
    round of polls at most however slow the bus; then the alarm check for
    each still moving). Answers True when all finished; False with report
    8105 when not ready, a start was refused or the wait ran out (8005 before
    init).

    Raises:
        KeyboardInterrupt: Ctrl-C during the wait; the moves go on and count.
        TypeError: wrong arguments (after report 8205).
        ValueError: a wrong, uninitialised or empty ID argument, or a
            ``timeout`` that is not a positive finite number (after report 8205).
    """

def wait(ids: Optional[_Ids] = None, *, timeout: Optional[float] = None) -> bool:
    """Wait until the actuators' last moves have finished.

    Waits for every leg ``ids`` names (default: every leg init brought up)
    whose last move, made at once or started from a stored command, has not
    been seen finished (status()'s ``moving``), polling as submit_check does
    (5000 rounds 1 ms apart, or ``timeout`` seconds of the clock). A leg that
    reports trouble gets the alarm check at once. Answers True when all
    finished; False with report 8113 on an alarm, when the wait ran out or a
    park took the legs over (8013 before init).

    Raises:
        KeyboardInterrupt: Ctrl-C during the wait; the moves go on.
        TypeError: wrong arguments (after report 8213).
        ValueError: a wrong, uninitialised or empty ID argument, or a
            ``timeout`` that is not a positive finite number (after report 8213).
    """

def park(ids: Optional[_Ids] = None, mm: Optional[_Mms] = None, *, timeout: Optional[float] = None) -> bool:
    """Close the streams over the actuators, move them together to mm (home, 0 mm, by default) and wait until they arrive.

    Takes the legs over: a call of another thread waiting on a move stops
    waiting (it answers False), every open stream that sends to one of the
    legs sends its last put and closes. Then one coordinated frame (as
    ``go_position(..., together=True)``) to ``mm`` (one target or one per
    leg, each a target go_position accepts) or, without it, to the home
    position, fully retracted, by a plain move (no homing search), and a wait
    as ``wait``. Answers True when every leg arrived; False with report 8114
    when a leg can't be moved (alarm, position unknown, target out of range),
    the library refused or the wait ran out (8014 before init).

    Raises:
        KeyboardInterrupt: Ctrl-C during the wait; the moves go on.
        TypeError: wrong arguments (after report 8214).
        ValueError: a wrong, uninitialised or empty ID argument, a wrong mm
            list, or a bad ``timeout`` (after report 8214).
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

@overload
def status() -> PlatformStatus: ...
@overload
def status(id: None) -> PlatformStatus: ...
@overload
def status(id: int) -> ActuatorStatus:
    """The platform, or one actuator, as the module last knew it; sends nothing.

    Never waits behind another thread's call. ``status()`` answers the port,
    whether it is open, ``initialized``, ``ready`` (commands would be
    accepted), the stored ``alarm`` and the ``alarm_id`` it was found on,
    ``failed_step`` (why the last init failed, or None) and ``actuators``: one
    entry per requested ID, ascending. ``status(id)`` answers that entry:
    ``detected`` (answered at bring-up with a device code), ``device_code``,
    ``stroke_mm`` (from the length it reported), ``position_mm`` (where it was
    last made to go; None when not detected, or after an alarm until homed
    again), ``pending_mm`` (a stored move not started yet), ``alarm`` (the code
    last found on it), ``ready`` (a move would be accepted), ``homed`` (False
    after an alarm until a homing command starts; ``ready`` is False until
    then) and ``moving`` (its last started move not yet seen finished; wait()
    waits for it). Before any init: ``initialized`` False and no actuators.

    Raises:
        ValueError: "Wrong ID must be 0 to 15", "Wrong ID 4 was not initialised by init".
        TypeError: an ID that is not an int or None.
    """

def clear_alarm() -> bool:
    """Reset the actuators' alarms and re-arm the group.

    For after the cause was fixed: asks every requested actuator for its
    alarm, resets those in alarm and asks again. Answers True, with the stored
    alarm cleared, when every detected actuator then answers 0; False with
    report 8112 otherwise (status() names the leg still in alarm; 8012 before
    init). An actuator that was in alarm refuses millimetre moves and centring
    until go_home and a start have homed it again.
    """

class LastError(TypedDict):
    method: str
    code: int
    id: Optional[int]
    reason: str

def last_error() -> Optional[LastError]:
    """Why this thread's last call answered False or printed a report.

    A dict: ``method`` (the method's name), ``code`` (the report's code; 0
    for go_center's RuntimeError and check_scn's ServoAlarm, which print
    none), ``id`` (the leg it concerns, or None) and ``reason``, a sentence
    naming the value and its limit, or the leg and its alarm, e.g.
    "target 250 mm for ID 0 is outside its travel, above 5 mm and below
    95 mm". None after a call that succeeded. Each thread has its own;
    status(), get_device_info() and last_error() leave it as it was.
    """

class StreamStats(TypedDict):
    frames_sent: int
    idle_ticks: int
    late_ticks: int
    lateness_median_ms: float
    lateness_p99_ms: float
    lateness_max_ms: float
    refused_frames: int
    stalled: bool
    parked: bool

class StreamStalled(RuntimeError):
    """Raised once, by the next ``put`` or ``close``, by a stream that parked
    its legs because no ``put`` came for ``park_after_s`` seconds. The
    message says how long it waited and whether the legs reached home, e.g.
    "Stream stalled: no put for 0.5 s; its legs were parked at home (0 mm)"
    or "...; parking its legs at home failed: ID 3 holds alarm 7, ..."."""

class Stream:
    """Sends the latest targets of ``ids`` as one frame at a fixed rate.

    A native thread of the module, started by the constructor, wakes on an
    absolute schedule (``rate_hz`` times a second, 1 to 1000) and sends the
    targets the last ``put`` gave, one hold of the module's lock for the
    whole frame; it never takes the interpreter lock. A tick with nothing new
    sends nothing. ``ids`` as for every method: brought up by init, no
    repeats, and none that another open stream sends to (ValueError).

    A frame the library refuses runs the alarm check and stops the stream;
    the next ``put`` or ``close`` raises ServoAlarm (an alarm stored) or
    RuntimeError naming the refused leg. The exit hook closes a stream that is
    still open before it closes the port.

    With ``park_after_s`` (a positive number of seconds; None, the default,
    never), a stream that gets no ``put`` for that long (counted from its
    start or the last accepted put) parks its legs from its own thread, as
    ``park(ids)`` does (one coordinated move home, 0 mm, and a bounded wait),
    and stops: a producer that hangs or dies does not leave the platform
    where the last frame put it. The next ``put`` or ``close`` waits for that
    park and raises StreamStalled once; later puts raise
    RuntimeError("Stream is closed"). ``stats()`` says ``stalled`` and
    ``parked``.
    """

    def __init__(self, ids: Sequence[int], rate_hz: float = 100, *, park_after_s: Optional[float] = None) -> None: ...
    @property
    def ids(self) -> tuple[int, ...]: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def closed(self) -> bool: ...
    def put(self, mm: Sequence[float], /) -> None:
        """Targets in millimetres, one per ID in the order of ``ids``; the
        next tick sends them. Raises ValueError/TypeError for a bad sequence
        (nothing is sent), the fault that stopped the stream, StreamStalled
        (once) when it parked its legs for want of puts, or
        RuntimeError("Stream is closed")."""
    def close(self) -> None:
        """Stops the thread (within one period, or once a stall's park ended); raises the fault or StreamStalled that stopped the stream, if one did."""
    def stats(self) -> StreamStats:
        """Frames sent, idle ticks, late ticks (more than a period), refused frames, the lateness in ms, and whether the stream stalled and parked its legs home."""
    def __enter__(self) -> "Stream": ...
    def __exit__(self, *exc: object) -> Literal[False]: ...
