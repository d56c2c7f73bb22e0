#!/usr/bin/env python3
"""Fails when a source file includes a project header from a layer it must
not depend on. The layers, top to bottom, are in docs/architecture.md; a
layer may include its own headers and those of the layers it lists here."""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# folder -> project folders its files may include from
ALLOWED = {
    "src/module": {"module", "state", "group", "motionlib", "vteng", "platform"},
    "src/state": {"state", "group", "motionlib", "vteng", "platform"},
    "src/group": {"group", "motionlib", "vteng", "platform"},
    "src/motionlib": {"motionlib", "vteng", "platform"},
    "src/platform": {"platform"},
    "src/vteng": {"vteng"},
    # The simulated library shares nothing with the module but the
    # library's own interface.
    "sim": {"vteng"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def violations():
    for folder, allowed in ALLOWED.items():
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in {".h", ".cpp", ".S", ".rc"}:
                continue
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                layer = header.split("/")[0] if "/" in header else None
                if layer is None:
                    # A header beside the file: the same layer, unless the
                    # file is the simulator's and the header is not its own.
                    if not (path.parent / header).exists():
                        yield path, header
                elif layer not in allowed:
                    yield path, header


def main():
    found = list(violations())
    for path, header in found:
        print(f"{path.relative_to(ROOT)}: includes \"{header}\", across the layers", file=sys.stderr)
    if found:
        print("see docs/architecture.md for which layer may use which", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
