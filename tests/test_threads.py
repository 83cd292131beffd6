"""Threads: results that do not depend on the number of worker threads, calls
from several Python threads at once (checked against serial results), the
interpreter lock released while native code works, the thread-count setting,
and batch calls in a child made by fork."""

import multiprocessing
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import sorvat
from helpers import module_of, xorshift32
from sorvat.worlds import world_map

F = np.float32


@pytest.fixture
def threads_restored():
    """Restores the thread count a test changes."""
    before = sorvat.get_num_threads()
    yield
    sorvat.set_num_threads(before)


def random_states(rng, n, dim, m):
    """Poses spread over the floor plan (some inside walls), other state values small."""
    states = np.zeros((n, dim), F)
    states[:, 0] = rng.uniform(0, m.width() * m.scale(), n)
    states[:, 1] = rng.uniform(0, m.height() * m.scale(), n)
    states[:, 2] = rng.uniform(-4, 4, n)
    states[:, 3:] = rng.normal(0, 0.5, (n, dim - 3))
    return states


def episode(native, m, n, beams):
    """States, flags and scans of a seeded episode of n dynamic single-track cars."""
    rng = np.random.default_rng(n)
    pool = native.BicycleDynPolyBatchSim(n)
    pool.set_map(m)
    pool.set_state(random_states(rng, n, 7, m), rng.random(n) < 0.9)
    for _ in range(3):
        pool.step(rng.normal(0, 2, (n, 2)).astype(F), 0.05)
    pool.reset(rng.random(n) < 0.1)
    out = {"states": np.zeros((n, 7), F), "hits": np.zeros(n, bool), "scan": np.zeros((n, beams), F)}
    pool.get_state(out["states"])
    pool.collided(out["hits"])
    pool.get_range(out["scan"], beams, 4.7, 8.0)
    return out


def partitioned_draws(seed, n, parts, mask, count):
    """Map index drawn by each simulator: the indices cut into `parts` static
    chunks (the first n mod parts one longer), chunk w drawing from one seed
    variable starting at seed + w for its selected simulators in order; -1 for
    unselected ones."""
    out = np.full(n, -1)
    q, r = divmod(n, parts)
    begin = 0
    for w in range(parts):
        end = begin + q + (w < r)
        s = (seed + w) & 0xFFFFFFFF
        for i in range(begin, end):
            if mask[i]:
                s = xorshift32(s)
                out[i] = s % count
        begin = end
    return out


def test_results_do_not_depend_on_the_thread_count(threads_restored):
    m = world_map("floor_plan")
    m.update_dist(1.0)
    maps = [sorvat.Map.from_array(np.full((k, k), -1, np.int8), 0.1) for k in (3, 4, 5)]
    collection = sorvat.MapCollection(3)
    for k in maps:
        collection.add_map(k)
    n = 40000  # large enough for every operation to be shared among threads
    mask = np.random.default_rng(1).random(n) < 0.7
    results = {}
    for threads in (1, 2, 3, 8):
        sorvat.set_num_threads(threads)
        results[threads] = {**episode(sorvat._native_host, m, 3000, 64),
                            "one": episode(sorvat._native_host, m, 1, 1081)["scan"],
                            "navigation": navigation_steps(1000, 20)}
        pool = sorvat.DiffDriveCircleBatchSim(n)
        pool.sample_map_from_collection(collection, 12345, mask)
        drawn = np.array([pool.get_map_single(i).width() - 3 if mask[i] else -1 for i in range(n)])
        np.testing.assert_array_equal(drawn, partitioned_draws(12345, n, threads, mask, 3))
    for threads in (2, 3, 8):
        for key, want in results[1].items():
            np.testing.assert_array_equal(results[threads][key], want, err_msg=f"{key}, {threads} threads")


def navigation_steps(n, steps):
    """The observations and rewards of a navigation environment of n robots
    over some steps from a fixed seed (its rows are written by the threads)."""
    from sorvat.envs import NavigationVectorEnv

    env = NavigationVectorEnv(n)
    obs, _ = env.reset(seed=0)
    rng = np.random.default_rng(0)
    out = [obs]
    for _ in range(steps):
        actions = rng.uniform(env.single_action_space.low, env.single_action_space.high, (n, 2)).astype(F)
        obs, reward, *_ = env.step(actions)
        out += [obs, reward[:, None]]
    return np.concatenate(out, axis=1)


def scan_of(native, pool, n, beams=32):
    out = np.zeros((n, beams), F)
    pool.get_range(out, beams, 3.0, 6.0)
    return out


def test_concurrent_callers_match_serial_results(native):
    """Threads hammer their own pools, a shared pool and a shared map whose
    distance field is being rebuilt, for about a second; every result must
    equal a serial one, and a call on the shared pool sees one whole state,
    never parts of two."""
    m = world_map("floor_plan", module_of(native))
    m.update_dist(0.5)
    n = 256
    rng = np.random.default_rng(3)
    own = []
    for k in range(2):
        pool = native.DiffDriveCircleBatchSim(n)
        pool.set_map(m)
        pool.set_state(random_states(rng, n, 3, m))
        hits = np.zeros(n, bool)
        pool.collided(hits)
        own.append((pool, scan_of(native, pool, n), hits))
    shared = native.DiffDrivePolyBatchSim(n)
    shared.set_map(m)
    variants = [random_states(rng, n, 3, m) for _ in range(2)]
    wanted = []
    for states in variants:
        shared.set_state(states)
        wanted.append(scan_of(native, shared, n))
    assert not np.array_equal(*wanted)
    field = m.dist_array()

    errors = []
    deadline = time.monotonic() + 1.0

    def checked(fn):
        def run():
            try:
                while time.monotonic() < deadline:
                    fn()
            except Exception as e:  # reported by the main thread
                errors.append(e)
        return run

    def own_pool(k):
        pool, scan, hits = own[k]

        def once():
            got = np.zeros(n, bool)
            pool.collided(got)
            np.testing.assert_array_equal(got, hits)
            np.testing.assert_array_equal(scan_of(native, pool, n), scan)
        return once

    def writer():
        for states in variants:
            shared.set_state(states)

    def reader():
        got = scan_of(native, shared, n)
        assert any(np.array_equal(got, w) for w in wanted), "a scan mixes two states"

    def rebuild():
        m.update_dist(0.5)

    workers = [threading.Thread(target=checked(f))
               for f in (own_pool(0), own_pool(1), writer, reader, reader, rebuild)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors, errors[0]
    np.testing.assert_array_equal(m.dist_array(), field)


def test_python_threads_run_during_long_calls(native, threads_restored):
    """A Python thread that wakes every millisecond keeps taking steps while
    long scans run: it has steps well inside each scan, which a call holding
    the interpreter lock would make impossible. Counted, not timed, so that
    a busy machine makes no difference."""
    sorvat.set_num_threads(1)
    m = world_map("floor_plan", module_of(native))
    n = 4096
    pool = native.DiffDriveCircleBatchSim(n)
    pool.set_map(m)
    pool.set_state(random_states(np.random.default_rng(5), n, 3, m))
    scan = np.zeros((n, 1080), F)
    steps, stop = [], threading.Event()

    def stepper():
        while not stop.is_set():
            steps.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=stepper)
    t.start()
    windows = []  # one call each (about 0.15 s here; longer on a busy machine)
    try:
        while len(steps) < 2:  # the thread is stepping
            time.sleep(0.01)
        for _ in range(3):
            start = time.monotonic()
            pool.get_range(scan, 1080, 4.7, 30.0)
            windows.append((start, time.monotonic()))
    finally:
        stop.set()
        t.join()
    for begin, end in windows:
        margin = (end - begin) / 4
        inside = sum(begin + margin < s < end - margin for s in steps)
        assert inside >= 1, f"no step of the other thread inside a {end - begin:.3f} s call"


@pytest.mark.parametrize("bad", [0, -1, 1025, 2.5, "2", None, True])
def test_set_num_threads_refuses_bad_counts(bad, threads_restored):
    sorvat.set_num_threads(3)
    with pytest.raises(ValueError, match="set_num_threads: n must be a whole number from 1 to 1024"):
        sorvat.set_num_threads(bad)
    assert sorvat.get_num_threads() == 3
    sorvat.set_num_threads(np.int64(1024))
    assert sorvat.get_num_threads() == 1024


@pytest.mark.parametrize("env, want", [
    ("3", 3), ("1", 1), ("4,2", 4), ("", None), ("many", None), (None, None),
])
def test_default_thread_count_honours_omp_num_threads(env, want):
    """OMP_NUM_THREADS (as Ray sets it) decides the default; when it is unset
    or meaningless, the CPUs this process may run on do."""
    environ = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if env is not None:
        environ["OMP_NUM_THREADS"] = env
    out = subprocess.run([sys.executable, "-c", "import sorvat; print(sorvat.get_num_threads())"],
                         env=environ, capture_output=True, text=True, check=True, cwd="/")
    assert int(out.stdout) == (want or len(os.sched_getaffinity(0)))


FOLLOWS_THE_VARIABLE = """
import os, numpy as np, sorvat
pool = sorvat.DiffDriveCircleBatchSim(4)
seen = []
for value in ["2", "1", "3", "1", "junk"]:  # as Ray sets it between tasks of one worker
    os.environ["OMP_NUM_THREADS"] = value
    pool.step(np.zeros((4, 2), np.float32), 0.1)
    seen.append(sorvat.get_num_threads())
sorvat.set_num_threads(2)
os.environ["OMP_NUM_THREADS"] = "3"
seen.append(sorvat.get_num_threads())
print(seen, len(os.sched_getaffinity(0)))
"""


def test_thread_count_follows_omp_num_threads_between_calls():
    """Ray changes OMP_NUM_THREADS between tasks in one worker: each call
    follows it, until set_num_threads sets the count for good."""
    out = subprocess.run([sys.executable, "-c", FOLLOWS_THE_VARIABLE], capture_output=True, text=True,
                         timeout=60, cwd="/")
    seen, cpus = out.stdout.rsplit(" ", 1)
    assert seen == str([2, 1, 3, 1, int(cpus), 2]), out.stderr


def _fleet_scan():
    m = world_map("floor_plan")
    pool = sorvat.DiffDriveCircleBatchSim(64)
    pool.set_map(m)
    pool.set_state(random_states(np.random.default_rng(9), 64, 3, m))
    return scan_of(sorvat, pool, 64, 1080)


def _scan_in_child(conn):
    conn.send(_fleet_scan())


def test_forked_child_runs_batch_calls(threads_restored):
    """After the parent ran shared calls, a child made by fork runs its own."""
    sorvat.set_num_threads(2)
    want = _fleet_scan()  # the parent's helpers are now running
    parent, child = multiprocessing.Pipe()
    proc = multiprocessing.get_context("fork").Process(target=_scan_in_child, args=(child,))
    proc.start()
    try:
        assert parent.poll(30), "the forked child did not finish its scan"
        np.testing.assert_array_equal(parent.recv(), want)
    finally:
        proc.join(5)
        if proc.is_alive():
            proc.kill()


INTERRUPTED_SCAN = """
import signal, time, numpy as np, sorvat
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
from sorvat.worlds import world_map
m = world_map("floor_plan")
n = 20000
pool = sorvat.DiffDriveCircleBatchSim(n)
pool.set_map(m)
states = np.zeros((n, 3), np.float32)
states[:, :2] = 5.0
states[:, 2] = np.linspace(-3, 3, n)
pool.set_state(states)
scan = np.zeros((n, 1080), np.float32)
print("start", flush=True)
try:
    pool.get_range(scan, 1080, 6.0, float("inf"))  # several seconds
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("rows left", int((scan == 0).all(axis=1).sum()), flush=True)
out = np.zeros((n, 3), np.float32)
pool.get_state(out)
print("usable" if np.array_equal(out, states) else "broken", flush=True)
"""


@pytest.mark.parametrize("threads", ["1", "2"])
def test_ctrl_c_stops_a_long_call(threads):
    """SIGINT during a long scan raises KeyboardInterrupt before the scan is
    done (serial and shared calls: rows are left unwritten), and the pool
    stays usable."""
    import signal

    env = dict(os.environ, OMP_NUM_THREADS=threads)
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SCAN], stdout=subprocess.PIPE, text=True,
                            env=env, cwd="/")
    try:
        assert proc.stdout.readline().strip() == "start"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline().strip() == "interrupted"
        left = int(proc.stdout.readline().split()[-1])
        assert 0 < left < 20000, "the scan was not stopped before its end"
        assert proc.stdout.readline().strip() == "usable"
    finally:
        proc.kill()
        proc.wait()


INTERRUPTED_ROLLOUT = """
import signal, sys, numpy as np, sorvat
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
from sorvat.worlds import world_map
F = np.float32
n, horizon, group = (int(a) for a in sys.argv[1:])
m = world_map("floor_plan")
table = np.random.default_rng(2).uniform(0, 1, (m.height(), m.width())).astype(F)
def pool():
    p = sorvat.BicycleDynPolyBatchSim(n)
    p.set_map(m)
    p.set_group_size(group)
    start = np.zeros((n, 7), F)
    start[:, :2] = 5.0
    start[:, 3] = 0.5
    p.set_state(start)
    return p
inputs = np.random.default_rng(1).uniform(-0.5, 0.5, (horizon, n, 2)).astype(F)
given = inputs.copy()
interrupted, cost = pool(), np.full(n, np.nan, F)
print("start", flush=True)
try:
    interrupted.rollout(inputs, F(0.01), cost=cost, cost_map=table, noise=[0.1, 0.1], seed=3)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
changed = (inputs != given).any(axis=2)
k = int(changed[:, 0].sum())  # steps whose inputs got their noise
print("steps", k, flush=True)
print("whole steps", bool((changed[:k].all() and not changed[k:].any())), flush=True)
# the first k steps, replayed with the noisy inputs they had, give the same states and costs
replay, again = pool(), np.full(n, np.nan, F)
replay.rollout(inputs[:k], F(0.01), cost=again, cost_map=table)
a, b = np.empty((n, 7), F), np.empty((n, 7), F)
interrupted.get_state(a)
replay.get_state(b)
# (k = 0: the signal may have come before the call began, leaving cost as it was)
print("replayed", bool(a.tobytes() == b.tobytes() and (cost.tobytes() == again.tobytes() or k == 0)), flush=True)
"""


@pytest.mark.parametrize("n,horizon,group", [(16, 1_500_000, 1), (4096, 6000, 1), (64, 250_000, 2)])
def test_ctrl_c_stops_a_long_noisy_rollout_between_whole_steps(n, horizon, group):
    """SIGINT during a long rollout with noise (one simulator chunk, many
    chunks, groups stepped step by step) raises KeyboardInterrupt before the
    horizon's end, after k whole steps: inputs[:k] hold their noise and the
    rest are untouched, and states and costs are those of the k steps."""
    import signal

    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_ROLLOUT, str(n), str(horizon), str(group)],
                            stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        assert proc.stdout.readline().strip() == "start"
        time.sleep(0.1)  # the rollout takes about a second on an idle machine
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline().strip() == "interrupted"
        k = int(proc.stdout.readline().split()[-1])
        assert 0 <= k < horizon
        assert proc.stdout.readline().strip() == "whole steps True"
        assert proc.stdout.readline().strip() == "replayed True"
    finally:
        proc.kill()
        proc.wait()


def test_async_vector_env_forked_after_shared_calls(threads_restored):
    """Gymnasium's AsyncVectorEnv with fork, made after this process ran
    shared calls: its workers step their environments."""
    import gymnasium

    sorvat.set_num_threads(2)
    _fleet_scan()  # helpers running in the parent
    envs = gymnasium.vector.AsyncVectorEnv(
        [lambda: gymnasium.make("sorvat.envs:sorvat/Navigation-v0") for _ in range(2)], context="fork")
    try:
        obs, _ = envs.reset(seed=0)
        for _ in range(3):
            obs, *_ = envs.step(envs.action_space.sample())
        assert obs.shape[0] == 2 and np.isfinite(obs).all()
    finally:
        envs.close(terminate=True)


HELPERS_RETIRE = """
import os, time, numpy as np, sorvat
from sorvat.worlds import world_map
def threads():
    return len(os.listdir("/proc/self/task"))
m = world_map("floor_plan")
pool = sorvat.DiffDriveCircleBatchSim(4096)
pool.set_map(m)
scan = np.zeros((4096, 64), np.float32)
before = threads()
sorvat.set_num_threads(16)
pool.get_range(scan, 64, 3.0, 5.0)
many = threads()
sorvat.set_num_threads(2)
for _ in range(1000):  # helpers leave when they next look for work
    if threads() <= before + 1:
        break
    time.sleep(0.01)
again = np.zeros_like(scan)
pool.get_range(again, 64, 3.0, 5.0)
print(many - before, threads() - before, np.array_equal(scan, again))
"""


def test_helper_threads_leave_when_the_count_goes_down():
    """16 threads make 15 helpers; back to 2, all but one leave, and calls
    still give the same results."""
    out = subprocess.run([sys.executable, "-c", HELPERS_RETIRE], capture_output=True, text=True, timeout=60,
                         cwd="/")
    assert out.stdout.split() == ["15", "1", "True"], (out.stdout, out.stderr)
