"""Threads and processes: the interpreter lock serialises the module's calls,
so per-ID tracking stays consistent; two processes load the module at once."""

import os
import subprocess
import sys
import threading

from conftest import BUILD_DIR


def test_two_threads_on_two_ids_keep_their_tracking(scenario):
    run = scenario(
        """
        import threading
        errors = []

        def drive(axis, offset):
            try:
                for i in range(400):
                    if not vtscn.go_position(offset + (10.0 if i % 2 else 20.0) + (i % 7), axis):
                        errors.append((axis, i))
                vtscn.go_position(offset + 33.0, axis)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        call("init", 3, [0, 1])
        threads = [threading.Thread(target=drive, args=(0, 0.0)), threading.Thread(target=drive, args=(1, 40.0))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        RESULTS.append(["errors", errors])
        json.dump(RESULTS, open(os.environ["SCENARIO_RESULTS"], "w"))
        """,
        config={"time_scale": 1000000},
    )
    assert run.results == [["ok", True], ["errors", []]]
    for axis, final in ((0, 33.0), (1, 73.0)):
        moves = [e for e in run.fns("move_jog") if e["args"][0] == axis]
        assert all(e["ret"] == 1 for e in moves)
        assert sum(e["args"][1] for e in moves) == int(-(final * 266.0)), "the steps add up to the last target"
        assert moves[-1]["pos"] == int(-(final * 266.0))
    times = [e["t_ms"] for e in run.journal]
    assert times == sorted(times), "one call at a time"


def test_a_wait_holds_the_interpreter_lock(scenario):
    run = scenario(
        """
        import threading, time
        call("init", 3, 2)
        ticks = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1

        vtscn.load_position(60.0, 2)
        counter = threading.Thread(target=count)
        counter.start()
        time.sleep(0.05)
        before = ticks[0]
        t = time.monotonic()
        vtscn.submit_check(2)
        waited = time.monotonic() - t
        during = ticks[0] - before
        # The same time spent in a call that does release the lock.
        before = ticks[0]
        time.sleep(waited)
        sleeping = ticks[0] - before
        stop.set()
        counter.join()
        RESULTS.append(["wait", waited > 0.3, during, sleeping])
        json.dump(RESULTS, open(os.environ["SCENARIO_RESULTS"], "w"))
        """,
        config={"time_scale": 1, "ids": [2]},
    )
    assert run.results[0] == ["ok", True]
    kind, waited_long, during, sleeping = run.results[1]
    assert waited_long, "a 60 mm move takes most of a second"
    # The other thread runs only around the call (a switch interval as it is
    # entered and left), not during the wait, unlike during a sleep.
    assert during < sleeping / 10, (during, sleeping)


def test_two_processes_load_the_module_at_once(tmp_path):
    script = "import vtscn, sys; sys.exit(0 if vtscn.get_device_info('type') == 16 else 1)"
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR), HOME=str(tmp_path))
    barrier = threading.Barrier(2)
    codes = []

    def start():
        barrier.wait()
        codes.append(subprocess.run([sys.executable, "-c", script], env=env, timeout=60).returncode)

    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert codes == [0, 0]
