#!/usr/bin/env python3
"""vtscn doctor: says, step by step, why actuators do not answer.

    python3 tools/vtscn_doctor.py --port 3 --ids 0-5 [--stroke 100]

Checks which module file and which motion library are used, whether the
library loads and carries its version record, whether it has all 21
functions, whether the port opens, and for each requested ID whether it
answers, its device code, stroke length and alarm state, and whether the
stroke lengths fit the --stroke the script passes to init. It only reads: no
parameter is written, no alarm reset, nothing moved. Each failed step says its
likely cause and what to try. Exit status 0 when every step passed, 1 if not.
The module's init warns of the same legs itself (vtscn.PlatformWarning, one per leg).
"""

import argparse
import ctypes
import os
import struct
import sys
import tempfile
import time
from pathlib import Path

FUNCTIONS = [
    "init_tmbs_config", "get_tmbs_state", "get_sio_error", "close_tmbs", "load_param", "read_param",
    "write_param", "save_param", "read_svmem", "select_svparm", "write_velocity", "check_alrm", "reset_alarm",
    "clear_preload_command", "hmove_org", "hmove_abs", "hmove_jog", "move_jog", "start_preload_command",
    "check_status", "check_pfin",
]
LIBRARY = "vteng64.dll" if os.name == "nt" else "vteng64.so"
DEVICE_CODE_ADDRESS = 0x6801
UNITS_PER_MM = 266  # the factory scale: a 100 mm actuator reports 26600 units
STROKES = (50, 100, 150, 200)  # what init accepts; anything else counts as 100


class ParamRecord(ctypes.Structure):
    _fields_ = [("number", ctypes.c_int32 * 32), ("value", ctypes.c_int32 * 32)]


class Doctor:
    def __init__(self):
        self.failed = 0

    def ok(self, text):
        print(f"[ ok ] {text}", flush=True)

    def fail(self, text, cause, remedy):
        self.failed += 1
        print(f"[FAIL] {text}\n       likely cause: {cause}\n       try: {remedy}", flush=True)

    def note(self, text):
        print(f"       {text}", flush=True)


def parse_ids(text):
    ids = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        low, _, high = part.partition("-")
        first, last = int(low), int(high or low)
        if not 0 <= first <= last <= 15:
            raise argparse.ArgumentTypeError(f"IDs are 0 to 15, not {part!r}")
        ids.update(range(first, last + 1))
    if not ids:
        raise argparse.ArgumentTypeError("no ID given")
    return sorted(ids)


def elf_version_note(path):
    """The eight version words of the library's ELF note, or None."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return None
    endian = "<" if data[5] == 1 else ">"
    phoff, = struct.unpack_from(endian + "Q", data, 0x20)
    phentsize, phnum = struct.unpack_from(endian + "HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz, _, p_align = struct.unpack_from(endian + "IIQQQQQQ", data,
                                                                             phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        align = 8 if p_align == 8 else 4
        # Offsets within the segment as the linker lays notes out: the
        # description at the name's end rounded up, the next note at the
        # description's end rounded up.
        def up(offset):
            return (offset + align - 1) // align * align

        at, end = 0, p_filesz
        while at + 12 <= end:
            namesz, descsz, kind = struct.unpack_from(endian + "III", data, p_offset + at)
            name_at = at + 12
            desc_at = up(name_at + namesz)
            if desc_at + descsz > end:
                break
            if data[p_offset + name_at:p_offset + name_at + namesz] == b"VTENG\0" and kind == 1 and descsz == 16:
                return struct.unpack_from(endian + "8H", data, p_offset + desc_at)
            at = up(desc_at + descsz)
    return None


def windows_version(path):
    version = ctypes.windll.version  # type: ignore[attr-defined]
    size = version.GetFileVersionInfoSizeW(str(path), None)
    if not size:
        return None
    block = ctypes.create_string_buffer(size)
    if not version.GetFileVersionInfoW(str(path), 0, size, block):
        return None
    fixed, length = ctypes.c_void_p(), ctypes.c_uint()
    if not version.VerQueryValueW(block, "\\", ctypes.byref(fixed), ctypes.byref(length)):
        return None
    ms_file, ls_file, ms_prod, ls_prod = struct.unpack_from("4I", ctypes.string_at(fixed.value, 24), 8)
    return tuple(x for pair in [(w >> 16, w & 0xFFFF) for w in (ms_file, ls_file, ms_prod, ls_prod)] for x in pair)


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True, help="COM port number, 1 to 9")
    parser.add_argument("--ids", type=parse_ids, default=[0], help="IDs to ask for, e.g. 0-5 or 0,2,7 (default 0)")
    parser.add_argument("--stroke", type=int, choices=STROKES, default=100,
                        help="the stroke in mm the script passes to init (default 100)")
    parser.add_argument("--module-dir", help="folder of the module to check (default: the one Python imports)")
    parser.add_argument("--wait", type=float, default=5.0, help="seconds to wait for the port (default 5)")
    return parser.parse_args(argv)


def check_module(doctor, module_dir):
    """The module file Python imports; None when it can't be imported."""
    if module_dir:
        sys.path.insert(0, module_dir)
    try:
        import vtscn
    except ImportError as error:
        doctor.fail(f"the module vtscn can't be imported ({error})",
                    "it is not built or installed, or not on the import path",
                    "run scripts/test.sh and set PYTHONPATH to the build folder, or pip install the project")
        return None
    module_file = Path(vtscn.__file__).resolve()
    doctor.ok(f"module {module_file} (version {vtscn.get_device_info('version')})")
    return module_file


def check_library(doctor, library):
    """The motion library beside the module, loaded; None when it isn't there or doesn't load."""
    if not library.exists():
        doctor.fail(f"no motion library at {library}",
                    "the module only looks for it in its own folder",
                    f"put the vendor's {LIBRARY} there (or install the simulated one: VTSCN_WITH_SIMULATOR=1 "
                    "pip install ., or cmake -DVTSCN_INSTALL_SIMULATOR=ON)")
        return None
    doctor.ok(f"motion library {library}")
    try:
        lib = ctypes.CDLL(str(library))
    except OSError as error:
        doctor.fail(f"the motion library does not load: {error}",
                    "a library for another system or architecture, or one of its own dependencies is missing",
                    "use the 64-bit library built for this system; check its dependencies (ldd on Linux)")
        return None
    doctor.ok("the motion library loads")
    return lib


def check_version(doctor, library):
    version = windows_version(library) if os.name == "nt" else elf_version_note(library)
    if version is None:
        doctor.fail("the motion library has no version record",
                    "a different or damaged file: the module refuses a library without one, and init reports 1001",
                    "use the library as its vendor ships it")
    else:
        doctor.ok("version record: file {}.{}.{}.{}, product {}.{}.{}.{}".format(*version))


def check_functions(doctor, lib):
    """The library's functions by name, those it has; None without the two that open the port."""
    missing = [name for name in FUNCTIONS if not hasattr(lib, name)]
    if missing:
        doctor.fail(f"{len(missing)} of the 21 functions are missing: {', '.join(missing)}",
                    "an older or different library; the module skips these calls and counts them as failed",
                    "use the library version the module was made for")
    else:
        doctor.ok("all 21 functions are present")
    fn = {name: getattr(lib, name) for name in FUNCTIONS if name not in missing}
    for f in fn.values():
        f.restype = ctypes.c_int
    return fn if {"init_tmbs_config", "get_tmbs_state"} <= fn.keys() else None


def call_seeing_stderr(function, *args):
    """Calls into the library with what it writes on stderr captured (and
    passed on), so that the doctor can tell what the library said."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as capture:
        saved = os.dup(2)
        try:
            os.dup2(capture.fileno(), 2)
            result = function(*args)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        said = capture.read().decode(errors="replace")
    sys.stderr.write(said)
    sys.stderr.flush()
    return result, said


def wait_for_port(fn, port, ids, wait):
    """(state, opened at once, what the library said on stderr)."""
    slots = (ctypes.c_int32 * 16)(*[0 if i in ids else -1 for i in range(16)])
    deadline, said = time.monotonic() + wait, ""
    while time.monotonic() < deadline:
        # The first call loads the library's configuration: a simulated one says there what it can't use.
        result, text = call_seeing_stderr(fn["init_tmbs_config"], port, 20, 3, 1, 0, slots)
        said += text
        if result == 1:
            return fn["get_tmbs_state"](), True, said
        time.sleep(0.005)
        if fn["get_tmbs_state"]() in (2, 4):
            break
    return fn["get_tmbs_state"](), False, said


def check_port(doctor, fn, options):
    if not 1 <= options.port <= 9:
        doctor.fail(f"port {options.port} is not 1 to 9", "the module accepts COM1 to COM9 only",
                    "pass the port number the actuators are connected to")
        return False
    name = f"COM{options.port}"
    state, opened, said = wait_for_port(fn, name.encode(), options.ids, options.wait)
    config = os.environ.get("VTENG_SIM_CONFIG", "")
    if "(simulated)" in said and "config" in said:
        doctor.fail(f"the simulated motion library can't use its configuration VTENG_SIM_CONFIG={config}",
                    f"the file is malformed: {said.strip()}",
                    "fix the file (sim/README.md lists its keys and values), or unset VTENG_SIM_CONFIG "
                    "for sixteen healthy simulated actuators")
        return False
    if state == 2:
        serial = fn["get_sio_error"]() if "get_sio_error" in fn else 0
        if config:
            cause = (f"VTENG_SIM_CONFIG is set ({config}), so this is likely the simulated library: its 'port' "
                     "entry names another port or sets a port fault")
            remedy = "check 'port' in that file, or unset VTENG_SIM_CONFIG; with hardware, leave it unset"
        else:
            cause = "no such port, the port is in use by another program, or no permission to open it"
            remedy = "check the port number; close other programs using it; on Linux, join the dialout group"
        doctor.fail(f"port {name} failed to open (state 2, serial error {serial})", cause, remedy)
        return False
    if state != 4:
        doctor.fail(f"port {name} did not get ready within {options.wait:g} s (state {state})",
                    "the library is still waiting for the adapter or the line",
                    "check the USB/serial adapter, its driver, power and wiring; try again with a longer --wait")
        return False
    doctor.ok(f"port {name} is open ({'opened at once' if opened else 'ready'})")
    return True


def read_actuator(fn, axis):
    """(bank-0 read ok, stroke length in units, device code or None, alarm)."""
    record = ParamRecord()
    for i in range(32):
        record.number[i], record.value[i] = i, 0
    read = fn["read_param"](axis, ctypes.byref(record)) == 1 if "read_param" in fn else False
    code = ctypes.c_int32(0)
    svmem = fn["read_svmem"](axis, DEVICE_CODE_ADDRESS, ctypes.byref(code)) if "read_svmem" in fn else 0
    alarm = fn["check_alrm"](axis) if "check_alrm" in fn else 0
    return read, abs(record.value[3]) if read else 0, code.value if svmem == 1 else None, alarm


def alarm_advice(axis):
    """(likely cause, what to try) for an actuator found in alarm. The simulated library's configuration can
    script alarms: held from the start ('alarm') or raised at a simulated time ('alarm_at_ms'), which the doctor
    sees; those raised by a move ('alarm_after_next_command', 'alarm_on_move') never show here, as it moves
    nothing."""
    config = os.environ.get("VTENG_SIM_CONFIG", "")
    if config:
        return (f"VTENG_SIM_CONFIG is set ({config}), so this is likely the simulated library: its entry for "
                f"ID {axis} holds an alarm from the start ('alarm') or raises one at a time that has passed "
                "('alarm_at_ms')",
                f"check actuator {axis} in that file, or unset VTENG_SIM_CONFIG; with hardware, leave it unset")
    return ("an overload, a position error or a fault the actuator stored",
            "remove the cause and clear the alarm (power-cycle, or the vendor's tool)")


def check_actuator(doctor, fn, axis):
    """Whether the ID answers, identifies itself and is free of alarms. Answers the stroke length in units that
    init scales it by (0: none, init gives it no scale)."""
    if fn.get("load_param", lambda a: 0)(axis) != 1:
        alarm = fn["check_alrm"](axis) if "check_alrm" in fn else 0
        doctor.fail(f"ID {axis} does not answer" + (f" (alarm or ID error {alarm})" if alarm else ""),
                    "no actuator with this ID on this port, it is powered off, or its ID is set differently",
                    "check the actuator's ID setting, power and daisy-chain cable; try the other port")
        return 0
    read, stroke, code, alarm = read_actuator(fn, axis)
    details = (f"device code {code:#x}" if code is not None else "device code unreadable") + \
        (f", stroke length {stroke} units (~{stroke / UNITS_PER_MM:.0f} mm)" if stroke else ", stroke unknown")
    if not code:
        doctor.fail(f"ID {axis} answers but does not identify itself ({details})",
                    "init prints 'Getting Info Failed!' for it, skips its settings, homing and centring, and "
                    "gives it no millimetre scale; it stays in the group: homing and start commands still reach "
                    "it, every move in millimetres to it is refused",
                    "check that this is an SCN actuator and its firmware; power-cycle it")
    elif not read or stroke == 0:
        doctor.fail(f"ID {axis}: {details}", "its parameters can't be read, so no position lies within "
                    "its limits and every move would be refused", "check the actuator's parameters")
    elif alarm:
        cause, remedy = alarm_advice(axis)
        doctor.fail(f"ID {axis} is in alarm (code {alarm}); {details}", cause,
                    f"{remedy}. The module's init asks each actuator for its alarm at bring-up: it would store this "
                    "one and from then on refuse every move of the group, though init answers True (check_scn() "
                    "after init raises)")
    else:
        doctor.ok(f"ID {axis} answers: {details}, no alarm")
    return stroke if read and code else 0


def check_strokes(doctor, lengths, stroke_mm):
    """Each stroke length against the --stroke the script passes to init, which scales each actuator by its
    own length over that stroke; and the lengths against each other, which one --stroke can't all fit."""
    for axis, length in sorted(lengths.items()):
        scale = length // stroke_mm
        if scale == UNITS_PER_MM:
            continue
        doctor.fail(f"ID {axis}: stroke length {length} units (~{length / UNITS_PER_MM:.0f} mm at the factory "
                    f"{UNITS_PER_MM} units per mm) does not fit --stroke {stroke_mm}",
                    f"init scales it by {length} / {stroke_mm} = {scale} units per mm instead of {UNITS_PER_MM}: "
                    f"millimetres are mis-scaled, a script's 1 mm moves it {scale / UNITS_PER_MM:.2f} mm, and "
                    f"its travel limit of 0.95 x {stroke_mm} mm is not its own",
                    f"pass the actuator's real stroke to init ({', '.join(map(str, STROKES))} mm), or check its "
                    "parameter 3")
    if len(set(lengths.values())) > 1:
        listing = ", ".join(f"ID {axis} {length}" for axis, length in sorted(lengths.items()))
        doctor.fail(f"the IDs report different stroke lengths ({listing} units)",
                    "init takes one stroke for all of them, so whichever stroke the script passes, millimetres "
                    "are mis-scaled on the actuators it does not fit",
                    "put actuators of one stroke on one port, or drive the others from a separate process and port")


def check_actuators(doctor, fn, options):
    try:
        lengths = {}
        for axis in options.ids:
            length = check_actuator(doctor, fn, axis)
            if length:
                lengths[axis] = length
        check_strokes(doctor, lengths, options.stroke)
    finally:
        if "close_tmbs" in fn:
            fn["close_tmbs"]()


def main(argv=None):
    options = parse_options(argv)
    doctor = Doctor()
    module_file = check_module(doctor, options.module_dir)
    if module_file is None:
        return 1
    library = module_file.parent / LIBRARY
    lib = check_library(doctor, library)
    if lib is None:
        return 1
    check_version(doctor, library)
    fn = check_functions(doctor, lib)
    if fn is None or not check_port(doctor, fn, options):
        return 1
    check_actuators(doctor, fn, options)
    print(f"\n{'everything checked is in order' if not doctor.failed else f'{doctor.failed} step(s) failed'}")
    return 0 if not doctor.failed else 1


if __name__ == "__main__":
    sys.exit(main())
