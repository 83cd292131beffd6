"""Sub-steps of the racing cars: stability and accuracy per integrator
(explicit Euler, the classical Runge-Kutta method) and number of steps per
environment step, for the models guide's table.

For each car, environment step and integrator:
- run away: of 256 cars held near target speeds from standstill to their
  top speed with random steering rates for 4 s, how many run away (a state
  beyond the physical bounds or not finite);
- 2 laps: the time pure pursuit at 8 m/s (the default car: its top speed,
  3 m/s; 2.5 m look-ahead, the "f1tenth" action form) takes for two laps of
  the shipped track drawn at 0.1 m per cell (81 m a lap), against 40
  Runge-Kutta sub-steps;
- the F1TENTH gym's example (examples/waypoint_follow.py: its car,
  controller, map, raceline and planner at 0.01 s) per integrator and
  sub-steps: its lap times (the gym's: 16.88 s and 33.29 s) or its crash.

Run: .venv/bin/python benchmarks/bench_substeps.py
"""

import importlib.util
from pathlib import Path

import numpy as np
from gymnasium.vector import AutoresetMode

import sorvat
from sorvat.envs import RacingVectorEnv
from sorvat.cars import default_substeps, preset_vehicle, tyre_rate
from common import Progress
from sorvat.worlds import FREE, OCC, track

SUBSTEPS = (1, 2, 3, 5, 10, 40)


def runaways(vehicle, dt, substeps, integrator, n=256, seconds=4.0):
    env = RacingVectorEnv(n, vehicle=vehicle, substeps=substeps, dt=dt, max_steps=10**6, integrator=integrator,
                          autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=2)
    rng = np.random.default_rng(2)
    low, high = env.single_action_space.low, env.single_action_space.high
    target = np.linspace(0, float(env._model.v_max), n)
    ran = np.zeros(n, bool)
    for _ in range(int(round(seconds / dt))):
        acc = np.clip(4 * (target - env.states[:, 3]), low[1], high[1])
        _, _, terminated, _, info = env.step(np.column_stack([rng.uniform(low[0], high[0], n), acc]).astype(np.float32))
        ran |= info["runaway"]
        if terminated.any():
            env.reset(options={"reset_mask": terminated})
    return int(ran.sum())


def two_laps(big, vehicle, dt, substeps, integrator, speed=8.0):
    env = RacingVectorEnv(1, maps=big, vehicle=vehicle, action_form="f1tenth", substeps=substeps, dt=dt,
                          integrator=integrator, max_steps=10**6, autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=0, options={"poses": env.pose_at([0.0])})
    for t in range(1, int(60 / dt)):
        _, _, terminated, _, info = env.step(env.pure_pursuit(speed, lookahead=2.5))
        if terminated[0]:
            return None
        if info["laps"][0] >= 2:
            return t * dt
    return None


def gym_example():
    """examples/waypoint_follow.py's run."""
    path = Path(__file__).resolve().parent.parent / "examples" / "waypoint_follow.py"
    spec = importlib.util.spec_from_file_location("waypoint_follow", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.run


def main():
    grey = track()[::-1]
    big = sorvat.Map.from_array(np.ascontiguousarray(np.select([grey == OCC, grey == FREE], [1, -1], 0)
                                                     .astype(np.int8)), 0.1)
    print(f"{'car':>8} {'dt':>5} {'method':>6} {'tyre rate':>9} {'default':>7} {'2 laps':>8}  "
          + "  ".join(f"{k:>12}" for k in SUBSTEPS))
    progress = Progress(6 + 2, "bench_substeps")
    for vehicle, dt in [("default", 0.02), ("f1tenth", 0.01), ("f1tenth", 0.02)]:
        model = preset_vehicle(vehicle)
        reference = two_laps(big, vehicle, dt, 40, "rk4")
        for integrator in ("euler", "rk4"):
            laps = {k: two_laps(big, vehicle, dt, k, integrator) for k in SUBSTEPS}
            cells = []
            for k in SUBSTEPS:
                lap = "crash" if laps[k] is None else f"{laps[k] - reference:+.2f} s"
                cells.append(f"{runaways(vehicle, dt, k, integrator):>3} {lap:>8}")
            print(f"{vehicle:>8} {dt:>5} {integrator:>6} {tyre_rate(model):>7.1f}/s "
                  f"{default_substeps(model, dt, integrator):>7} {reference:>6.2f} s  " + "  ".join(cells))
            progress.step(f"{vehicle} at {dt} s, {integrator}")
    print("(per sub-steps: cars of 256 that ran away; two laps against 40 Runge-Kutta sub-steps' '2 laps')")

    run = gym_example()
    print("\nthe F1TENTH gym's example (gym: laps at 16.88 s and 33.29 s)")
    for integrator in ("euler", "rk4"):
        cells = []
        for k in SUBSTEPS[:-1]:
            laps, crash = run(beams=8, integrator=integrator, substeps=k)
            cells.append(f"crash {crash:.2f} s" if crash else "/".join(f"{t:.2f}" for t in laps))
        print(f"{integrator:>6}: " + "  ".join(f"{k}: {c}" for k, c in zip(SUBSTEPS, cells)))
        progress.step(f"the gym's example, {integrator}")


if __name__ == "__main__":
    main()
