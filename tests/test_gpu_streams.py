"""Calls on the caller's CUDA stream (the GPU module's keyword `stream`).

The emulated runtime queues work on a created stream and runs it only when
something waits for it, so a result read before the right wait is stale, a
missing order between two streams shows as work run in the wrong order, and
a call that waits when it should not shows in the event log (S: a wait for
the whole device, W: a wait for a stream or event).
"""

import ctypes
import subprocess
import sys

import numpy as np
import pytest
from conftest import BACKENDS
from device_arrays import CudaLabel, emulated_script

import sorvat

F = np.float32
EMULATED = next(p.values[0] for p in BACKENDS if p.id == "gpu_emulated")
pytestmark = pytest.mark.skipif(not EMULATED, reason="emulated GPU module not built")

GRID = np.int8([[-1, -1, -1, 1], [-1, -1, -1, -1], [-1, 1, -1, -1]])  # 1 occupied, -1 free
STATES = F([[0.5, 0.5, 0.0], [1.5, 1.5, 1.0], [2.5, 0.5, 2.0], [3.5, 2.5, -1.0]])
INPUTS = F([[1.0, 0.5], [0.5, -0.5], [0.0, 1.0], [2.0, 0.0]])
BEAMS, FOV, RMAX = 8, 3.0, 5.0


@pytest.fixture
def lib():
    lib = ctypes.CDLL(EMULATED.__file__)
    lib.sorvat_emulation_take_events.restype = ctypes.c_char_p
    lib.sorvat_emulation_stream_create.restype = ctypes.c_size_t
    lib.sorvat_emulation_stream_pending.restype = ctypes.c_uint64
    for f in ("stream_destroy", "stream_synchronize", "stream_pending"):
        getattr(lib, "sorvat_emulation_" + f).argtypes = [ctypes.c_size_t]
    lib.sorvat_emulation_stream_copy.argtypes = [ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.sorvat_emulation_stream_order.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    made = []

    def stream(nonblocking=True):
        h = lib.sorvat_emulation_stream_create(int(nonblocking))
        made.append(h)
        return h

    lib.stream = stream
    yield lib
    for h in made:
        lib.sorvat_emulation_stream_destroy(h)
    lib.sorvat_emulation_set_current_device(0)
    lib.sorvat_emulation_set_device_count(1)


class MethodStream:
    """A stream object as CuPy, PyTorch and cuda.core give it: __cuda_stream__() -> (version, handle)."""

    def __init__(self, handle):
        self.handle = handle

    def __cuda_stream__(self):
        return (0, self.handle)


class PropertyStream:
    """__cuda_stream__ as a property (early cuda.core)."""

    def __init__(self, handle):
        self.__cuda_stream__ = (0, handle)


class TorchStyleStream:
    """Only `cuda_stream`, as PyTorch's streams before __cuda_stream__."""

    def __init__(self, handle):
        self.cuda_stream = handle


STREAM_FORMS = {
    "int": lambda h: h,
    "__cuda_stream__ method": MethodStream,
    "__cuda_stream__ property": PropertyStream,
    "cuda_stream attribute": TorchStyleStream,
}


def gpu_map():
    m = EMULATED.Map.from_array(GRID, 1.0)
    m.update_dist(3.0)
    return m


def reference(steps=2):
    """The same calls on the CPU module: the bits every backend gives."""
    pool = sorvat.DiffDriveCircleBatchSim(4)
    m = sorvat.Map.from_array(GRID, 1.0)
    m.update_dist(3.0)
    pool.set_map(m)
    pool.set_state(STATES)
    for _ in range(steps):
        pool.step(INPUTS, 0.1)
    out, hits, scan = np.zeros((4, 3), F), np.zeros(4, bool), np.zeros((4, BEAMS), F)
    pool.get_state(out)
    pool.collided(hits)
    pool.get_range(scan, BEAMS, FOV, RMAX)
    return out, hits, scan


def outputs():
    return np.full((4, 3), -7, F), np.zeros(4, bool), np.full((4, BEAMS), -7, F)


def queue_calls(pool, stream):
    """reference()'s calls on a pool of the emulated module, on `stream`;
    their outputs (-7 until the calls have run)."""
    out, hits, scan = outputs()
    pool.set_state(CudaLabel(STATES.copy()), stream=stream)
    for _ in range(2):
        pool.step(CudaLabel(INPUTS.copy()), 0.1, stream=stream)
    pool.get_state(CudaLabel(out), stream=stream)
    pool.collided(CudaLabel(hits), stream=stream)
    pool.get_range(CudaLabel(scan), BEAMS, FOV, RMAX, stream=stream)
    return out, hits, scan


@pytest.mark.parametrize("form", STREAM_FORMS)
def test_calls_on_a_stream_are_queued_and_return_without_waiting(lib, form):
    """Every call given a stream only queues its kernels: no wait for the
    device or the stream, results stale until the stream is waited for,
    and then the CPU module's bits."""
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_map(gpu_map())
    s = lib.stream()
    lib.sorvat_emulation_take_events()
    out, hits, scan = queue_calls(pool, STREAM_FORMS[form](s))
    events = lib.sorvat_emulation_take_events().decode()
    assert "S" not in events and "W" not in events and events.count("L0") >= 6, events
    assert lib.sorvat_emulation_stream_pending(s) > 0
    assert (out == -7).all() and (scan == -7).all()  # nothing has run yet
    assert lib.sorvat_emulation_stream_synchronize(s) == 0
    want = reference()
    for got, expected in zip((out, hits, scan), want):
        np.testing.assert_array_equal(got, expected)


def test_arrays_are_taken_after_their_producers_work(lib):
    """An array is taken through __dlpack__(stream=...): its producer orders
    the work it queued on the array before the call's stream. The inputs
    here are written by a copy queued on another stream; without the
    exchange the step would read zeros."""
    producer, consumer = lib.stream(), lib.stream()

    def run(honour):
        pool = EMULATED.DiffDriveCircleBatchSim(4)
        pool.set_state(CudaLabel(STATES.copy()))
        source, inputs = INPUTS.copy(), np.zeros_like(INPUTS)
        lib.sorvat_emulation_stream_copy(producer, inputs.ctypes.data, source.ctypes.data, inputs.nbytes)
        order = (lambda s: lib.sorvat_emulation_stream_order(producer, s)) if honour else None
        label = CudaLabel(inputs, on_exchange=order)
        pool.step(label, 0.5, stream=consumer)
        out = np.zeros((4, 3), F)
        pool.get_state(CudaLabel(out), stream=consumer)
        lib.sorvat_emulation_stream_synchronize(consumer)
        lib.sorvat_emulation_stream_synchronize(producer)
        return out, label.exchanges

    ordered, exchanges = run(True)
    assert exchanges == [consumer]  # the call's stream, as DLPack names it
    host = sorvat.DiffDriveCircleBatchSim(4)
    host.set_state(STATES)
    host.step(INPUTS, 0.5)
    want = np.zeros((4, 3), F)
    host.get_state(want)
    np.testing.assert_array_equal(ordered, want)
    unordered, _ = run(False)  # the model bites: the step ran before the copy
    np.testing.assert_array_equal(unordered, STATES)


def test_the_legacy_default_stream_is_named_one_in_the_exchange(lib):
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    label = CudaLabel(STATES.copy())
    pool.set_state(label, stream=0)
    assert label.exchanges == [1]
    out = np.zeros((4, 3), F)
    pool.get_state(CudaLabel(out), stream=0)  # the legacy stream: work runs at once
    np.testing.assert_array_equal(out, STATES)


def test_a_pools_calls_on_two_streams_run_in_call_order(lib):
    """A call on a second stream follows the pool's work on the first (an
    event), even when only the second stream is waited for; and a call
    without a stream waits for both."""
    s1, s2 = lib.stream(), lib.stream()
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_map(gpu_map())
    out, hits, scan = outputs()
    pool.set_state(CudaLabel(STATES.copy()), stream=s1)
    pool.step(CudaLabel(INPUTS.copy()), 0.1, stream=s2)
    pool.step(CudaLabel(INPUTS.copy()), 0.1, stream=s1)
    pool.get_state(CudaLabel(out), stream=s2)
    pool.collided(CudaLabel(hits), stream=s2)
    pool.get_range(CudaLabel(scan), BEAMS, FOV, RMAX, stream=s1)
    lib.sorvat_emulation_stream_synchronize(s2)  # runs s1's work up to each of s2's waits
    want_state, want_hits, want_scan = reference()
    np.testing.assert_array_equal(out, want_state)
    np.testing.assert_array_equal(hits, want_hits)
    assert (scan == -7).all()  # s1's last call is still queued
    later = np.zeros((4, 3), F)
    lib.sorvat_emulation_take_events()
    pool.get_state(CudaLabel(later))  # no stream: waits for every stream first
    assert lib.sorvat_emulation_take_events().decode() == "SL0S"
    np.testing.assert_array_equal(scan, want_scan)
    np.testing.assert_array_equal(later, want_state)


def test_rollout_reset_masks_and_maps_on_a_stream(lib):
    """The other calls that launch work: rollout (its outputs and noise),
    reset and set_state with masks, set_map and sampling from a collection,
    all queued; the results equal the same calls without a stream."""

    def run(stream):
        pool = EMULATED.DiffDriveCircleBatchSim(4)
        c = EMULATED.MapCollection(2)
        c.add_map(gpu_map())
        c.add_map(EMULATED.Map.from_array(GRID[::-1].copy(), 0.5))
        pool.sample_map_from_collection(c, 5, CudaLabel(np.ones(4, bool)), stream=stream)
        pool.set_state(CudaLabel(STATES.copy()), CudaLabel(np.bool_([1, 1, 0, 1])), stream=stream)
        pool.reset(CudaLabel(np.bool_([0, 0, 0, 1])), stream=stream)
        inputs = np.repeat(INPUTS[None], 3, axis=0)
        trajectory, hits, cost = np.zeros((3, 4, 3), F), np.zeros((3, 4), bool), np.zeros(4, F)
        cost_map = np.arange(12, dtype=F).reshape(3, 4)
        pool.rollout(CudaLabel(inputs), 0.1, CudaLabel(trajectory), CudaLabel(hits), CudaLabel(cost),
                     CudaLabel(cost_map), 2.0, noise=[0.1, 0.2], seed=3, stream=stream)
        scan = np.zeros((4, BEAMS), F)
        pool.get_range(CudaLabel(scan), BEAMS, FOV, RMAX, stream=stream)
        if stream is not None:
            assert (scan == 0).all()  # queued
            lib.sorvat_emulation_stream_synchronize(stream)
        return inputs, trajectory, hits, cost, scan

    for got, want in zip(run(lib.stream()), run(None)):
        np.testing.assert_array_equal(got, want)


STRICT = """
lib.sorvat_emulation_stream_create.restype = ctypes.c_size_t
s = lib.sorvat_emulation_stream_create(1)
m = gpu.Map.from_array(np.int8([[-1, -1, 1], [-1, -1, -1]]), 1.0)
m.update_dist(2.0)
c = gpu.MapCollection(2)
c.add_map(m)
pool = gpu.DiffDriveCircleBatchSim(4)
pool.set_map(m)
lib.sorvat_emulation_strict_managed(1)
lib.sorvat_emulation_foreign_work()   # another library's kernels run from here on
scan, hits, out = np.zeros((4, 6), np.float32), np.zeros(4, bool), np.zeros((4, 3), np.float32)
pool.set_state(CudaLabel(np.float32([[0.5, 0.5, 0]] * 4)), stream=s)
pool.step(CudaLabel(np.ones((4, 2), np.float32)), 0.1, stream=s)
pool.sample_map_from_collection(c, 9, stream=s)
pool.get_range(CudaLabel(scan), 6, 1.0, 2.0, stream=s)
pool.collided(CudaLabel(hits), stream=s)
pool.get_state(CudaLabel(out), stream=s)
{extra}
print("ok")
"""


@pytest.mark.parametrize("extra,crashes", [
    ("", False),
    ("lib.sorvat_emulation_touch_managed()", True),  # host code that does not wait: the model bites
])
def test_calls_on_a_stream_never_touch_managed_memory(extra, crashes):
    """On systems without concurrent managed access (WSL2, Jetson) a queued
    call must leave managed memory alone while kernels may run."""
    script = emulated_script(EMULATED.__file__, STRICT.format(extra=extra))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    if crashes:
        assert run.returncode == -11, run.stderr[-2000:]
    else:
        assert run.returncode == 0 and run.stdout.strip() == "ok", (run.returncode, run.stderr[-2000:])


def test_pool_without_maps_is_found_after_the_queued_work(lib):
    """Sampling from an empty collection leaves simulators without a map; a
    scan on a stream then has to read which maps they hold, after the
    queued draws: it waits for its stream (W), not for the device (S)."""
    s = lib.stream()
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_map(gpu_map())
    pool.sample_map_from_collection(EMULATED.MapCollection(1), 2, CudaLabel(np.bool_([0, 1, 0, 0])), stream=s)
    lib.sorvat_emulation_take_events()
    with pytest.raises(RuntimeError, match="get_range: simulator 1 has no map"):
        pool.get_range(CudaLabel(np.zeros((4, BEAMS), F)), BEAMS, FOV, RMAX, stream=s)
    events = lib.sorvat_emulation_take_events().decode()
    assert "W" in events and "S" not in events, events


BAD_STREAMS = {
    "a string": ("s", TypeError, "stream must be None, a CUDA stream handle"),
    "a bool": (True, TypeError, "stream must be None, a CUDA stream handle"),
    "an unknown handle": (123456, ValueError, "123456 is not a CUDA stream the runtime knows"),
}


@pytest.mark.parametrize("case", ["a string", "a bool", "an unknown handle", "another device"])
def test_bad_streams_are_refused_before_anything_runs(lib, case):
    lib.sorvat_emulation_set_device_count(2)
    if case == "another device":
        lib.sorvat_emulation_set_current_device(1)
        stream, error, text = lib.stream(), ValueError, "it belongs to CUDA device 1, but this pool lives on device 0"
        lib.sorvat_emulation_set_current_device(0)
    else:
        stream, error, text = BAD_STREAMS[case]
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_state(CudaLabel(STATES.copy()))
    lib.sorvat_emulation_take_events()
    calls = [
        lambda: pool.step(CudaLabel(INPUTS.copy()), 0.1, stream=stream),
        lambda: pool.set_state(CudaLabel(np.zeros((4, 3), F)), stream=stream),
        lambda: pool.reset(stream=stream),
        lambda: pool.rollout(CudaLabel(np.zeros((2, 4, 2), F)), 0.1, stream=stream),
    ]
    for call in calls:
        with pytest.raises(error, match=text):
            call()
    assert "L" not in lib.sorvat_emulation_take_events().decode()
    out = np.zeros((4, 3), F)
    pool.get_state(CudaLabel(out))
    np.testing.assert_array_equal(out, STATES)  # nothing changed


def test_wrong_arrays_on_a_stream_get_the_usual_errors(lib):
    s = lib.stream()
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    read_only = STATES.copy()
    read_only.flags.writeable = False
    with pytest.raises(TypeError, match="get_state: out_states is read-only"):
        pool.get_state(CudaLabel(read_only), stream=s)
    with pytest.raises(TypeError, match="step: inputs must be a C-contiguous float32 2-D array on the CUDA device"):
        pool.step(CudaLabel(INPUTS.astype(np.float64)), 0.1, stream=s)
    with pytest.raises(TypeError, match="must be a CUDA array"):
        pool.step(INPUTS, 0.1, stream=s)  # host memory
    with pytest.raises(RuntimeError, match="step: inputs must have shape"):
        pool.step(CudaLabel(INPUTS[:2].copy()), 0.1, stream=s)
    assert lib.sorvat_emulation_stream_pending(s) == 0


def test_the_cpu_module_takes_no_stream():
    pool = sorvat.DiffDriveCircleBatchSim(4)
    pool.set_state(STATES, stream=None)
    with pytest.raises(ValueError, match="the CPU backend has no CUDA streams"):
        pool.step(INPUTS, 0.1, stream=1)
    out = np.zeros((4, 3), F)
    pool.get_state(out, stream=None)
    np.testing.assert_array_equal(out, STATES)


def test_arrays_of_queued_calls_live_until_their_work_has_run(lib):
    """A caller may drop an array as soon as a call on a stream returns: the
    pool keeps it until the call's work has run, then lets it go (at its
    next call on a stream)."""
    import weakref

    s = lib.stream()
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_state(CudaLabel(STATES.copy()))
    refs = []
    for _ in range(3):
        label = CudaLabel(INPUTS.copy())
        refs.append(weakref.ref(label))
        pool.step(label, 0.1, stream=s)
        del label
    assert all(r() is not None for r in refs)  # queued, not run
    lib.sorvat_emulation_stream_synchronize(s)
    out = np.zeros((4, 3), F)
    pool.get_state(CudaLabel(out), stream=s)
    assert all(r() is None for r in refs)
    lib.sorvat_emulation_stream_synchronize(s)
    host = sorvat.DiffDriveCircleBatchSim(4)
    host.set_state(STATES)
    for _ in range(3):
        host.step(INPUTS, 0.1)
    want = np.zeros((4, 3), F)
    host.get_state(want)
    np.testing.assert_array_equal(out, want)


def test_queued_sampling_lets_go_of_maps_no_simulator_uses(lib):
    """Sampling on a stream does not wait to learn which maps its draws
    chose: it keeps the collection's maps too, and finds the ones in use
    (waiting for its stream, W) only once that set has doubled, so maps
    the caller dropped are freed and a loop over fresh maps stays bounded."""
    lib.sorvat_emulation_allocations.restype = ctypes.c_uint64
    s = lib.stream()
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    base = lib.sorvat_emulation_allocations()
    waits, most = 0, 0
    for k in range(20):
        c = EMULATED.MapCollection(1)
        c.add_map(EMULATED.Map.from_array(GRID, 1.0))
        lib.sorvat_emulation_take_events()
        pool.sample_map_from_collection(c, k + 1, stream=s)
        events = lib.sorvat_emulation_take_events().decode()
        assert "W" in events or "S" not in events, events  # maps let go of wait for the device before they go
        waits += events.count("W")
        del c
        most = max(most, lib.sorvat_emulation_allocations() - base)
    assert 0 < waits < 10
    lib.sorvat_emulation_stream_synchronize(s)
    one = lib.sorvat_emulation_allocations() - base  # the maps of the last draw
    assert most <= 3 * one + 2, (most, one)  # without letting go: 20 maps
    scan = np.zeros((4, BEAMS), F)
    pool.set_state(CudaLabel(STATES.copy()), stream=s)
    pool.get_range(CudaLabel(scan), BEAMS, FOV, RMAX, stream=s)  # on the map the last draw chose
    lib.sorvat_emulation_stream_synchronize(s)
    np.testing.assert_array_equal(scan, reference(steps=0)[2])


def test_threads_with_streams_of_their_own(lib):
    """Two Python threads, each with its pool and stream, queue and wait at
    the same time: each gets its own results (the launch stream is each
    thread's own)."""
    import threading

    results, errors = {}, []

    def work(k):
        try:
            s = lib.stream()
            pool = EMULATED.DiffDriveCircleBatchSim(4)
            pool.set_map(gpu_map())
            results[k] = queue_calls(pool, s)
            lib.sorvat_emulation_stream_synchronize(s)
        except Exception as e:  # reported by the main thread
            errors.append(e)

    for _ in range(3):
        threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not errors and not any(t.is_alive() for t in threads)
        want = reference()
        for k in range(2):
            for got, expected in zip(results[k], want):
                np.testing.assert_array_equal(got, expected)


class ConvertibleLabel(CudaLabel):
    """A CUDA array of a framework that converts itself (as CuPy's arrays do,
    by ``astype``): a module given one of another dtype converts it into a
    temporary array of its own. Its ``__dlpack__`` takes no stream (as
    producers older than the stream exchange), so a call on a stream takes
    it as it is, converting it."""

    def __dlpack__(self, max_version=None, dl_device=None, copy=None):
        return super().__dlpack__(None, max_version, dl_device, copy)

    def astype(self, dtype, *args, **kwargs):
        return ConvertibleLabel(np.ascontiguousarray(self.array.astype(dtype)), self.device_type, self.device_id)


ConvertibleLabel.__module__ = "cupy"  # (what nanobind looks at to pick the conversion)


def test_converted_arguments_live_until_their_queued_work_has_run(lib):
    """A mask of int8 and inputs of float64, converted for the call into
    temporaries: the work queued on the stream still reads them after the
    call has returned and their memory has been handed out again."""
    n = 50_000

    def run(stream):
        pool = EMULATED.DiffDriveCircleBatchSim(n)
        pool.set_state(CudaLabel(np.full((n, 3), 2.0, F)))
        pool.set_state(CudaLabel(np.ones((n, 3), F)), ConvertibleLabel(np.ones(n, np.int8)), stream=stream)
        pool.reset(ConvertibleLabel(np.arange(n) % 2), stream=stream)
        pool.step(ConvertibleLabel(np.full((n, 2), 0.5)), F(0.1), stream=stream)
        taken = [np.zeros(n, bool) for _ in range(8)] + [np.zeros((n, 2), F) for _ in range(8)]  # (freed memory)
        out = np.full((n, 3), -7, F)
        pool.get_state(CudaLabel(out), stream=stream)
        if stream is not None:
            lib.sorvat_emulation_stream_synchronize(stream)
        del taken
        return out

    want = run(None)
    reset = want[1::2]  # the odd ones reset to 0, the even ones at 1, then a step
    assert (reset[:, [0, 2]] == F(0.1) * F(0.5)).all() and (reset[:, 1] == 0).all() and (want[::2, 1] > 1).all()
    np.testing.assert_array_equal(run(lib.stream()), want)


def test_reading_a_collection_waits_for_no_device_work(lib):
    """get, sample and get_count read the collection's host list: no wait
    for the device (S) or a stream (W), while work is queued on a stream."""
    c = EMULATED.MapCollection(2)
    c.add_map(gpu_map())
    pool = EMULATED.DiffDriveCircleBatchSim(4)
    pool.set_map(gpu_map())
    stream = lib.stream()
    pool.step(CudaLabel(INPUTS.copy()), 0.1, stream=stream)  # queued, not yet run
    lib.sorvat_emulation_take_events()
    assert c.get_count() == 1 and c.get(0).width() == 4 and c.sample(3)[0].width() == 4
    events = lib.sorvat_emulation_take_events().decode()
    assert "S" not in events and "W" not in events, events
    assert lib.sorvat_emulation_stream_pending(stream) > 0  # the queued step still waits
    lib.sorvat_emulation_stream_synchronize(stream)
