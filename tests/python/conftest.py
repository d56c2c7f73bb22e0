"""End-to-end scenarios: each runs in a fresh interpreter against the
simulated motion library, with its own HOME, simulator config and journal."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "timing: measures how soon something happens; run alone, not in parallel")

ROOT = Path(__file__).resolve().parents[2]


def exported_names():
    """The module's entry points, as the export list the linker reads names them."""
    lines = (ROOT / "src/module/exports.txt").read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def table_methods():
    """The Python methods, as the module's method table lists them."""
    table = (ROOT / "src/module/methods.h").read_text().split("kMethods[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'^\s*\{"(\w+)",', table, flags=re.M)


BUILD_DIR = Path(os.environ.get("VTSCN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
MODULE_FILE = BUILD_DIR / "vtscn.abi3.so"
SIM_FILE = BUILD_DIR / "vteng64.so"

# Runs before every scenario: `call` records what each call answered (or
# raised) into RESULTS, so that stdout holds nothing but the module's own text.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, sys
    import vtscn
    RESULTS = []

    def _record(fn, *args):
        try:
            value = fn(*args)
            RESULTS.append(["ok", value])
        except Exception as e:
            RESULTS.append([type(e).__name__, str(e)])
        with open(os.environ["SCENARIO_RESULTS"], "w") as out:
            json.dump(RESULTS, out)
        return RESULTS[-1]

    def record(*row):
        RESULTS.append(list(row))
        with open(os.environ["SCENARIO_RESULTS"], "w") as out:
            json.dump(RESULTS, out)

    def call(method, /, *args, **kwargs):
        return _record(lambda: getattr(vtscn, method)(*args, **kwargs))

    _dll = ctypes.PyDLL(vtscn.__file__)

    def native(name, *args):
        entry = getattr(_dll, name)
        entry.restype = ctypes.py_object
        entry.argtypes = [ctypes.py_object, ctypes.py_object]
        return _record(entry, None, tuple(args))
    """
)


@dataclass
class Outcome:
    stdout: str
    stderr: str
    returncode: int
    results: list
    journal: list
    home: Path
    seconds: float
    calls: list = field(default_factory=list)
    sessions: list = field(default_factory=list)  # the journal's session records

    def fns(self, *names):
        """The journal entries of the named functions, in order."""
        return [e for e in self.journal if e["fn"] in names]


def report(message, code, context=None):
    """The console text of one error report."""
    text = f"Error {message} #{code}\n"
    if context is not None:
        text += f" F:{context}\n"
    return text + "\n"


NOT_INITIALISED = "Error: Base Class Not Found Or Not Initialized!\n"
WRONG_PARAMETERS = "Error: Wrong Number Of Parameter(s)\n"
COMMAND_FAILED = "Error: Command Failed!\n"
INIT_FAILED = "Error error: device init failed! #1001\n F:init\n\n"


@pytest.fixture
def scenario(tmp_path):
    """Runs `code` in a fresh interpreter. `config` (a dict) goes to the
    simulator; `module_dir` replaces the build folder on the import path."""

    runs = iter(range(1000))

    def run(code, config=None, module_dir=None, env=None, documents=True, timeout=120):
        folder = tmp_path / f"run{next(runs)}"
        folder.mkdir()
        home = folder / "home"
        home.mkdir()
        if documents:
            (home / "Documents").mkdir(exist_ok=True)
        journal = folder / "journal.jsonl"
        results = folder / "results.json"
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("VTENG_SIM_", "XDG_"))}
        environment.update(
            HOME=str(home),
            PYTHONPATH=str(module_dir or BUILD_DIR),
            VTENG_SIM_JOURNAL=str(journal),
            SCENARIO_RESULTS=str(results),
            PYTHONDONTWRITEBYTECODE="1",
        )
        if config is not None:
            config_file = folder / "sim.json"
            config_file.write_text(config if isinstance(config, str) else json.dumps(config))
            environment["VTENG_SIM_CONFIG"] = str(config_file)
        environment.update(env or {})
        started = time.monotonic()
        done = subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=environment,
            timeout=timeout,
            cwd=folder,
        )
        seconds = time.monotonic() - started
        # A sanitizer report, or the debug interpreter's fatal error (an object
        # touched without the interpreter lock, a negative reference count),
        # aborts the scenario; say so plainly.
        aborted = ("Sanitizer", "runtime error:", "Fatal Python error")
        assert not any(sign in done.stderr for sign in aborted), done.stderr
        lines = journal.read_text().splitlines() if journal.exists() else []
        entries = [json.loads(line) for line in lines]
        return Outcome(
            stdout=done.stdout,
            stderr=done.stderr,
            returncode=done.returncode,
            results=json.loads(results.read_text()) if results.exists() else [],
            journal=[e for e in entries if "session" not in e],
            home=home,
            seconds=seconds,
            sessions=[e["session"] for e in entries if "session" in e],
        )

    return run


@pytest.fixture
def lonely_module(tmp_path):
    """A folder holding a copy of the module and, optionally, a motion library."""

    def make(library=None):
        folder = tmp_path / "install"
        folder.mkdir()
        shutil.copy(MODULE_FILE, folder / MODULE_FILE.name)
        if library is not None:
            shutil.copy(library, folder / "vteng64.so")
        return folder

    return make
