"""The end of the program: the interpreter's exit with streams and waiting
threads, a forked child, and an embedding program that runs Python twice."""

import json
import os
import subprocess

import pytest

from conftest import BUILD_DIR

# A stream and a daemon putter, with daemon threads inside calls, all alive
# as the script ends. Runs 0, 1 (mod 4): a call waiting for ever, with a
# keyword (the method's frame holds a copy of the keywords), and another
# waiting for the group lock. Runs 2, 3: calls that keep timing out, each
# printing its report. Even runs end with sys.exit(3), odd ones fall off the
# end.
BUSY_AT_EXIT = """
import sys, threading, time
call("init", 3, [0, 1, 2, 3])
stream = vtscn.Stream([0, 1, 2], rate_hz=200)
vtscn.load_position(30.0, 3)

def again_and_again():
    while True:
        vtscn.submit_check(3, timeout=0.02)

if RUN % 4 < 2:
    threading.Thread(target=vtscn.submit_check, args=(3,), kwargs={"timeout": 60}, daemon=True).start()
    threading.Thread(target=vtscn.go_home, args=(3,), daemon=True).start()
else:
    threading.Thread(target=again_and_again, daemon=True).start()

def putter():
    i = 0
    while True:
        stream.put([20.0 + i % 5, 20.0, 20.0])
        i += 1
        time.sleep(0.002)

threading.Thread(target=putter, daemon=True).start()
time.sleep(0.1)
if RUN % 2 == 0:
    sys.exit(3)
"""


def test_exit_with_a_stream_and_threads_waiting_in_calls_closes_the_port_last(scenario):
    config = {"time_scale": 20, "ids": [0, 1, 2, 3], "actuators": {"3": {"never_finish": True}}}
    ends = []
    for run_index in range(20):
        run = scenario(f"RUN = {run_index}\n" + BUSY_AT_EXIT, config=config)
        ends.append((run.returncode, run.journal[-1]["fn"] if run.journal else None))
        assert run.fns("move_jog"), "the stream sent frames"
    assert ends == [(3 if i % 2 == 0 else 0, "close_tmbs") for i in range(20)]


# The parent streams and has a daemon thread waiting inside a call (holding
# the group lock) when it forks. The child must end on its own, drive nothing
# and close nothing; the parent carries on.
FORK = """
import threading, time
call("init", 3, [0, 1, 2, 3])
stream = vtscn.Stream([0, 1, 2], rate_hz=200)
stream.put([20.0, 20.0, 20.0])
vtscn.load_position(30.0, 3)
threading.Thread(target=vtscn.submit_check, args=(3,), kwargs={"timeout": 1.0}, daemon=True).start()
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    seen = []
    def note(what, fn):
        try:
            seen.append([what, fn()])
        except Exception as e:
            seen.append([what, type(e).__name__, str(e)])
    note("go_position", lambda: vtscn.go_position(40.0, 0))
    note("status", lambda: [vtscn.status()[k] for k in ("initialized", "port_open")])
    note("init on a wrong port", lambda: vtscn.init(12, [0]))
    note("put", lambda: stream.put([25.0, 25.0, 25.0]))
    CHILD_END
    with open("child.json", "w") as out:
        json.dump(seen, out)
    sys.exit(7)
deadline = time.monotonic() + 20
while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
if ended[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
RESULTS.append(["child", os.waitstatus_to_exitcode(ended[1]) if ended[0] else "hung",
                json.load(open("child.json")) if os.path.exists("child.json") else None])
stream.put([26.0, 26.0, 26.0])
time.sleep(0.1)
stream.close()
call("go_position", 35.0, 1)
"""


@pytest.mark.parametrize("child_end", ["note('close', stream.close)", "pass"])
def test_a_forked_child_ends_on_its_own_and_never_drives_the_parents_platform(scenario, child_end):
    config = {"time_scale": 20, "ids": [0, 1, 2, 3], "actuators": {"3": {"never_finish": True}}}
    run = scenario(FORK.replace("CHILD_END", child_end), config=config)
    assert run.returncode == 0, run.stderr
    child = run.results[-2]
    assert child[:2] == ["child", 7], run.results
    assert child[2][:4] == [
        ["go_position", False],
        ["status", [False, False]],
        ["init on a wrong port", False],
        ["put", "RuntimeError", "Stream is closed"],
    ]
    assert child[2][4:] in ([], [["close", None]])
    assert "Not Initialized" in run.stdout and "Out Of Range" in run.stdout
    assert run.results[-1] == ["ok", True], "the parent carries on"
    sent = [(e["args"][0], e["move"]["to"] / -266) for e in run.fns("move_jog")]
    assert [id for id, mm in sent if mm == 26.0] == [0, 1, 2], "the parent's put after the fork went out once"
    assert not [id for id, mm in sent if mm == 25.0], "the child's put went nowhere"
    assert [e["fn"] for e in run.fns("close_tmbs")] == ["close_tmbs"], "the port closed once, by the parent"
    assert run.journal[-1]["fn"] == "close_tmbs"


REINIT_HOST = BUILD_DIR / "reinit_host"

# Each life of the interpreter imports the module afresh and drives the
# platform; a failure raises, which the host reports by its exit status.
EACH_LIFE = """
import vtscn
assert vtscn.status()["initialized"] is False, "a new interpreter starts without the last one's init"
assert vtscn.init(3, [0]) is True
assert vtscn.go_position(20.0, 0) is True
"""


@pytest.mark.skipif(not REINIT_HOST.exists(), reason="no embedding host (the interpreter's embedding library is missing)")
def test_a_second_interpreter_in_the_process_gets_a_working_module_and_each_end_closes_the_port(tmp_path):
    journal = tmp_path / "journal.jsonl"
    (tmp_path / "Documents").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VTENG_SIM_", "XDG_", "PYTHON"))}
    env.update(HOME=str(tmp_path), PYTHONPATH=str(BUILD_DIR), VTENG_SIM_JOURNAL=str(journal),
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([str(REINIT_HOST), "2", EACH_LIFE], capture_output=True, text=True, env=env,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lives = []  # the library's calls in each of its loads, which the journal starts with a session record
    for entry in map(json.loads, journal.read_text().splitlines()):
        if "session" in entry:
            lives.append([])
        else:
            lives[-1].append(entry["fn"])
    assert len(lives) == 2, "each life loaded the library afresh"
    for calls in lives:
        assert calls[0] == "init_tmbs_config" and "move_jog" in calls, calls
        assert calls[-1] == "close_tmbs" and calls.count("close_tmbs") == 1, calls
