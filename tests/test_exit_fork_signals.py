"""Interpreter exit, fork() and signal handlers while batch calls run on other
threads, and a writer (update_dist) among many readers.

Each case runs in a child process with a timeout, so that an abort or a hang
fails the test instead of the suite. The children make long calls (a second
or so of scanning) so that the other threads are inside one at the moment
that matters."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BACKENDS

TESTS = Path(__file__).resolve().parent
BACKEND_IDS = [p.id for p in BACKENDS if p.id != "gpu"]
EMULATED = next(p.values[0] for p in BACKENDS if p.id == "gpu_emulated")

# The child's set-up: `native` (the backend's module), `arr` (hands a numpy
# array to it), `m` (a 10 m map with its distance field), and long_scan(pool),
# which scans the whole fan of a large pool with beams of unlimited range.
PRELUDE = """
import importlib.util, os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {tests!r})
if {module!r} == "host":
    import sorvat._native_host as native
    arr = lambda a: a
else:
    spec = importlib.util.spec_from_file_location("_native_gpu_emulated", {module!r})
    native = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(native)
    from device_arrays import label as arr
from sorvat.worlds import world_map
if {module!r} == "host":
    m = world_map("floor_plan", native)
else:  # the emulated device computes distance fields slowly: a smaller map
    walls = np.full((100, 100), -1, np.int8)
    walls[[0, -1], :] = walls[:, [0, -1]] = 1
    m = native.Map.from_array(walls, 0.1)
m.update_dist(1.0)
N = {n}

def make_pool(n=N):
    pool = native.DiffDriveCircleBatchSim(n)
    pool.set_map(m)
    states = np.zeros((n, 3), np.float32)
    states[:, :2] = 5.0
    states[:, 2] = np.linspace(-3, 3, n)
    pool.set_state(arr(states))
    return pool, states

def long_scan(pool, n=N):
    scan = np.zeros((n, 1080), np.float32)
    pool.get_range(arr(scan), 1080, 6.0, float("inf"))
    return scan
"""


def child(backend, body, n=8000):
    module = "host" if backend == "host" else EMULATED.__file__
    return PRELUDE.format(tests=str(TESTS), module=module, n=n) + body


def run(script, timeout=60, env=None):
    """Runs a child to its end: (exit code, stdout, stderr); a hang fails."""
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                             env=env, cwd="/")
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child hung for {timeout} s; its output: {e.stdout!r} {e.stderr!r}")
    return out.returncode, out.stdout, out.stderr


@pytest.fixture(params=BACKEND_IDS)
def backend(request):
    if request.param == "gpu_emulated" and not EMULATED:
        pytest.skip("emulated GPU module not built")
    return request.param


EXIT_WITH_CALLS_RUNNING = """
def work():
    pool, _ = make_pool()
    inside.release()
    while True:
        long_scan(pool)
        m.update_dist(1.0)
inside = threading.Semaphore(0)
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
for _ in range(3):
    inside.acquire()
time.sleep(0.3)  # the threads are inside their calls now
print("leaving", flush=True)
sys.exit(7)
"""


def test_interpreter_exit_while_daemon_threads_are_inside_calls(backend):
    """The program's exit code, nothing on stderr, no abort: three times."""
    for _ in range(3):
        code, out, err = run(child(backend, EXIT_WITH_CALLS_RUNNING))
        assert (code, out, err) == (7, "leaving\n", "")


SHUTDOWN_INTERRUPTED = """
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
def work():
    pool, _ = make_pool()
    while True:
        long_scan(pool)
for _ in range(2):
    threading.Thread(target=work).start()
print("ready", flush=True)
"""


def test_ctrl_c_while_python_waits_for_threads_inside_calls():
    """The main script ends; Python waits for its non-daemon threads, which
    are inside long calls; Ctrl-C twice ends the wait, then the process."""
    for _ in range(2):
        proc = subprocess.Popen([sys.executable, "-c", child("host", SHUTDOWN_INTERRUPTED)], cwd="/",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "ready\n"
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            code = proc.wait(30)
        except subprocess.TimeoutExpired:
            pytest.fail("the process did not exit after Ctrl-C")
        finally:
            proc.kill()
            proc.communicate()
        assert code in (0, 1, -signal.SIGINT, 128 + signal.SIGINT), code  # never an abort (-6)


FORK_WHILE_ANOTHER_THREAD_CALLS = """
pool, states = make_pool()
col = native.MapCollection(4)
col.add_map(m)
inside = threading.Event()
def work():
    inside.set()
    for _ in range(2):
        {call}
t = threading.Thread(target=work)
t.start()
inside.wait()
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    out = np.zeros((N, 3), np.float32)
    pool.get_state(arr(out))
    hits = np.zeros(N, bool)
    pool.collided(arr(hits))
    m.update_dist(1.0)
    count = col.get_count()
    col.add_map(m)
    os._exit(0 if np.array_equal(out, states) and col.get_count() == count + 1 else 3)
_, status = os.waitpid(pid, 0)
t.join()
print(os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.parametrize("call", ["long_scan(pool)", "m.update_dist(1.0)",
                                  "col.add_map(m); col.get(0); col.sample(5)"])
def test_forked_child_gets_working_pools_maps_and_collections(backend, call):
    """fork() while another thread is inside a call on the pool, the map or
    the collection: the child's calls on all three run and see whole data."""
    code, out, err = run(child(backend, FORK_WHILE_ANOTHER_THREAD_CALLS.format(call=call)))
    assert (code, out.strip()) == (0, "0"), err


FORK_WHILE_MAIN_THREAD_CALLS = """
pool, states = make_pool()
status = []
def fork_soon():
    time.sleep(0.3)  # the main thread is inside its scan, looking for Ctrl-C now and then
    pid = os.fork()
    if pid == 0:
        out = np.zeros((N, 3), np.float32)
        pool.get_state(arr(out))
        os._exit(0 if np.array_equal(out, states) else 3)
    status.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
t = threading.Thread(target=fork_soon)
t.start()
long_scan(pool)
long_scan(pool)
t.join()
print(status, flush=True)
"""


def test_fork_from_another_thread_while_the_main_thread_calls():
    """The forking thread holds the interpreter lock while it waits for the
    main thread's call, which takes that lock between chunks to look for
    Ctrl-C: neither waits for the other for good."""
    for _ in range(2):
        code, out, err = run(child("host", FORK_WHILE_MAIN_THREAD_CALLS), env=dict(os.environ, OMP_NUM_THREADS="2"))
        assert (code, out.strip()) == (0, "[0]"), err


SIGNAL_HANDLER_CALLS = """
pool, _ = make_pool(20000)
other, _ = make_pool(4)
outcome = []
def handler(signum, frame):
    try:
        {call}
        outcome.append("ran")
    except RuntimeError as e:
        outcome.append(str(e))
signal.signal(signal.SIGUSR1, handler)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
long_scan(pool, 20000)
print(outcome[0] if outcome else "no signal", flush=True)
"""


@pytest.mark.parametrize("call, ran", [
    ("pool.get_state(np.zeros((20000, 3), np.float32))", False),  # the interrupted call's pool
    ("m.update_dist(1.0)", False),  # its map, which the scan reads
    ("other.get_state(np.zeros((4, 3), np.float32))", True),
    ("other.get_range(np.zeros((4, 8), np.float32), 8, 1.0, 2.0)", True),  # reads the same map too
    ("m.dist_array()", True),
])
def test_signal_handler_calls_run_or_raise_at_once(call, ran):
    """Python runs a signal handler between the chunks of a long call on the
    main thread, while that call holds its pool and map: a call in the handler
    that needs them raises RuntimeError at once; others run."""
    code, out, err = run(child("host", SIGNAL_HANDLER_CALLS.format(call=call)), timeout=60)
    assert code == 0, err
    if ran:
        assert out.strip() == "ran"
    else:
        assert out.startswith("this call comes from a signal handler that interrupted a sorvat call"), out


WRITER_AMONG_READERS = """
done = [0]
stop = False
def read():
    pool, _ = make_pool(2000)
    scan = np.zeros((2000, 360), np.float32)
    while not stop:
        pool.get_range(arr(scan), 360, 6.0, 10.0)
        done[0] += 1
readers = [threading.Thread(target=read) for _ in range(3)]
for t in readers:
    t.start()
while done[0] < 6:
    time.sleep(0.01)
most = 0
for _ in range(8):
    before = done[0]
    m.update_dist(1.0)
    most = max(most, done[0] - before)
stop = True
for t in readers:
    t.join()
print(most, flush=True)
"""


def test_update_dist_waits_only_for_the_readers_already_in(backend):
    """Three threads scan pools that read the map without pause; while one
    update_dist waits for the map, each reader finishes at most the call it
    was in (and one it may have begun just before), however long it waits.
    Counted in calls, so a busy machine does not change the answer."""
    code, out, err = run(child(backend, WRITER_AMONG_READERS))
    assert code == 0, err
    assert int(out) <= 2 * 3, f"{out.strip()} reader calls finished while update_dist waited"
