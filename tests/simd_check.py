"""Digests of a fixed workload, to compare builds, vector targets and
processors bit for bit: range scans, steps of every vehicle model, collision
flags, on the shipped floor plan and the track, from poses on and off the map
and with headings up to the largest floats; and steps of the environments
(needs Gymnasium).

    python tests/simd_check.py MAPS_DIR          # prints {"name": sha256, ...} as JSON

The test suite runs it once per SORVAT_SIMD_TARGET this build offers
(tests/test_simd.py); scripts/test.sh runs it for the wheel, on this
processor and under qemu as older ones (scripts/check-wheel.sh).
"""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np

F = np.float32
MODELS = [  # pool class, state size
    ("DiffDriveCircleBatchSim", 3),
    ("DiffDrivePolyBatchSim", 3),
    ("BicycleCircleBatchSim", 5),
    ("BicyclePolyBatchSim", 5),
    ("BicycleDynCircleBatchSim", 7),
    ("BicycleDynPolyBatchSim", 7),
]


def digests(maps_dir):
    import sorvat

    out = {}

    def keep(name, *arrays):
        h = hashlib.sha256()
        for a in arrays:
            h.update(np.ascontiguousarray(a).tobytes())
        out[name] = h.hexdigest()

    rng = np.random.default_rng(2026)
    n = 203  # not a whole number of vectors: the last simulators step in scalar code
    for picture, scale in [("floor_plan.png", 0.05), ("track.png", 0.1)]:
        m = sorvat.Map.load_image(str(Path(maps_dir) / picture), scale, -1.5, 0.75, 0.0)
        m.update_dist(1.0)
        w, h = m.width() * scale, m.height() * scale
        for cls_name, dim in MODELS:
            pool = getattr(sorvat, cls_name)(n)
            pool.set_map(m)
            state = np.zeros((n, dim), F)
            state[:, 0] = rng.uniform(-0.2 * w, 1.2 * w, n) - 1.5
            state[:, 1] = rng.uniform(-0.2 * h, 1.2 * h, n) + 0.75
            state[:, 2] = rng.uniform(-40.0, 40.0, n)
            if dim > 3:
                state[:, 3:] = rng.uniform(-0.5, 3.0, (n, dim - 3))
            pool.set_state(state)
            scans = []
            for beams, fov, rmax in [(1080, 4.71238898, 10.0), (61, 6.2831853, 100.0), (1, 0.0, 1e9)]:
                scan = np.empty((n, beams), F)
                pool.get_range(scan, beams, fov, rmax)
                scans.append(scan)
            states, hits = [], []
            for t in range(25):  # the last steps by the Runge-Kutta method
                pool.step(rng.uniform(-1.0, 1.0, (n, 2)).astype(F), F(0.05), integrator="rk4" if t > 20 else "euler")
                s = np.empty((n, dim), F)
                pool.get_state(s)
                c = np.empty(n, bool)
                pool.collided(c)
                states.append(s)
                hits.append(c)
            # a noisy rollout with costs: the noise's and the costs' lanes
            inputs = rng.uniform(-1.0, 1.0, (9, n, 2)).astype(F)
            cost, table = np.empty(n, F), rng.uniform(0, 1, (m.height(), m.width())).astype(F)
            trial = getattr(sorvat, cls_name)(n)
            trial.set_map(m)
            trial.set_state(state)
            trial.rollout(inputs, F(0.05), cost=cost, cost_map=table, collision_cost=3.0, noise=[0.7, 1.3],
                          low=[-2.0, -1.0], high=[2.0, 1.5], seed=99)
            keep(f"{picture} {cls_name} rollout", inputs, cost)
            keep(f"{picture} {cls_name} scans", *scans)
            keep(f"{picture} {cls_name} states", *states)
            keep(f"{picture} {cls_name} collided", *hits)
    # headings far beyond 2^20 rad, where sine and cosine reduce exactly (lanes
    # one by one): steps and scans of every model
    m = sorvat.Map.load_image(str(Path(maps_dir) / "floor_plan.png"), 0.05, -1.5, 0.75, 0.0)
    m.update_dist(1.0)
    for cls_name, dim in MODELS:
        n = 203
        pool = getattr(sorvat, cls_name)(n)
        pool.set_map(m)
        state = np.zeros((n, dim), F)
        state[:, :2] = rng.uniform(1.0, 8.0, (n, 2))
        state[:, 2] = np.where(rng.random(n) < 0.5, -1, 1) * 10.0 ** rng.uniform(-1, 38.5, n)
        if dim > 3:
            state[:, 3:] = rng.uniform(-0.5, 3.0, (n, dim - 3))
        pool.set_state(state)
        scan, s = np.empty((n, 61), F), np.empty((n, dim), F)
        pool.get_range(scan, 61, 6.0, 20.0)
        for t in range(3):
            pool.step(rng.uniform(-1.0, 1.0, (n, 2)).astype(F), F(0.05))
        pool.get_state(s)
        keep(f"{cls_name} far headings", scan, s)
    # many simulators: chunks shared by the threads, each stepping in lanes
    # from its own first simulator
    for cls_name, dim in MODELS:
        n = 9001
        pool = getattr(sorvat, cls_name)(n)
        state = rng.uniform(-2.0, 2.0, (n, dim)).astype(F)
        pool.set_state(state)
        for t in range(3):
            pool.step(rng.uniform(-3.0, 3.0, (n, 2)).astype(F), F(0.1))
        s = np.empty((n, dim), F)
        pool.get_state(s)
        keep(f"{cls_name} {n} states", s)
    # environment steps: the tasks' arithmetic, the scan noise's lanes, the
    # restarts' random streams
    from sorvat.envs import NavigationVectorEnv, RacingVectorEnv

    noise = dict(range_noise=0.05, beam_dropout=0.1, max_steps=30)
    for name, env in [
        ("navigation", NavigationVectorEnv(5, beams=61, normalize_actions=True, **noise)),
        ("racing", RacingVectorEnv(5, cars_per_race=5, **noise)),
        ("racing, the gym's car, controller and Dict", RacingVectorEnv(
            5, vehicle="f1tenth", action_form="f1tenth", observation_form="f1tenth", dt=0.01, **noise)),
    ]:
        results = [env.reset(seed=7)[0]]
        low, high = env.single_action_space.low, env.single_action_space.high
        for t in range(60):
            results.extend(env.step(rng.uniform(low, high, (5,) + low.shape).astype(F))[:4])
        keep(f"environment steps: {name}",
             *[a[k] for a in results for k in (sorted(a) if isinstance(a, dict) else [...])])
    return out


if __name__ == "__main__":
    maps = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parent.parent / "maps")
    print(json.dumps(digests(maps), indent=0, sort_keys=True))
