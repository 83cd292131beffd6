"""MPPI control cycles per second on the shipped track: K x H = 2048 x 50
rollouts of the dynamic single-track car per cycle, with sorvat's pool (the
noise, the whole horizon and the step costs in one rollout call; see
examples/mppi.py) against the same controller written in numpy: noise from
numpy's generator, numpy steps of the same model
(bench_step.numpy_bicycle_dyn), collision flags read from the map's
distance field and the same step costs looked up per step. The weighting
and the final progress are shared; rounds of the two alternate, so that
both meet the same machine.

Run: .venv/bin/python benchmarks/bench_mppi.py [--samples 2048] [--horizon 50]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import sorvat

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import mppi  # noqa: E402
from bench_step import numpy_bicycle_dyn  # noqa: E402
from common import Progress  # noqa: E402

F = np.float32


class NumpyController(mppi.Controller):
    """examples/mppi.Controller with its noise and rollouts in numpy: the
    noise from numpy's generator, clipped; numpy steps of the same model;
    the same step costs looked up per step (the rest is shared)."""

    def __init__(self, track, samples, horizon, seed=0):
        super().__init__(track, samples, horizon, seed)
        # a disc collides where the distance field, less half a cell, is at most its radius
        self.blocked = (track.map.dist_array().ravel() - F(track.scale / 2)) <= F(mppi.RADIUS)
        self.step_cost = track.step_cost.ravel()

    def roll_out(self, state):
        noise = self.rng.standard_normal((self.horizon, self.samples, 2), dtype=F) * mppi.SIGMA
        np.clip(self.plan[:, None, :] + noise, mppi.LIMITS[0], mppi.LIMITS[1], out=self.inputs)
        x = np.repeat(state, self.samples, axis=0)
        self.step_costs[:] = 0
        for h in range(self.horizon):
            numpy_bicycle_dyn(x, self.inputs[h], mppi.DT)
            cells = self.track.cells(x[:, :2])
            self.step_costs += self.step_cost[cells] + np.where(self.blocked[cells], F(mppi.CRASH), F(0))
        self.final[:] = x


def cycles_per_second(control, state, cycles):
    control(state)  # warm up
    t0 = time.perf_counter()
    for _ in range(cycles):
        control(state)
    return cycles / (time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=2048)
    parser.add_argument("--horizon", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    track = mppi.Track()
    state = track.start_state()
    state[0, 3] = 2.0  # under way: the dynamic branch of the model
    controllers = {"sorvat": mppi.Controller(track, args.samples, args.horizon),
                   "numpy": NumpyController(track, args.samples, args.horizon)}
    got = {name: [] for name in controllers}
    progress = Progress(args.rounds, "bench_mppi")
    for r in range(args.rounds):
        for name in (["sorvat", "numpy"] if r % 2 == 0 else ["numpy", "sorvat"]):
            got[name].append(cycles_per_second(controllers[name], state, 20 if name == "sorvat" else 4))
        progress.step(f"round {r + 1}")
    s, n = statistics.median(got["sorvat"]), statistics.median(got["numpy"])
    print(f"MPPI, {args.samples} samples x {args.horizon} steps per cycle, {sorvat.get_num_threads()} threads, "
          f"{args.rounds} alternating rounds")
    print(f"  sorvat {s:7.1f} cycles/s  ({1e3 / s:6.2f} ms per cycle)")
    print(f"  numpy  {n:7.1f} cycles/s  ({1e3 / n:6.2f} ms per cycle)")
    print(f"  sorvat/numpy {s / n:.1f}x   (aims: >= 30 cycles/s, >= 5x numpy)")


if __name__ == "__main__":
    main()
