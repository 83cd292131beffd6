"""Two cars race two laps of the shipped track, both driven by pure pursuit
along the centre line (F1TENTH action form: steering-angle and speed
targets), one a little faster than the other. They see each other in their
scans and would crash into each other. Prints each car's lap times and
writes a video of the race and a picture of its last frame.

Usage: .venv/bin/python examples/race.py [--laps 2] [--out out/]
"""

import argparse
from pathlib import Path

import numpy as np
from gymnasium.vector import AutoresetMode

from sorvat.envs import RacingVectorEnv
from sorvat.render import save_video

SPEEDS = (2.6, 2.3)  # m/s, car 0 and car 1
FRAME_EVERY = 5  # steps per video frame (0.1 s)


def race(laps=2, out=None, max_seconds=120.0):
    """Runs the race; returns {car: [lap times in s]} and the frames drawn."""
    env = RacingVectorEnv(2, cars_per_race=2, action_form="f1tenth", autoreset_mode=AutoresetMode.DISABLED,
                          max_steps=10**9, render_mode="rgb_array" if out else None)
    env.reset(seed=0, options={"poses": env.pose_at([4.0, 2.5])})  # car 1 starts 1.5 m behind
    times, frames = {0: [], 1: []}, []
    done_laps = np.zeros(2, np.int64)
    for step in range(int(max_seconds / float(env.dt))):
        actions = np.vstack([env.pure_pursuit(speed=v, lookahead=1.0, rows=[car]) for car, v in enumerate(SPEEDS)])
        _, _, terminated, _, info = env.step(actions)
        for car in np.flatnonzero(info["laps"] > done_laps):
            times[car].append(float(info["lap_time"][car]))
        done_laps = info["laps"].copy()
        if out and step % FRAME_EVERY == 0:
            frames.append(env.render())
        if terminated.any():
            raise RuntimeError(f"a car crashed at t = {step * float(env.dt):.2f} s: {info['collided']}")
        if (done_laps >= laps).all():
            break
    return times, frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--laps", type=int, default=2)
    parser.add_argument("--out", default="out", help="folder for race.mp4 and race.png")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    times, frames = race(args.laps, out)
    for car, laps in times.items():
        text = ", ".join(f"{t:.2f} s" for t in laps)
        print(f"car {car} ({SPEEDS[car]} m/s): laps {text}; total {sum(laps):.2f} s")
    save_video(frames, out / "race.mp4", fps=10)
    from PIL import Image

    Image.fromarray(frames[-1]).save(out / "race.png")
    print(f"wrote {out / 'race.mp4'} ({len(frames)} frames) and {out / 'race.png'}")


if __name__ == "__main__":
    main()
