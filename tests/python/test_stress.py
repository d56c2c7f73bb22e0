"""Several threads calling the module at random, valid and invalid calls,
single IDs and lists, with waits on an actuator that never finishes: every
call answers as documented, no actuator is sent anywhere its script did not
ask, the module's tracked positions agree with the simulator's, and the
process ends cleanly with the port closed."""

import collections

SIX = [0, 1, 2, 3, 4, 5]
NEVER_FINISHES = 5
UNITS_PER_MM = 266
CENTER = -50 * UNITS_PER_MM
PROBE_MM = 47.3  # the last move every ID is given: where its tracking says it goes

# Each thread draws calls from its own seeded generator until its share of the
# work is done; a call is the method, its arguments and what it must answer:
# True, a bool (a start is refused when another thread moved the actuator since
# its load_position, or started or cleared what was stored), or the exception
# of a bad argument. Two threads also wait once each on the actuator that never
# finishes, holding the group lock for the whole wait while the others queue
# for it; that actuator gets immediate moves and settings from every thread,
# but stored commands only from those waits (a homing: stored whatever the
# position, so its start always starts a move), which no other thread can
# start or clear first.
WORKERS = """
import random, threading

ALIVE = [0, 1, 2, 3, 4]          # actuators whose moves end
ALL = ALIVE + [NEVER_FINISHES]
requested = collections.defaultdict(set)   # ID -> device targets asked for with a valid mm
requested_lock = threading.Lock()

def mm_ok(r):
    return round(r.uniform(5.1, 94.9), 1)

def mm_bad(r):
    return r.choice([5.0, 95.0, -20.0, 0.0, 1e308, float("nan"), float("inf"), 120.0])

def ids_ok(r, pool):
    if r.random() < 0.5:
        return r.choice(pool)
    return r.sample(pool, r.randint(1, len(pool)))

def ids_bad(r):
    return r.choice([
        (-1, "ValueError"), (16, "ValueError"), (9, "ValueError"), (2**40, "OverflowError"),
        ("a", "TypeError"), (1.5, "TypeError"), (None, "TypeError"),
        ([], "ValueError"), ([0, 16], "ValueError"), ([1, 9], "ValueError"), ([2, 2], "ValueError"),
        ([3, 0, 3], "ValueError"), ([0, "a"], "TypeError"), ([1, 2**40], "ValueError"),
    ])

def as_list(ids):
    return ids if isinstance(ids, list) else [ids]

def ask(ids, mm):
    with requested_lock:
        for i in as_list(ids):
            requested[i].add(int(-(mm * UNITS_PER_MM)))

def moves(r):
    mm, ids = mm_ok(r), ids_ok(r, ALL)
    ask(ids, mm)
    return [("go_position", (mm, ids), True)]

def stored_moves(r):
    mm, ids = mm_ok(r), ids_ok(r, ALIVE)
    ask(ids, mm)
    return [("load_position", (mm, ids), True), (r.choice(["submit", "submit_check"]), (ids,), bool)]

def homing_or_centring(r):
    ids = ids_ok(r, ALIVE)
    return [(r.choice(["go_home", "go_center"]), (ids,), True), ("submit_check", (ids,), bool)]

def starts_and_clears(r):
    ids = ids_ok(r, ALIVE)
    return [r.choice([("submit", (ids,), bool), ("submit_check", (ids,), bool), ("clear_position", (ids,), True)])]

def out_of_range(r):
    return [(r.choice(["go_position", "load_position"]), (mm_bad(r), ids_ok(r, ALL)), False)]

def bad_ids(r):
    ids, error = ids_bad(r)
    return [r.choice([(r.choice(["go_position", "load_position"]), (mm_ok(r), ids), error),
                      (r.choice(["submit", "submit_check", "clear_position", "go_home", "go_center"]), (ids,), error)])]

def bad_mm(r):
    return [(r.choice(["go_position", "load_position"]), (r.choice(["x", None, ["a"]]), 0), "TypeError")]

def settings(r):
    ids = ids_ok(r, ALL)
    return [r.choice([("set_speed", (r.randint(100, 15000), ids), True),
                      ("set_accel", (r.randint(1, 1000), ids), True),
                      ("set_home_speed", (r.randint(100, 5000), ids), True),
                      ("set_speed_accel", (r.randint(100, 15000), r.randint(1, 1000), ids), True),
                      ("set_default_speed", (ids,), True)])]

def bad_settings(r):
    ids = ids_ok(r, ALL)
    return [r.choice([("set_speed", (r.choice([99, 15001, -5]), ids), False),
                      ("set_accel", (r.choice([0, 1001]), ids), False),
                      ("set_speed_accel", (5000, 0, ids), False),
                      ("set_speed", (2**40, ids), "OverflowError"),
                      ("set_accel", ("fast", ids), "TypeError")])]

def questions(r):
    return [r.choice([("check_scn", (), True), ("check_scn", (3,), True),
                      ("get_device_info", ("Version",), "0.2.0.4 (Full)"),
                      ("get_device_info", ("name",), "vtscn"),
                      ("get_device_info", ("TYPE",), 16),
                      ("get_device_info", ("ticks",), int),
                      ("get_device_info", ("bogus",), "ValueError"),
                      ("get_device_info", (5,), "ValueError")])]

KINDS = [moves, moves, stored_moves, stored_moves, homing_or_centring, starts_and_clears, out_of_range,
         bad_ids, bad_ids, bad_mm, settings, bad_settings, questions]

def wait_on_the_never_finishing(r):
    ids = [NEVER_FINISHES] + r.sample(ALIVE, r.randint(0, 2))
    return [("go_home", (ids,), True), ("submit_check", (ids,), False)]

def matches(answer, expected):
    if isinstance(expected, type):
        return type(answer) is expected
    return type(answer) is type(expected) and answer == expected

def worker(index, seed, calls_each, wait_at, counts, wrong):
    r = random.Random(seed)
    for n in range(calls_each):
        batch = wait_on_the_never_finishing(r) if n == wait_at else r.choice(KINDS)(r)
        for name, args, expected in batch:
            try:
                answer = getattr(vtscn, name)(*args)
                got, ok = repr(answer), matches(answer, expected)
                counts[got if isinstance(answer, bool) else "value"] += 1
            except Exception as e:
                got, ok = f"{type(e).__name__}({e})", type(e).__name__ == expected
                counts[type(e).__name__] += 1
            if not ok:
                wanted = getattr(expected, "__name__", expected)
                wrong.append(f"thread {index} call {n}: {name}{args!r} gave {got}, expected {wanted}")

call("init", 3, ALL)
counts, wrong = collections.Counter(), []
threads = [threading.Thread(target=worker, args=(i, SEED + i, CALLS_EACH, WAIT_AT.get(i), counts, wrong))
           for i in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
record("wrong", wrong)
record("counts", dict(counts))
record("requested", {i: sorted(v) for i, v in requested.items()})
call("go_position", PROBE_MM, ALL)
"""


def commanded_targets(journal):
    """Per ID, where the accepted commands add up to, walked through the
    journal: immediate steps add at once; a stored step, centre or homing
    counts when a start of it is accepted, and is gone once cleared or used.
    Also every target the simulator planned a move to."""
    target = collections.Counter()
    stored = {}
    planned = collections.defaultdict(list)
    for e in journal:
        fn, args, ok = e["fn"], e["args"], e["ret"] == 1
        if fn == "move_jog" and ok:
            target[args[0]] += args[1]
        elif fn == "hmove_jog" and ok:
            stored[args[0]] = ("step", args[1])
        elif fn == "hmove_abs" and ok:
            stored[args[0]] = ("at", args[1])
        elif fn == "hmove_org" and ok:
            stored[args[0]] = ("at", 0)
        elif fn == "clear_preload_command" and ok:
            stored.pop(args[0], None)
        elif fn == "start_preload_command" and ok:
            kind, value = stored.pop(args[0])
            target[args[0]] = target[args[0]] + value if kind == "step" else value
        if "move" in e:
            planned[args[0]].append(e["move"]["to"])
    return target, planned


def test_threads_calling_at_random_keep_every_actuator_where_its_script_asked(scenario):
    config = {"time_scale": 1000, "ids": SIX, "actuators": {str(NEVER_FINISHES): {"never_finish": True}}}
    settings = {"SEED": 20240611, "THREADS": 5, "CALLS_EACH": 800, "WAIT_AT": {0: 40, 3: 500},
                "NEVER_FINISHES": NEVER_FINISHES, "UNITS_PER_MM": UNITS_PER_MM, "PROBE_MM": PROBE_MM}
    code = "import collections\n" + "".join(f"{k} = {v!r}\n" for k, v in settings.items()) + WORKERS
    run = scenario(code, config=config, timeout=240)

    assert run.returncode == 0, f"exit status {run.returncode}: {run.stderr[-3000:]}"
    assert run.results[0] == ["ok", True], run.results[:1]
    (_, wrong), (_, counts), (_, requested) = run.results[1:4]
    assert wrong == [], f"{len(wrong)} calls answered otherwise than documented, the first: {wrong[:10]}"
    assert run.results[4] == ["ok", True], "the probe moved every ID"
    # The mix did what it is for: calls accepted and refused, every kind of
    # bad argument.
    assert {"True", "False", "ValueError", "TypeError", "OverflowError"} <= counts.keys(), counts

    target, planned = commanded_targets(run.journal)
    probe = int(-(PROBE_MM * UNITS_PER_MM))
    allowed = {int(i): set(v) | {0, CENTER, probe} for i, v in requested.items()}
    for i in SIX:
        strays = [to for to in planned[i] if int(to) not in allowed[i]]
        assert strays == [], f"ID {i} was sent where no call asked: {strays[:5]}"
        assert planned[i][-1] == target[i] == probe, \
            f"ID {i}: the accepted steps add up to {target[i]}, the simulator's last target is {planned[i][-1]}"
    polls = [e for e in run.fns("check_status") if e["args"] == [NEVER_FINISHES]]
    assert len(polls) > 2 * 5000, "both waits on the never-finishing actuator ran to their end"
    assert run.fns("reset_alarm") == [], "no alarm was found"
    assert run.journal[-1]["fn"] == "close_tmbs"
