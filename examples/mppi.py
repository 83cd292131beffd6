"""Model-predictive path integral control (MPPI) of a car on the shipped track.

Every control cycle rolls K control sequences of H steps out from the car's
state in one call: a pool of K dynamic single-track cars takes the current
plan for each of them, adds Gaussian noise to it (``rollout(..., noise=,
low=, high=, seed=)``: the noisy inputs are written back), steps the whole
horizon and sums each rollout's step costs (``cost=``, ``cost_map=``: the
squared distance from the centre line at the car's cell, and
``collision_cost`` per step in collision). The progress along the centre
line at the end is subtracted, and the K sequences are averaged with weights
exp(-cost / temperature) into the next plan, whose first input drives the
car. Python does per cycle only what is per sample: no Python per step.

    python examples/mppi.py [--samples 2048] [--horizon 50] [--laps 1] [--picture out/mppi.png]

Prints the lap time (simulated) and the control rate (cycles per second of
wall time), and draws the track, the car's path and the last cycle's sampled
rollouts coloured by cost (needs matplotlib; skipped without it).
"""

import argparse
import time
from pathlib import Path

import numpy as np

import sorvat
from sorvat.tracks import centre_line_of
from sorvat.worlds import world_map

F = np.float32
DT = F(0.02)            # s per step, for the plan and the car alike (the tyre model needs short steps)
RADIUS = 0.2            # m: the car's footprint, a disc
LIMITS = np.array([[-3.2, -5.0], [3.2, 3.0]], F)  # steering rate, acceleration: the model's bounds
SIGMA = np.array([1.6, 2.5], F)                    # sampling noise of the two inputs
TEMPERATURE = 0.05
CRASH = 8.0             # cost of each step a rollout spends in collision (an early crash costs up to H times it)
OFF_LINE = 0.6          # cost per m^2 of distance from the centre line, per s


class Track:
    """The track's map, its centre line, and per map cell the progress
    (arc length, m, of the nearest point of the centre line) and the distance
    to the line, so that scoring a rollout is table look-ups."""

    def __init__(self, backend=None):
        self.map = world_map("track", backend)
        self.map.update_dist(1.0)
        line = centre_line_of(self.map).astype(np.float64)
        self.line = line
        seg = np.roll(line, -1, axis=0) - line
        seg_len = np.hypot(seg[:, 0], seg[:, 1])
        self.length = float(seg_len.sum())
        starts = np.concatenate([[0.0], np.cumsum(seg_len)[:-1]])
        self.scale = self.map.scale()
        self.width, self.height = self.map.width(), self.map.height()
        ox, oy = self.map.origin()
        self.origin = np.array([ox, oy])
        j, i = np.mgrid[:self.height, :self.width]
        cells = np.column_stack([ox + i.ravel() * self.scale, oy + j.ravel() * self.scale])
        progress = np.empty(len(cells))
        distance = np.empty(len(cells))
        for k in range(0, len(cells), 4096):  # the nearest point of every segment, in blocks of cells
            p = cells[k:k + 4096, None, :] - line[None, :, :]
            t = np.clip((p * seg[None]).sum(-1) / (seg_len ** 2)[None], 0.0, 1.0)
            d = np.hypot(*(p - t[..., None] * seg[None]).transpose(2, 0, 1))
            best = d.argmin(axis=1)
            rows = np.arange(len(best))
            distance[k:k + 4096] = d[rows, best]
            progress[k:k + 4096] = starts[best] + t[rows, best] * seg_len[best]
        self.progress = progress.astype(F)
        self.distance = distance.astype(F)
        # a step's cost at each cell, as the rollouts look it up
        self.step_cost = (OFF_LINE * DT * self.distance ** 2).astype(F).reshape(self.height, self.width)

    def cells(self, xy):
        """Flat cell indices of positions (..., 2), clamped to the map."""
        ij = np.rint((xy - self.origin.astype(F)) / F(self.scale))
        i = np.nan_to_num(np.clip(ij[..., 0], 0, self.width - 1)).astype(np.int32)
        j = np.nan_to_num(np.clip(ij[..., 1], 0, self.height - 1)).astype(np.int32)
        return j * self.width + i

    def start_state(self):
        """At rest on the centre line's first point, facing along it."""
        (x0, y0), (x1, y1) = self.line[0], self.line[1]
        state = np.zeros((1, 7), F)
        state[0, :3] = x0, y0, np.arctan2(y1 - y0, x1 - x0)
        return state

    def wrapped(self, ds):
        """Progress differences wrapped to (-length/2, length/2]."""
        return (ds + self.length / 2) % self.length - self.length / 2


def final_costs(track, start_xy, step_costs, final):
    """Cost of each of K rollouts: the sum of its step costs, less its progress
    along the centre line from start_xy to its final state (K, 7); a rollout
    whose state diverged costs as a crash at every step."""
    s0 = track.progress[track.cells(start_xy)]
    progress = track.wrapped(track.progress[track.cells(final[:, :2])] - s0)
    cost = step_costs - progress
    diverged = ~np.isfinite(final).all(axis=1) | ~np.isfinite(cost)
    return np.where(diverged, np.float32(CRASH * 1e3), cost).astype(F)


class Controller:
    """The plan (H, 2), the rollout pool of K cars, and their buffers."""

    def __init__(self, track, samples, horizon, seed=0, backend=sorvat):
        self.track = track
        self.samples, self.horizon = samples, horizon
        col = backend.collision.Circle()
        col.set_radius(RADIUS)
        self.rollouts = backend.BicycleDynCircleBatchSim(samples, backend.dynamics.BicycleDynamics(), col)
        self.rollouts.set_map(track.map)
        self.plan = np.zeros((horizon, 2), F)
        self.seed, self.cycle = seed, 0
        self.rng = np.random.default_rng(seed)  # for controllers that sample their own noise
        self.inputs = np.empty((horizon, samples, 2), F)
        self.step_costs = np.empty(samples, F)
        self.final = np.empty((samples, 7), F)
        self.cost = np.empty(samples, F)

    def roll_out(self, state):
        """The K noisy rollouts of the plan from state: self.inputs (the
        noisy inputs), self.step_costs and self.final (final states)."""
        self.rollouts.set_state(np.repeat(state, self.samples, axis=0))
        self.rollouts.rollout(self.inputs, DT, cost=self.step_costs, cost_map=self.track.step_cost,
                              collision_cost=CRASH, noise=SIGMA, mean=self.plan, low=LIMITS[0], high=LIMITS[1],
                              seed=(self.seed * 1_000_003 + self.cycle) % 2**32)
        self.rollouts.get_state(self.final)

    def trajectories(self, state):
        """The states (H, K, 7) of the last cycle's rollouts (for pictures)."""
        out = np.empty((self.horizon, self.samples, 7), F)
        self.rollouts.set_state(np.repeat(state, self.samples, axis=0))
        self.rollouts.rollout(self.inputs, DT, trajectory=out)
        return out

    def __call__(self, state):
        """One control cycle from the car's state (1, 7): the input to apply."""
        self.last_state = state.copy()
        self.roll_out(state)
        self.cycle += 1
        self.cost = final_costs(self.track, state[:, :2], self.step_costs, self.final)
        weights = np.exp(-(self.cost - self.cost.min()) / TEMPERATURE)
        weights /= weights.sum()
        self.plan = (weights.astype(F) @ self.inputs).astype(F)  # (K,) @ (H, K, 2): the weighted mean per step
        action = self.plan[:1].copy()
        self.plan = np.concatenate([self.plan[1:], self.plan[-1:]])  # shift: the next cycle starts a step on
        return action


def drive(samples=2048, horizon=50, laps=1.0, max_seconds=60.0, seed=0):
    """Drives `laps` laps (or until max_seconds of simulated time or a crash);
    returns (lap time or None, cycles per second, path, controller, crashed)."""
    track = Track()
    col = sorvat.collision.Circle()
    col.set_radius(RADIUS)
    car = sorvat.BicycleDynCircleBatchSim(1, sorvat.dynamics.BicycleDynamics(), col)
    car.set_map(track.map)
    state = track.start_state()
    car.set_state(state)
    control = Controller(track, samples, horizon, seed)
    path, progress, crashed = [state[0, :2].copy()], 0.0, False
    hit = np.zeros(1, bool)
    started = time.perf_counter()
    steps = 0
    while progress < laps * track.length and steps * DT < max_seconds:
        action = control(state)
        before = track.progress[track.cells(state[:, :2])][0]
        car.step(action, DT)
        car.get_state(state)
        car.collided(hit)
        steps += 1
        progress += float(track.wrapped(track.progress[track.cells(state[:, :2])][0] - before))
        path.append(state[0, :2].copy())
        if hit[0]:
            crashed = True
            break
    rate = steps / (time.perf_counter() - started)
    lap_time = steps * float(DT) / laps if progress >= laps * track.length else None
    return lap_time, rate, np.array(path), control, crashed, progress


def picture(path_png, control, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(matplotlib is not installed: no picture)")
        return
    track = control.track
    occ = track.map.occupancy_array()
    extent = [track.origin[0] - track.scale / 2, track.origin[0] + (track.width - 0.5) * track.scale,
              track.origin[1] - track.scale / 2, track.origin[1] + (track.height - 0.5) * track.scale]
    fig, ax = plt.subplots(figsize=(9, 6.5))
    ax.imshow(occ >= 0, cmap="Greys", origin="lower", extent=extent, alpha=0.6)
    ax.plot(*np.vstack([track.line, track.line[:1]]).T, "--", color="grey", lw=0.8, label="centre line")
    order = np.argsort(control.cost)[::-1]
    shown = order[:: max(1, len(order) // 300)]
    cost = control.cost[shown]
    colours = plt.cm.viridis_r((cost - cost.min()) / (np.ptp(cost) + 1e-9))
    trajectory = control.trajectories(control.last_state)
    for k, colour in zip(shown, colours):
        ax.plot(trajectory[:, k, 0], trajectory[:, k, 1], color=colour, lw=0.5, alpha=0.5)
    ax.plot(path[:, 0], path[:, 1], color="crimson", lw=1.5, label="car")
    ax.set_aspect("equal")
    ax.set_title(f"MPPI: {control.samples} rollouts x {control.horizon} steps per cycle (last cycle's samples, "
                 "yellow = cheap)")
    ax.legend(loc="upper right")
    Path(path_png).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path_png, dpi=110, bbox_inches="tight")
    print(f"picture: {path_png}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2048, help="rollouts per cycle (K)")
    parser.add_argument("--horizon", type=int, default=50, help="steps per rollout (H)")
    parser.add_argument("--laps", type=float, default=1.0)
    parser.add_argument("--max-seconds", type=float, default=60.0, help="simulated time limit")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--picture", default="out/mppi.png", help="'' for none")
    args = parser.parse_args()
    lap_time, rate, path, control, crashed, progress = drive(args.samples, args.horizon, args.laps,
                                                             args.max_seconds, args.seed)
    print(f"MPPI, {args.samples} samples x {args.horizon} steps of {float(DT):g} s, dynamic single-track car")
    if crashed:
        print(f"crashed after {progress:.1f} m")
    elif lap_time is None:
        print(f"{progress:.1f} m of {args.laps * control.track.length:.1f} m in {args.max_seconds} s")
    else:
        print(f"lap time {lap_time:.2f} s (simulated) over {args.laps} lap(s) of {control.track.length:.1f} m")
    print(f"control rate {rate:.1f} cycles/s (wall time, {sorvat.get_num_threads()} threads)")
    if args.picture:
        picture(args.picture, control, path)
    return 1 if crashed else 0


if __name__ == "__main__":
    raise SystemExit(main())
