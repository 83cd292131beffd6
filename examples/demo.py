"""sorvat demo: differential-drive robots in a floor plan and cars on a race track.

Each pool drives its vehicles with a reactive controller that steers toward the
longest beam of its range scan, resets the ones that collide to new random
poses, reports throughput, and draws the map with a few trajectories and one
scan fan to a PNG. Last, a short video of the Gymnasium navigation
environment (out/demo_navigation.mp4).

Usage: .venv/bin/python examples/demo.py [--steps 600] [--out out/]
"""

import argparse
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

import sorvat

ROOT = Path(__file__).resolve().parent.parent
MAPS = ROOT / "maps"
F = np.float32

BEAMS, FOV, RMAX = 61, F(np.deg2rad(240.0)), F(8.0)
ANGLES = np.linspace(-FOV / 2, FOV / 2, BEAMS).astype(F)


def free_poses(dist, m, clearance, n, rng):
    """n random poses whose distance-field value exceeds `clearance` (metres)."""
    j, i = np.nonzero(dist > clearance)
    pick = rng.integers(0, len(i), n)
    x = i[pick] * m.scale()
    y = j[pick] * m.scale()
    return x.astype(F), y.astype(F), rng.uniform(-np.pi, np.pi, n).astype(F)


def steer_to_longest_beam(scan):
    """Heading offset of the longest beam (smoothed over 5 neighbours) and the free range ahead."""
    padded = np.pad(scan, ((0, 0), (2, 2)), mode="edge")
    smooth = np.lib.stride_tricks.sliding_window_view(padded, 5, axis=1).mean(axis=2)
    target = ANGLES[np.argmax(smooth, axis=1)]
    ahead = scan[:, BEAMS // 2 - 3:BEAMS // 2 + 4].min(axis=1)
    return target, ahead


class Scenario:
    """One pool on one map, with its controller and reset rule."""

    def __init__(self, name, pool, m, dim, clearance, n, rng):
        self.name, self.pool, self.map, self.dim, self.n, self.rng = name, pool, m, dim, n, rng
        self.clearance = clearance
        self.dist = np.array(m.get_dist(), F)
        pool.set_map(m)
        self.state = np.zeros((n, dim), F)
        self.scan = np.zeros((n, BEAMS), F)
        self.hits = np.zeros(n, bool)
        self.inputs = np.zeros((n, 2), F)
        self.respawn(np.ones(n, bool))

    def respawn(self, mask):
        x, y, th = free_poses(self.dist, self.map, self.clearance, self.n, self.rng)
        fresh = np.zeros((self.n, self.dim), F)
        fresh[:, 0], fresh[:, 1], fresh[:, 2] = x, y, th
        self.pool.set_state(fresh, mask)

    def control(self):
        raise NotImplementedError

    def run(self, steps, dt, tracked=6):
        trails = [[] for _ in range(tracked)]
        collisions = 0
        t0 = time.perf_counter()
        for _ in range(steps):
            self.pool.get_state(self.state)
            self.pool.get_range(self.scan, BEAMS, FOV, RMAX)
            self.control()
            self.pool.step(self.inputs, dt)
            self.pool.collided(self.hits)
            if self.hits.any():
                collisions += int(self.hits.sum())
                self.respawn(self.hits)
            for k in range(tracked):
                trails[k].append(tuple(self.state[k, :2]))
        loop = time.perf_counter() - t0

        reps = 50
        t0 = time.perf_counter()
        for _ in range(reps):
            self.pool.step(self.inputs, dt)
        step_only = (time.perf_counter() - t0) / reps
        t0 = time.perf_counter()
        for _ in range(reps):
            self.pool.get_range(self.scan, BEAMS, FOV, RMAX)
        scan_only = (time.perf_counter() - t0) / reps

        n = self.n
        print(f"\n[{self.name}] {n} vehicles x {steps} steps on {self.map.width()} x "
              f"{self.map.height()} cells ({self.map.scale():.3g} m/cell)")
        print(f"  full loop (scan + control + step + collision check): "
              f"{n * steps / loop:,.0f} simulator-steps/s")
        print(f"  step alone: {n / step_only:,.0f} simulator-steps/s; "
              f"step + scan: {n / (step_only + scan_only):,.0f} simulator-steps/s")
        print(f"  range scans: {n * BEAMS / scan_only:,.0f} rays/s ({BEAMS} beams over "
              f"{np.rad2deg(FOV):.0f} deg, rmax {RMAX} m)")
        print(f"  collisions (vehicles reset): {collisions}")
        self.pool.get_state(self.state)
        print("  final states of the first three vehicles:")
        for row in self.state[:3]:
            print("   ", np.array2string(row, precision=3, suppress_small=True))
        return trails

    def draw(self, trails, path, zoom=2):
        occ = np.array(self.map.get_occupancy())[::-1]  # picture rows top first
        grey = np.select([occ > 0, occ == 0], [40, 150], 255).astype(np.uint8)
        img = Image.fromarray(grey).convert("RGB")
        img = img.resize((img.width * zoom, img.height * zoom), Image.NEAREST)
        d = ImageDraw.Draw(img)
        s, h = self.map.scale(), self.map.height()

        def px(x, y):
            return (x / s * zoom, (h - 1 - y / s) * zoom)

        colours = [(230, 25, 75), (60, 180, 75), (0, 130, 200), (245, 130, 48), (145, 30, 180),
                   (70, 240, 240)]
        for k, trail in enumerate(trails):
            pts = [px(x, y) for x, y in trail]
            for a, b in zip(pts, pts[1:]):
                if abs(a[0] - b[0]) + abs(a[1] - b[1]) < 10 * zoom:  # skip respawn jumps
                    d.line([a, b], fill=colours[k % len(colours)], width=2)
        self.pool.get_state(self.state)
        self.pool.get_range(self.scan, BEAMS, FOV, RMAX)
        k = int(np.argmax(self.scan.mean(axis=1)))  # the vehicle with the most open view
        x, y, th = self.state[k, :3]
        for ang, r in zip(ANGLES, self.scan[k]):
            d.line([px(x, y), px(x + r * np.cos(th + ang), y + r * np.sin(th + ang))],
                   fill=(255, 200, 0), width=1)
        cx, cy = px(x, y)
        d.ellipse([cx - 4, cy - 4, cx + 4, cy + 4], fill=(230, 25, 75))
        img.save(path)
        print(f"  picture: {path}")


class Robots(Scenario):
    def control(self):
        target, ahead = steer_to_longest_beam(self.scan)
        self.inputs[:, 0] = np.clip(0.6 * (ahead - 0.3), -0.2, 1.5)
        self.inputs[:, 1] = 2.0 * target


class Cars(Scenario):
    def control(self):
        target, ahead = steer_to_longest_beam(self.scan)
        v, delta = self.state[:, 3], self.state[:, 4]
        want_delta = np.clip(target, -0.4, 0.4)
        self.inputs[:, 0] = 8.0 * (want_delta - delta)  # steering rate
        want_v = np.clip(0.3 * ahead, 0.3, 2.0)
        self.inputs[:, 1] = 3.0 * (want_v - v)  # acceleration


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=600)
    p.add_argument("--robots", type=int, default=512)
    p.add_argument("--cars", type=int, default=256)
    p.add_argument("--out", default=str(ROOT / "out"))
    p.add_argument("--video-frames", type=int, default=120)
    args = p.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)

    floor = sorvat.Map.load_image(str(MAPS / "floor_plan.png"), 0.05, 0.0, 0.0, 0.0)
    floor.update_dist(2.0)
    circle = sorvat.collision.Circle()
    circle.radius = 0.2
    robots = Robots("differential drive, floor plan",
                    sorvat.DiffDriveCircleBatchSim(args.robots, sorvat.dynamics.DiffDrive(), circle),
                    floor, 3, 0.5, args.robots, rng)
    robots.draw(robots.run(args.steps, F(0.05)), out / "demo_floor_plan.png")

    track = sorvat.Map.load_image(str(MAPS / "track.png"), 0.05, 0.0, 0.0, 0.0)
    track.update_dist(2.0)
    body = sorvat.collision.Polygon()
    body.set_polygon([0.25, -0.15, -0.15, 0.25], [0.12, 0.12, -0.12, -0.12])  # 0.4 m x 0.24 m
    cars = Cars("dynamic single-track car, race track",
                sorvat.BicycleDynPolyBatchSim(args.cars, sorvat.dynamics.BicycleDynamics(), body),
                track, 7, 0.6, args.cars, rng)
    cars.draw(cars.run(args.steps, F(0.02)), out / "demo_track.png")

    video = episode_video(out / "demo_navigation.mp4", frames=args.video_frames)
    print(f"{video}: {args.video_frames} frames of the navigation environment with the longest-beam controller")


def episode_video(path, frames, robots=6):
    """A short video of the Gymnasium navigation environment (rendered frames, imageio)."""
    from sorvat.envs import NavigationVectorEnv
    from sorvat.render import save_video

    env = NavigationVectorEnv(robots, render_mode="rgb_array", beams=BEAMS, fov=FOV, rmax=RMAX)
    obs, _ = env.reset(seed=0)
    pictures = [env.render()]
    for _ in range(frames - 1):
        target, ahead = steer_to_longest_beam(obs[:, :BEAMS])
        goal_bearing = np.arctan2(obs[:, BEAMS + 2], obs[:, BEAMS + 1])
        turn = np.where(ahead > 1.0, 0.6 * goal_bearing + 0.4 * target, target)
        actions = np.column_stack([np.clip(ahead - 0.4, 0.0, 1.0), np.clip(2.0 * turn, -2, 2)]).astype(F)
        obs, *_ = env.step(actions)
        pictures.append(env.render())
    save_video(pictures, path, fps=env.metadata["render_fps"])
    return path


if __name__ == "__main__":
    main()
