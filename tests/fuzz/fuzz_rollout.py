"""Fuzzes rollout's argument handling: random pools, maps and calls whose
arguments are each right, wrong in shape, type, byte order, layout or
value, or hostile (NaN, inf, huge, negative, truth values, poses far off the
map, a map wider than 2^24 cells). Every call either returns or raises TypeError, ValueError or
RuntimeError having changed nothing; one that returns gives finite costs
when everything it was given is finite. scripts/test.sh runs it against a
CPU module built with AddressSanitizer and UndefinedBehaviorSanitizer, so a
read or write out of bounds stops the run.

    python tests/fuzz/fuzz_rollout.py SECONDS [SEED]
"""

import sys
import time

import numpy as np

import sorvat

F = np.float32
POOLS = {"DiffDriveCircleBatchSim": 3, "DiffDrivePolyBatchSim": 3, "BicycleCircleBatchSim": 5,
         "BicyclePolyBatchSim": 5, "BicycleDynCircleBatchSim": 7, "BicycleDynPolyBatchSim": 7}
HOSTILE = [np.nan, np.inf, -np.inf, 1e39, -1e39, 3e38, -0.0, 0.0, 1e-45, 2.0**24 + 4, -1.0, 1e9]


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def number(rng):
    return float(pick(rng, HOSTILE)) if rng.random() < 0.3 else float(rng.normal(0, 3))


def array(rng, shape, dtype=F, good=0.7):
    """Usually a C-contiguous array of `shape`; else another shape, dtype,
    byte order or layout, or something that is not an array."""
    values = rng.normal(0, 2, shape).astype(dtype) if dtype != bool else rng.random(shape) < 0.3
    if rng.random() < good:
        return values
    choice = int(rng.integers(6))
    if choice == 0:
        return np.ascontiguousarray(values.astype(pick(rng, [np.float64, np.int32, bool, np.float16])))
    if choice == 1:
        return values.astype(values.dtype.newbyteorder(">"))
    if choice == 2 and values.ndim >= 1 and values.shape[-1] > 1:
        return values[..., ::-1]
    if choice == 3:
        bad = [max(0, s + int(rng.integers(-1, 2))) for s in shape] or [1]
        return np.zeros(bad, dtype)
    if choice == 4:
        return values.tolist()
    return pick(rng, [None, "x", 1.5, [1, 2], object()])


def make_map(rng):
    h, w = int(rng.integers(1, 40)), int(rng.integers(1, 40))
    states = np.where(rng.random((h, w)) < 0.2, 1, -1).astype(np.int8)
    m = sorvat.Map.from_array(states, float(rng.uniform(0.05, 1.0)), float(rng.normal(0, 3)), float(rng.normal(0, 3)))
    m.update_dist(float(rng.uniform(0.1, 3.0)))
    return m


def one_call(rng, pool, name, n, maps):
    dim = POOLS[name]
    horizon = int(rng.integers(0, 6))
    kwargs = {}
    noisy = rng.random() < 0.5
    inputs = array(rng, (horizon, n, 2), good=0.85)
    if isinstance(inputs, np.ndarray) and inputs.dtype == F and rng.random() < 0.2:
        inputs[...] = number(rng)
    if rng.random() < 0.5:
        kwargs["trajectory"] = array(rng, (horizon, n, dim), good=0.8)
    if rng.random() < 0.4:
        kwargs["collided"] = array(rng, (horizon, n), bool, good=0.8)
    if rng.random() < 0.5:
        m = pick(rng, maps)
        kwargs["cost"] = array(rng, (n,), good=0.85)
        kwargs["cost_map"] = array(rng, (m.height(), m.width()), good=0.85)
        if rng.random() < 0.5:
            kwargs["collision_cost"] = number(rng) if rng.random() < 0.3 else abs(float(rng.normal()))
    if noisy:
        kwargs["noise"] = (pick(rng, [[abs(number(rng)), abs(number(rng))], [1.0], [True, False], "ab", None])
                           if rng.random() < 0.3 else pick(rng, [[0.5, 0.5], np.array([0.2, 0.3], F), (0.0, 2.0)]))
        if rng.random() < 0.4:
            kwargs["low"], kwargs["high"] = [number(rng), number(rng)], [number(rng), number(rng)]
        if rng.random() < 0.4:
            kwargs["mean"] = array(rng, (horizon, 2), good=0.8)
        kwargs["seed"] = (pick(rng, [2**32, -1, 2**63, 1.5, None, True]) if rng.random() < 0.2
                          else pick(rng, [0, 7, 2**32 - 1, int(rng.integers(1 << 30))]))
    elif rng.random() < 0.1:
        kwargs["low"] = [0.0, 0.0]
    dt = pick(rng, [np.nan, np.inf, 1e39]) if rng.random() < 0.1 else pick(rng, [F(0.05), 0.1, -0.1, 0.0, 1e-30, 50.0])
    states = np.empty((n, dim), F)
    pool.get_state(states)
    before_inputs = np.array(inputs, copy=True) if isinstance(inputs, np.ndarray) else None
    try:
        pool.rollout(inputs, dt, **kwargs)
    except (TypeError, ValueError, RuntimeError):
        after = np.empty((n, dim), F)
        pool.get_state(after)
        assert after.tobytes() == states.tobytes(), "a refused rollout changed the states"
        if before_inputs is not None:
            assert np.array_equal(before_inputs, inputs, equal_nan=True), "a refused rollout changed the inputs"
        return "refused"
    cost = kwargs.get("cost")
    table = kwargs.get("cost_map")
    if isinstance(cost, np.ndarray) and isinstance(table, np.ndarray):
        # every term is a value of the table, plus the collision cost: no sum of moderate terms overflows
        steps = len(inputs)  # (inputs of another shape than asked for may still be right)
        bound = steps * (float(np.abs(table).max(initial=0)) + abs(float(kwargs.get("collision_cost", 0.0))))
        if bound < 1e30:
            assert np.isfinite(cost).all() and (np.abs(cost) <= bound * (1 + 1e-5) + 1e-30).all(), (cost, bound)
    return "ran"


def wide_map_costs():
    """Cars east of a map 2^24 + 4 cells wide (where a float cell index
    rounds past the last column) add the last column's cost: a read past
    the table is AddressSanitizer's to catch."""
    w = 2**24 + 4
    m = sorvat.Map.from_array(-np.ones((1, w), np.int8), 1.0)
    m.update_dist(1.0)
    table = np.ones((1, w), F)
    table[0, -1] = 5.0
    for name in ("DiffDriveCircleBatchSim", "BicycleDynPolyBatchSim"):
        n = 37  # whole vectors and a tail
        pool = getattr(sorvat, name)(n)
        pool.set_map(m)
        state = np.zeros((n, POOLS[name]), F)
        state[:, 0] = np.linspace(w - 3, w + 1e6, n)
        pool.set_state(state)
        cost = np.empty(n, F)
        pool.rollout(np.zeros((2, n, 2), F), F(0.01), cost=cost, cost_map=table)
        assert (cost[-30:] == 10.0).all(), cost


def main(seconds, seed):
    print(f"rollout fuzz: {seconds:g} s from seed {seed}", flush=True)
    np.seterr(all="ignore")  # hostile values overflow numpy's casts on purpose
    rng = np.random.default_rng(seed)
    wide_map_costs()
    maps = [make_map(rng) for _ in range(4)]
    end = time.monotonic() + seconds
    counts = {"ran": 0, "refused": 0}
    while time.monotonic() < end:
        name = pick(rng, list(POOLS))
        n = int(rng.integers(0, 40))
        pool = getattr(sorvat, name)(n)
        if rng.random() < 0.8 and n:
            pool.set_map(pick(rng, maps))
        if n and rng.random() < 0.3:
            group = pick(rng, [k for k in range(1, n + 1) if n % k == 0])
            pool.set_group_size(group)
        start = rng.normal(0, 5, (n, POOLS[name])).astype(F)
        if n and rng.random() < 0.3:  # far off the map, not a number, huge headings
            start[rng.integers(n), int(rng.integers(3))] = number(rng)
        pool.set_state(start)
        for _ in range(20):
            counts[one_call(rng, pool, name, n, maps)] += 1
    print(f"rollout fuzz: {counts['ran']} calls ran, {counts['refused']} refused")
    assert counts["ran"] > 0 and counts["refused"] > 0


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 10.0, int(sys.argv[2]) if len(sys.argv) > 2 else 0)
