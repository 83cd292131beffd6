"""The F1TENTH gym's waypoint-following example on sorvat, written as the
gym's users write it (the observation's ``obs["poses_x"][0]``, actions of
shape (1, 2)): ``preset="f1tenth"`` gives the gym's car, controller, lidar,
0.01 s steps and its race of two laps; the rest is the gym's example map
and raceline and its planner (pure pursuit over the raceline, speeds from
the raceline's ``vx_mps``), started where the gym starts it. Prints the lap
times (the gym reports 16.88 s and 33.29 s for its two laps) or the time of
a crash.

``--integrator`` and ``--substeps`` choose how each 0.01 s step advances the
car (by default the f1tenth preset's: the classical Runge-Kutta method, as
the gym steps it, in sub-steps no longer than the tyres' fastest time
constant).

Usage: .venv/bin/python examples/waypoint_follow.py [--integrator euler|rk4] [--substeps K] [--data DIR]
"""

import argparse
import math
from pathlib import Path

import gymnasium
import numpy as np

import sorvat.envs  # noqa: F401  (registers the ids)

DATA = Path(__file__).resolve().parent.parent / "tests" / "data" / "f1tenth"
START = (0.7, 0.0, 1.37079632679)  # the gym example's start pose
LOOKAHEAD, SPEED_GAIN, WHEELBASE = 0.82461887897713965, 1.375, 0.3302


def raceline(data=DATA):
    """The raceline's x, y and speed columns (float64)."""
    rows = [line.split(";") for line in open(Path(data) / "example_waypoints.csv")
            if line.strip() and not line.startswith("#")]
    table = np.array([[float(v) for v in row] for row in rows])
    return table[:, 1], table[:, 2], table[:, 5]


def pure_pursuit(x, y, theta, line):
    """(steering angle, speed) of the gym's planner for a car at (x, y),
    heading theta: the nearest point of the raceline; from its segment on,
    the first point where the look-ahead circle crosses the raceline;
    steering to the arc through it; speed the gain times the nearest
    point's."""
    wx, wy, wv = line
    points = np.column_stack([wx, wy])
    seg = np.roll(points, -1, axis=0) - points
    position = np.array([x, y])
    d = position - points
    t = np.clip((d * seg).sum(axis=1) / np.maximum((seg ** 2).sum(axis=1), 1e-12), 0.0, 1.0)
    i = int(np.argmin(((d - t[:, None] * seg) ** 2).sum(axis=1)))
    speed = SPEED_GAIN * wv[i]
    for k in range(len(points)):
        j = (i + k) % len(points)
        a, s = points[j], seg[j]
        f = a - position
        qa, qb, qc = s @ s, 2 * (f @ s), f @ f - LOOKAHEAD ** 2
        disc = qb * qb - 4 * qa * qc
        if qa == 0 or disc < 0:
            continue
        root = math.sqrt(disc)
        for u in ((-qb + root) / (2 * qa), (-qb - root) / (2 * qa)):
            if 0.0 <= u <= 1.0 and (k > 0 or u >= t[i]):
                ahead = np.dot([math.sin(-theta), math.cos(-theta)], a + u * s - position)
                if abs(ahead) < 1e-6:
                    return 0.0, speed
                return math.atan(WHEELBASE * 2.0 * ahead / LOOKAHEAD ** 2), speed
    return 0.0, speed


def run(data=DATA, seconds=40.0, **options):
    """Drives the gym's example in ``gymnasium.make("sorvat/Racing-v0",
    preset="f1tenth", ...)`` with ``options`` added: (lap times in s, the
    time of a crash or None)."""
    env = gymnasium.make("sorvat/Racing-v0", preset="f1tenth", maps=str(Path(data) / "example_map.yaml"),
                         centre_line=str(Path(data) / "example_waypoints.csv"), max_steps=10**6, **options)
    line = raceline(data)
    obs, _ = env.reset(options={"poses": np.array([START])})
    laps = []
    for step in range(1, int(round(seconds / 0.01)) + 1):
        steer, speed = pure_pursuit(obs["poses_x"][0], obs["poses_y"][0], obs["poses_theta"][0], line)
        obs, _, done, _, info = env.step(np.array([[steer, speed]]))
        if info["laps"] > len(laps):
            laps.append(step * 0.01)
        if done:  # both laps, or a crash
            return laps, None if len(laps) == 2 and not info["collided"] else step * 0.01
    return laps, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--integrator", choices=["euler", "rk4"], default=None)
    parser.add_argument("--substeps", type=int, default=None)
    parser.add_argument("--data", default=str(DATA), help="folder of the gym's example map, YAML and raceline")
    args = parser.parse_args()
    options = {k: v for k, v in (("integrator", args.integrator), ("substeps", args.substeps)) if v is not None}
    laps, crash = run(args.data, **options)
    print("laps at " + ", ".join(f"{t:.2f} s" for t in laps) + (f"; crashed at {crash:.2f} s" if crash else ""))


if __name__ == "__main__":
    main()
