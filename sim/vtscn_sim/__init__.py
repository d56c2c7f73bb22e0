"""The simulated motion library for vtscn, and the one way to put it where
vtscn loads a motion library from: beside the module, under the vendor
library's own file name.

    python -m vtscn_sim install    copy it beside vtscn (never over another library)
    python -m vtscn_sim remove     take it away again (only if it is this simulator)
    python -m vtscn_sim status     say which library vtscn will load

vtscn loads whatever vteng64 sits beside it, so this never replaces a file
that is not this simulator: the vendor's library found there stays, and the
command says so and fails. pip uninstall vtscn leaves a copied simulator in
place: remove it first.
"""

import hashlib
import importlib.util
import sys
from pathlib import Path
from typing import Optional

LIBRARY = "vteng64.dll" if sys.platform == "win32" else "vteng64.so"
OURS = Path(__file__).resolve().parent / LIBRARY


def module_folder() -> Path:
    """Where vtscn is installed (found without loading it)."""
    found = importlib.util.find_spec("vtscn")
    if found is None or found.origin is None:
        raise SystemExit("vtscn is not installed in this Python: pip install the vtscn wheel first")
    return Path(found.origin).resolve().parent


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def what_is_there(target: Path) -> Optional[str]:
    """None when no library is there; "simulator" or "other" when one is."""
    if not target.exists():
        return None
    return "simulator" if digest(target) == digest(OURS) else "other"


def install() -> int:
    target = module_folder() / LIBRARY
    found = what_is_there(target)
    if found == "other":
        print(f"{target} is another motion library (the vendor's?); it is left in place. "
              "Move it away first to use the simulator.", file=sys.stderr)
        return 1
    target.write_bytes(OURS.read_bytes())
    print(f"the simulated motion library is at {target}; vtscn drives the simulator now "
          "(python -m vtscn_sim remove takes it away)")
    return 0


def remove() -> int:
    target = module_folder() / LIBRARY
    found = what_is_there(target)
    if found == "other":
        print(f"{target} is not this simulator; it is left in place", file=sys.stderr)
        return 1
    if found == "simulator":
        target.unlink()
        print(f"removed the simulated motion library from {target}")
    else:
        print(f"no motion library at {target}")
    return 0


def status() -> int:
    target = module_folder() / LIBRARY
    found = what_is_there(target)
    text = {None: "no motion library: init will fail until one is put there",
            "simulator": "the simulated motion library", "other": "another motion library (the vendor's?)"}[found]
    print(f"{target}: {text}")
    return 0


def main(argv: list) -> int:
    commands = {"install": install, "remove": remove, "status": status}
    if len(argv) != 1 or argv[0] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[argv[0]]()
