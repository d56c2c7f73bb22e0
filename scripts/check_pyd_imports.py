#!/usr/bin/env python3
"""Fails unless the cross-built Windows module links only what every
CPython 3.8 or newer on 64-bit Windows gives it, and exports what it must.

No Windows interpreter is reachable here, so the file's own tables are read
(x86_64-w64-mingw32-objdump -p) instead of loading it:
  - from python3.dll, only names of the stable ABI as of 3.8
    (cmake/python3_stable_abi_3.8.txt), each imported by name;
  - nothing from a versioned pythonXY.dll (that ties the file to one
    interpreter) or from any other Python DLL;
  - otherwise only Windows' own DLLs: nothing of mingw's runtime
    (libstdc++, libgcc, winpthread), which a user's machine does not have;
  - exports exactly the entry points of src/module/exports.txt.

usage: check_pyd_imports.py [--objdump PROGRAM] build-windows/vtscn.pyd
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ABI_LIST = ROOT / "cmake" / "python3_stable_abi_3.8.txt"
EXPORT_LIST = ROOT / "src" / "module" / "exports.txt"

STABLE_ABI_DLL = "python3.dll"
# DLLs that every 64-bit Windows has; the module's core and the runtime
# mingw links in use some of them. Names are compared in lower case.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "shell32.dll", "version.dll", "winmm.dll", "advapi32.dll",
    "ole32.dll", "shlwapi.dll", "ntdll.dll", "msvcrt.dll", "ucrtbase.dll",
}
# The Universal CRT's API sets (a mingw toolchain built for the UCRT).
SYSTEM_DLL_PATTERN = re.compile(r"api-ms-win-[a-z0-9-]+\.dll")
PYTHON_DLL_PATTERN = re.compile(r"(lib)?python")

DLL_NAME = re.compile(r"^\tDLL Name: (.+)$")
# "\t<vma>\t <hint>  <name>[\t<bound to>]"; an import by ordinal shows its
# ordinal in hex and "<none>" as its name.
IMPORT_ENTRY = re.compile(r"^\t[0-9a-fA-F]+\t\s*[0-9a-fA-F]+\s+(\S+)(\s+[0-9a-fA-F]+)?$")
EXPORT_ENTRY = re.compile(r"^\t\[\s*\d+\] (\S+)$")
DELAY_IMPORTS = re.compile(r"^Entry d [0-9a-fA-F]+ ([0-9a-fA-F]+) Delay Import Directory$", re.M)


def read_names(path):
    """Names of a list: one a line (a trailing DATA is the kind, not the
    name); blank lines and # comments skipped."""
    names = set()
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            names.add(line.split()[0])
    return names


class UnreadableDump(Exception):
    pass


def imports_by_dll(dump):
    """{dll name as written: [imported member names]} from objdump -p. Each
    DLL's block runs from its name to the next blank line; a line in it that
    is not an import stops the check rather than hide what follows."""
    tables = {}
    members = None
    for line in dump.splitlines():
        dll = DLL_NAME.match(line)
        if dll:
            members = tables.setdefault(dll.group(1), [])
        elif members is None or line.startswith("\tvma:"):
            continue
        elif not line.strip():
            members = None
        else:
            entry = IMPORT_ENTRY.match(line)
            if entry is None:
                raise UnreadableDump(f"an import table line not understood: {line!r}")
            members.append(entry.group(1))
    return tables


def exported_names(dump):
    marker = "[Ordinal/Name Pointer] Table"
    if marker not in dump:
        return set()
    names = set()
    for line in dump.split(marker, 1)[1].splitlines()[1:]:
        entry = EXPORT_ENTRY.match(line)
        if entry is None:
            break
        names.add(entry.group(1))
    return names


def python_import_problems(dll, members, stable):
    lower = dll.lower()
    if lower != STABLE_ABI_DLL:
        return [f"imports from {dll}: a module for every CPython 3.8+ imports from {STABLE_ABI_DLL} only"]
    if not members:
        return [f"{dll} is named but nothing is imported from it by name"]
    problems = []
    for name in sorted(set(members)):
        if name == "<none>":
            problems.append(f"imports by ordinal from {dll}: only names are stable")
        elif name not in stable:
            problems.append(f"imports {name} from {dll}: not in the stable ABI of CPython 3.8")
    return problems


def problems_of(dump, stable, entry_points):
    if "file format pei-x86-64" not in dump:
        return ["not a 64-bit Windows PE file (objdump does not say pei-x86-64)"]
    problems = []
    delay = DELAY_IMPORTS.search(dump)
    if delay and int(delay.group(1), 16) != 0:
        problems.append("has delay-loaded imports, which this check does not read")
    tables = imports_by_dll(dump)
    if not any(dll.lower() == STABLE_ABI_DLL for dll in tables):
        problems.append(f"imports nothing from {STABLE_ABI_DLL} (or its import table was not understood)")
    for dll, members in sorted(tables.items()):
        lower = dll.lower()
        if PYTHON_DLL_PATTERN.match(lower):
            problems += python_import_problems(dll, members, stable)
        elif lower not in SYSTEM_DLLS and not SYSTEM_DLL_PATTERN.fullmatch(lower):
            problems.append(f"imports from {dll}, which is not a Windows system DLL")
    exports = exported_names(dump)
    for name in sorted(entry_points - exports):
        problems.append(f"does not export {name} (src/module/exports.txt)")
    for name in sorted(exports - entry_points):
        problems.append(f"exports {name}, which is not in src/module/exports.txt")
    return problems


def summary(dump):
    tables = imports_by_dll(dump)
    python = next(len(set(m)) for dll, m in tables.items() if dll.lower() == STABLE_ABI_DLL)
    others = ", ".join(sorted(dll for dll in tables if dll.lower() != STABLE_ABI_DLL))
    return (f"{python} names from {STABLE_ABI_DLL}, all in the stable ABI of 3.8; "
            f"otherwise only system DLLs ({others}); exports the {len(exported_names(dump))} entry points")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pyd", type=Path)
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = parser.parse_args()
    dump = subprocess.run([args.objdump, "-p", str(args.pyd)], check=True, capture_output=True,
                          text=True).stdout
    try:
        problems = problems_of(dump, read_names(ABI_LIST), read_names(EXPORT_LIST))
    except UnreadableDump as error:
        problems = [str(error)]
    if problems:
        for problem in problems:
            print(f"{args.pyd}: {problem}", file=sys.stderr)
        return 1
    print(f"{args.pyd}: {summary(dump)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
