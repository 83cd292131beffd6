"""Two cars race two laps of the shipped track, both driven by pure pursuit
along the centre line (F1TENTH action form: steering-angle and speed
targets through the F1TENTH gym's controller), one a little faster than the
other. They see each other in their scans and would crash into each other.
Prints each car's lap times and writes a video of the race and a picture of
its last frame.

``--car default`` races the environment's default car (0-3 m/s) at 0.02 s
steps; ``--car f1tenth`` the F1TENTH gym's car (up to 20 m/s) at the gym's
0.01 s steps, at 7 and 6.5 m/s, about as fast as pure pursuit keeps it on
this small track.

Usage: .venv/bin/python examples/race.py [--laps 2] [--car default|f1tenth] [--out out/]
"""

import argparse
from pathlib import Path

import numpy as np
from gymnasium.vector import AutoresetMode

from sorvat.envs import RacingVectorEnv
from sorvat.render import save_video

# per car: the speeds of car 0 and car 1 (m/s), the pure-pursuit look-ahead (m), the step (s)
CARS = {"default": ((2.6, 2.3), 1.0, 0.02), "f1tenth": ((7.0, 6.5), 2.0, 0.01)}
SPEEDS = CARS["default"][0]
FRAME_SECONDS = 0.1  # of simulated time per video frame


def race(laps=2, out=None, max_seconds=120.0, car="default"):
    """Runs the race; returns {car: [lap times in s]} and the frames drawn."""
    speeds, lookahead, dt = CARS[car]
    env = RacingVectorEnv(2, cars_per_race=2, vehicle=car, action_form="f1tenth", dt=dt,
                          autoreset_mode=AutoresetMode.DISABLED, max_steps=10**9,
                          render_mode="rgb_array" if out else None)
    env.reset(seed=0, options={"poses": env.pose_at([4.0, 2.5])})  # car 1 starts 1.5 m behind
    times, frames = {0: [], 1: []}, []
    done_laps = np.zeros(2, np.int64)
    frame_every = max(1, round(FRAME_SECONDS / dt))
    for step in range(int(max_seconds / float(env.dt))):
        actions = np.vstack([env.pure_pursuit(speed=v, lookahead=lookahead, rows=[k]) for k, v in enumerate(speeds)])
        _, _, terminated, _, info = env.step(actions)
        for car in np.flatnonzero(info["laps"] > done_laps):
            times[car].append(float(info["lap_time"][car]))
        done_laps = info["laps"].copy()
        if out and step % frame_every == 0:
            frames.append(env.render())
        if terminated.any():
            raise RuntimeError(f"a car crashed at t = {step * float(env.dt):.2f} s: {info['collided']}")
        if (done_laps >= laps).all():
            break
    return times, frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--laps", type=int, default=2)
    parser.add_argument("--car", choices=sorted(CARS), default="default", help="the car and its speeds")
    parser.add_argument("--out", default="out", help="folder for race.mp4 and race.png")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    times, frames = race(args.laps, out, car=args.car)
    print(f"{args.car} car, steps of {CARS[args.car][2]} s")
    for k, laps in times.items():
        text = ", ".join(f"{t:.2f} s" for t in laps)
        print(f"car {k} ({CARS[args.car][0][k]} m/s): laps {text}; total {sum(laps):.2f} s")
    save_video(frames, out / "race.mp4", fps=10)
    from PIL import Image

    Image.fromarray(frames[-1]).save(out / "race.png")
    print(f"wrote {out / 'race.mp4'} ({len(frames)} frames) and {out / 'race.png'}")


if __name__ == "__main__":
    main()
