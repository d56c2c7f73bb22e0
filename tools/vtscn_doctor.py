#!/usr/bin/env python3
"""vtscn doctor: says, step by step, why actuators do not answer.

    python3 tools/vtscn_doctor.py --port 3 --ids 0-5

Checks which module file and which motion library are used, whether the
library loads and carries its version record, whether it has all 21
functions, whether the port opens, and for each requested ID whether it
answers, its device code, stroke length and alarm state. It only reads: no
parameter is written, no alarm reset, nothing moved. Each failed step says its
likely cause and what to try. Exit status 0 when every step passed, 1 if not.
"""

import argparse
import ctypes
import os
import struct
import sys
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
UNITS_PER_MM = 266  # what the module assumes for a 100 mm stroke of 26600 units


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
        at, end = p_offset, p_offset + p_filesz
        while at + 12 <= end:
            namesz, descsz, kind = struct.unpack_from(endian + "III", data, at)
            name_at = at + 12
            desc_at = name_at + (namesz + align - 1) // align * align
            if data[name_at:name_at + namesz] == b"VTENG\0" and kind == 1 and descsz == 16:
                return struct.unpack_from(endian + "8H", data, desc_at)
            at = desc_at + (descsz + align - 1) // align * align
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True, help="COM port number, 1 to 9")
    parser.add_argument("--ids", type=parse_ids, default=[0], help="IDs to ask for, e.g. 0-5 or 0,2,7 (default 0)")
    parser.add_argument("--module-dir", help="folder of the module to check (default: the one Python imports)")
    parser.add_argument("--wait", type=float, default=5.0, help="seconds to wait for the port (default 5)")
    options = parser.parse_args(argv)
    doctor = Doctor()

    # 1. The module.
    if options.module_dir:
        sys.path.insert(0, options.module_dir)
    try:
        import vtscn
    except ImportError as error:
        doctor.fail(f"the module vtscn can't be imported ({error})",
                    "it is not built or installed, or not on the import path",
                    "run scripts/test.sh and set PYTHONPATH to the build folder, or pip install the project")
        return 1
    module_file = Path(vtscn.__file__).resolve()
    doctor.ok(f"module {module_file} (version {vtscn.get_device_info('version')})")

    # 2. The motion library beside it.
    library = module_file.parent / LIBRARY
    if not library.exists():
        doctor.fail(f"no motion library at {library}",
                    "the module only looks for it in its own folder",
                    f"put the vendor's {LIBRARY} there (or install the simulated one: VTSCN_WITH_SIMULATOR=1 "
                    "pip install ., or cmake -DVTSCN_INSTALL_SIMULATOR=ON)")
        return 1
    doctor.ok(f"motion library {library}")
    try:
        lib = ctypes.CDLL(str(library))
    except OSError as error:
        doctor.fail(f"the motion library does not load: {error}",
                    "a library for another system or architecture, or one of its own dependencies is missing",
                    "use the 64-bit library built for this system; check its dependencies (ldd on Linux)")
        return 1
    doctor.ok("the motion library loads")

    version = windows_version(library) if os.name == "nt" else elf_version_note(library)
    if version is None:
        doctor.fail("the motion library has no version record",
                    "a different or damaged file: the module refuses a library without one, and init reports 1001",
                    "use the library as its vendor ships it")
    else:
        doctor.ok("version record: file {}.{}.{}.{}, product {}.{}.{}.{}".format(*version))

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
    if not {"init_tmbs_config", "get_tmbs_state"} <= fn.keys():
        return 1

    # 3. The port.
    if not 1 <= options.port <= 9:
        doctor.fail(f"port {options.port} is not 1 to 9", "the module accepts COM1 to COM9 only",
                    "pass the port number the actuators are connected to")
        return 1
    port = f"COM{options.port}".encode()
    slots = (ctypes.c_int32 * 16)(*[0 if i in options.ids else -1 for i in range(16)])
    state, deadline, opened = 0, time.monotonic() + options.wait, False
    while time.monotonic() < deadline:
        if fn["init_tmbs_config"](port, 20, 3, 1, 0, slots) == 1:
            opened = True
            break
        time.sleep(0.005)
        state = fn["get_tmbs_state"]()
        if state in (2, 4):
            break
    state = fn["get_tmbs_state"]()
    if state == 2:
        serial = fn["get_sio_error"]() if "get_sio_error" in fn else 0
        doctor.fail(f"port COM{options.port} failed to open (state 2, serial error {serial})",
                    "no such port, the port is in use by another program, or no permission to open it",
                    "check the port number; close other programs using it; on Linux, join the dialout group")
        return 1
    if state != 4:
        doctor.fail(f"port COM{options.port} did not get ready within {options.wait:g} s (state {state})",
                    "the library is still waiting for the adapter or the line",
                    "check the USB/serial adapter, its driver, power and wiring; try again with a longer --wait")
        return 1
    doctor.ok(f"port COM{options.port} is open ({'opened at once' if opened else 'ready'})")

    # 4. Each actuator, read only.
    try:
        for axis in options.ids:
            if fn.get("load_param", lambda a: 0)(axis) != 1:
                alarm = fn["check_alrm"](axis) if "check_alrm" in fn else 0
                doctor.fail(f"ID {axis} does not answer" + (f" (alarm or ID error {alarm})" if alarm else ""),
                            "no actuator with this ID on this port, it is powered off, or its ID is set differently",
                            "check the actuator's ID setting, power and daisy-chain cable; try the other port")
                continue
            record = ParamRecord()
            for i in range(32):
                record.number[i], record.value[i] = i, 0
            read = fn["read_param"](axis, ctypes.byref(record)) if "read_param" in fn else 0
            code = ctypes.c_int32(0)
            svmem = fn["read_svmem"](axis, DEVICE_CODE_ADDRESS, ctypes.byref(code)) if "read_svmem" in fn else 0
            alarm = fn["check_alrm"](axis) if "check_alrm" in fn else 0
            stroke = abs(record.value[3]) if read == 1 else 0
            details = (f"device code {code.value:#x}" if svmem == 1 else "device code unreadable") + \
                (f", stroke length {stroke} units (~{stroke / UNITS_PER_MM:.0f} mm)" if stroke else ", stroke unknown")
            if svmem != 1 or code.value == 0:
                doctor.fail(f"ID {axis} answers but does not identify itself ({details})",
                            "the module's init skips an actuator without a device code",
                            "check that this is an SCN actuator and its firmware; power-cycle it")
            elif read != 1 or stroke == 0:
                doctor.fail(f"ID {axis}: {details}", "its parameters can't be read, so no position lies within "
                            "its limits and every move would be refused", "check the actuator's parameters")
            elif alarm:
                doctor.fail(f"ID {axis} is in alarm (code {alarm}); {details}",
                            "an overload, a position error or a fault the actuator stored",
                            "remove the cause and clear the alarm (power-cycle, or the vendor's tool); "
                            "the module's init would report it and leave the group refusing moves")
            else:
                doctor.ok(f"ID {axis} answers: {details}, no alarm")
    finally:
        if "close_tmbs" in fn:
            fn["close_tmbs"]()

    print(f"\n{'everything checked is in order' if not doctor.failed else f'{doctor.failed} step(s) failed'}")
    return 0 if not doctor.failed else 1


if __name__ == "__main__":
    sys.exit(main())
