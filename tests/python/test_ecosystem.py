"""Install, type stubs, the diagnostic tool and the library trace."""

import ast
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, MODULE_FILE

ROOT = Path(__file__).resolve().parents[2]
DOCTOR = ROOT / "tools" / "vtscn_doctor.py"


# ---- trace -------------------------------------------------------------------------------

def test_trace_lists_every_library_call_in_order(scenario, tmp_path):
    trace = tmp_path / "trace.jsonl"
    run = scenario(
        """
        call("init", 3, 0)
        call("go_position", 20.0, 0)
        call("go_position", 3.0, 0)
        """,
        config={"time_scale": 20, "ids": [0]},
        env={"VTSCN_TRACE": str(trace)},
    )
    assert run.results == [["ok", True], ["ok", True], ["ok", False]]
    records = [json.loads(line) for line in trace.read_text().splitlines()]
    assert "utc" in records[0]["session"], "init starts a session"
    assert len(run.sessions) == 1 and run.sessions[0]["config"].endswith("sim.json")
    lines = records[1:]
    # The trace is the module's view of the same calls the simulator journals.
    assert [(e["fn"], e["args"], e["ret"]) for e in lines] == [(e["fn"], e["args"], e["ret"]) for e in run.journal]
    assert lines[0]["fn"] == "init_tmbs_config" and lines[0]["args"][0] == "COM3"
    assert ("move_jog", [0, -5320], 1) in [(e["fn"], e["args"], e["ret"]) for e in lines]
    assert lines[-1]["fn"] == "close_tmbs"
    times = [e["t_ms"] for e in lines]
    assert times == sorted(times)


def test_an_unwritable_trace_is_said_and_nothing_else_changes(scenario, tmp_path):
    run = scenario("call('init', 3, 0)", config={"time_scale": 20, "ids": [0]},
                   env={"VTSCN_TRACE": str(tmp_path / "no-such-folder" / "trace.jsonl")})
    assert run.results == [["ok", True]]
    assert "vtscn: the trace file" in run.stderr and "tracing is off" in run.stderr


# ---- type stubs --------------------------------------------------------------------------

def stub_names(path):
    tree = ast.parse(Path(path).read_text())
    return {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_the_stub_names_the_methods_of_the_method_table():
    module = subprocess.run([sys.executable, "-c", "import vtscn; print(' '.join(sorted(n for n in dir(vtscn) "
                             "if not n.startswith('_'))))"], capture_output=True, text=True, check=True,
                            env=dict(os.environ, PYTHONPATH=str(BUILD_DIR)))
    tree = ast.parse((BUILD_DIR / "vtscn.pyi").read_text())
    classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    runtime = set(module.stdout.split())
    assert stub_names(BUILD_DIR / "vtscn.pyi") == runtime - classes
    assert {"ServoAlarm", "PlatformWarning"} <= runtime & classes, "the exception types are typed"
    assert (BUILD_DIR / "vtscn.pyi").read_text() == (ROOT / "src" / "module" / "vtscn.pyi").read_text()


@pytest.mark.skipif(shutil.which("mypy") is None, reason="mypy is not installed")
def test_mypy_strict_accepts_the_examples_and_catches_a_wrong_call(tmp_path):
    env = dict(os.environ, MYPYPATH=str(BUILD_DIR))
    cache = ["--cache-dir", str(tmp_path / "cache")]
    # Frames and IDs in any sequence, beside the examples (whose demo streams frames).
    frames = tmp_path / "frames.py"
    frames.write_text("import vtscn\nlegs = range(6)\nvtscn.go_home(legs)\nvtscn.submit_check((0, 1))\n"
                      "vtscn.go_position((20.0, 30), (0, 1))\nvtscn.load_position([20.5] * 6, list(legs))\n")
    good = subprocess.run(["mypy", "--strict", *cache, str(ROOT / "examples"), str(frames)], capture_output=True,
                          text=True, env=env)
    assert good.returncode == 0, good.stdout
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import vtscn\nvtscn.go_home('3')\nvtscn.go_position(12.5, 2, 7)\nvtscn.submit_check(['a'])\n"
                     "vtscn.go_position(['20', '30'], [0, 1])\nvtscn.load_position(('a',), (0,))\n")
    bad = subprocess.run(["mypy", "--strict", *cache, str(wrong)], capture_output=True, text=True, env=env)
    assert bad.returncode == 1
    assert 'Argument 1 to "go_home" has incompatible type "str"' in bad.stdout
    assert 'Too many positional arguments for "go_position"' in bad.stdout
    assert 'List item 0 has incompatible type "str"; expected "int"' in bad.stdout, bad.stdout
    assert 'wrong.py:5: error: List item 0 has incompatible type "str"; expected "float"' in bad.stdout
    assert 'Argument 1 to "load_position" has incompatible type "Tuple[str]"' in bad.stdout


# ---- install -----------------------------------------------------------------------------

def source_copy(tmp_path):
    """The project's tracked files, so that an install builds nothing in the work tree."""
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    files = listed.stdout.split() if listed.returncode == 0 and listed.stdout else None
    copy = tmp_path / "src"
    if files is None:
        shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns("build*", ".git", "*.egg-info"))
    else:
        for name in files:
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy / name)
    return copy


def make_venv(path):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(path)], check=True)
    python = path / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    return python, Path(site)


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",) and not k.startswith("VTENG_SIM_")}
    env["HOME"] = str(home)
    (home / "Documents").mkdir(parents=True, exist_ok=True)
    return env


def assert_mypy_finds_the_stubs(python, folder):
    """mypy --strict, run outside the project against an installed Python, with no search path set."""
    if shutil.which("mypy") is None:
        return
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "good.py").write_text("import vtscn\n\nok: bool = vtscn.init(3, [0, 1]) and vtscn.go_position(12.5, 1)\n")
    (folder / "bad.py").write_text("import vtscn\n\nvtscn.go_home('3')\n")
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}

    def mypy(script):
        return subprocess.run(["mypy", "--strict", "--no-incremental", "--python-executable", str(python), script],
                              capture_output=True, text=True, cwd=folder, env=env, timeout=300)

    good, bad = mypy("good.py"), mypy("bad.py")
    assert good.returncode == 0, good.stdout
    assert bad.returncode == 1
    assert 'Argument 1 to "go_home" has incompatible type "str"' in bad.stdout, bad.stdout


STUBS = {"vtscn.pyi", "vtscn-stubs/__init__.pyi"}


def test_pip_install_into_a_venv_and_run_the_demo_from_there(tmp_path):
    source = source_copy(tmp_path)
    before = installed(source)
    python, site = make_venv(tmp_path / "venv")
    env = clean_env(tmp_path / "home")
    # Offline and with pip's default build isolation: the build needs nothing from an index.
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "-q", str(source)],
                   check=True, env=dict(env, VTSCN_WITH_SIMULATOR="1"), cwd=tmp_path, timeout=900)
    assert {"vtscn.abi3.so", "vteng64.so", "vtscn-stubs/py.typed"} | STUBS <= installed(site)
    assert installed(source) == before, "the build leaves nothing in the source tree"
    where = subprocess.run([str(python), "-c", "import vtscn; print(vtscn.__file__)"], capture_output=True,
                           text=True, env=env, cwd=tmp_path, check=True)
    assert Path(where.stdout.strip()) == site / "vtscn.abi3.so"
    assert_mypy_finds_the_stubs(python, tmp_path / "scripts")
    demo = subprocess.run([str(python), str(source / "examples" / "platform_demo.py"), "--seconds", "1",
                           "--out", str(tmp_path / "out")], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=300)
    assert demo.returncode == 0, demo.stderr
    assert "No servo alarm" in demo.stdout
    assert (tmp_path / "out" / "platform_demo.png").stat().st_size > 10000


def installed(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}


def test_cmake_install_follows_the_prefix_the_active_venv_and_asks_for_the_simulator(tmp_path):
    python, site = make_venv(tmp_path / "venv")
    before = installed(site)
    build = tmp_path / "build"
    # An activated virtual environment: no interpreter named, the build finds the environment's.
    active = dict(os.environ, VIRTUAL_ENV=str(tmp_path / "venv"),
                  PATH=f"{tmp_path / 'venv' / 'bin'}{os.pathsep}{os.environ['PATH']}")
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DVTSCN_BUILD_TESTS=OFF",
                 "-DCMAKE_BUILD_TYPE=Release"]
    subprocess.run(configure, check=True, capture_output=True, env=active)
    subprocess.run(["cmake", "--build", str(build), "--target", "vtscn", "vteng64"], check=True, capture_output=True)

    # A prefix: everything under it, in the site-packages layout, and nothing anywhere else.
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, capture_output=True)
    site_dir = site.relative_to(tmp_path / "venv")
    assert installed(prefix) == {str(site_dir / name) for name in {"vtscn.abi3.so"} | STUBS}
    manifest = (build / "install_manifest.txt").read_text().split()
    assert manifest and all(Path(f).is_relative_to(prefix) for f in manifest)
    assert installed(site) == before, "the environment is untouched"

    # No prefix: the environment's own site-packages.
    subprocess.run(["cmake", "--install", str(build)], check=True, capture_output=True)
    assert installed(site) - before == {"vtscn.abi3.so"} | STUBS
    assert_mypy_finds_the_stubs(python, tmp_path / "scripts")

    subprocess.run(configure + ["-DVTSCN_INSTALL_SIMULATOR=ON"], check=True, capture_output=True, env=active)
    subprocess.run(["cmake", "--install", str(build)], check=True, capture_output=True)
    assert (site / "vteng64.so").exists()
    env = clean_env(tmp_path / "home")
    run = subprocess.run([str(python), "-c", "import vtscn; print(vtscn.init(3))"], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=60)
    assert run.stdout.strip().endswith("True"), run.stdout + run.stderr


# ---- the diagnostic tool -----------------------------------------------------------------

def test_the_doctor_knows_the_same_21_functions():
    header = (ROOT / "src" / "vteng" / "vteng.h").read_text()
    names = re.findall(r"^\s+X\((\w+),", header, re.M)
    loaded = {}
    exec(compile(ast.Module(body=[n for n in ast.parse(DOCTOR.read_text()).body
                                  if isinstance(n, ast.Assign) and n.targets[0].id == "FUNCTIONS"],
                            type_ignores=[]), str(DOCTOR), "exec"), loaded)
    assert loaded["FUNCTIONS"] == names and len(names) == 21


def doctor(tmp_path, args, config=None, module_dir=None):
    home = tmp_path / "home"
    env = clean_env(home)
    env["PYTHONPATH"] = str(module_dir or BUILD_DIR)
    journal = tmp_path / "journal.jsonl"
    env["VTENG_SIM_JOURNAL"] = str(journal)
    if config is not None:
        (tmp_path / "sim.json").write_text(json.dumps(config))
        env["VTENG_SIM_CONFIG"] = str(tmp_path / "sim.json")
    done = subprocess.run([sys.executable, str(DOCTOR), *args], capture_output=True, text=True, env=env,
                          timeout=120, cwd=tmp_path)
    entries = [json.loads(line) for line in journal.read_text().splitlines()] if journal.exists() else []
    calls = [e["fn"] for e in entries if "fn" in e]
    return done, calls


READ_ONLY = {"init_tmbs_config", "get_tmbs_state", "get_sio_error", "close_tmbs", "load_param", "read_param",
             "read_svmem", "check_alrm"}


def test_the_doctor_passes_a_healthy_setup_and_changes_nothing(tmp_path):
    done, calls = doctor(tmp_path, ["--port", "3", "--ids", "0-2,5"])
    assert done.returncode == 0, done.stdout
    assert done.stdout.count("[ ok ]") == 10
    assert "ID 5 answers: device code 0x105, stroke length 26600 units (~100 mm), no alarm" in done.stdout
    assert set(calls) <= READ_ONLY and calls[-1] == "close_tmbs"


DOCTOR_CASES = ["no library", "no version", "port fails", "wrong port", "silent ID", "alarm", "malformed config",
                "stroke"]


@pytest.mark.parametrize("case", DOCTOR_CASES)
def test_the_doctor_names_the_cause(tmp_path, lonely_module, case):
    library, config, args = BUILD_DIR / "vteng64.so", None, ["--port", "3", "--ids", "0-2"]
    if case == "no library":
        library = None
    elif case == "no version":
        library = BUILD_DIR / "fixtures" / "noversion" / "vteng64.so"
    elif case == "port fails":
        config = {"port": {"fault": "fail", "sio_error": 3}}
    elif case == "wrong port":
        config = {"port": {"name": "COM4"}}
    elif case == "silent ID":
        config = {"ids": [0, 2]}
    elif case == "alarm":
        config = {"actuators": {"2": {"alarm": 7}}}
    elif case == "malformed config":
        config = {"actuators": {"2": {"strok_mm": 150}}}
    else:
        config = {"actuators": {"2": {"stroke_mm": 150}}}
        args.append("--stroke=150")
    done, calls = doctor(tmp_path, args, config, lonely_module(library))
    expected = {
        "no library": "[FAIL] no motion library at",
        "no version": "[FAIL] the motion library has no version record",
        "port fails": "[FAIL] port COM3 failed to open (state 2, serial error 3)",
        "wrong port": "[FAIL] port COM3 failed to open (state 2, serial error 2)",
        "silent ID": "[FAIL] ID 1 does not answer (alarm or ID error 256)",
        "alarm": "[FAIL] ID 2 is in alarm (code 7)",
        "malformed config": "[FAIL] the simulated motion library can't use its configuration VTENG_SIM_CONFIG=",
        "stroke": "[FAIL] ID 0: stroke length 26600 units (~100 mm at the factory 266 units per mm) does not fit "
                  "--stroke 150",
    }[case]
    assert done.returncode == 1
    assert expected in done.stdout, done.stdout
    # With a simulator configuration set, serial-permission hints would send the user the wrong way.
    assert "dialout" not in done.stdout
    if case in ("port fails", "wrong port"):
        assert "VTENG_SIM_CONFIG is set" in done.stdout
    if case == "malformed config":
        assert "unknown key 'strok_mm' in actuator 2" in done.stdout
    if case == "stroke":
        assert "[FAIL] ID 1:" in done.stdout and "[FAIL] ID 2:" not in done.stdout
        assert "init scales it by 26600 / 150 = 177 units per mm instead of 266" in done.stdout
        assert "a script's 1 mm moves it 0.67 mm" in done.stdout
        assert "the IDs report different stroke lengths (ID 0 26600, ID 1 26600, ID 2 39900 units)" in done.stdout
    assert "likely cause:" in done.stdout and "try:" in done.stdout
    assert set(calls) <= READ_ONLY
