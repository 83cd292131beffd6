"""Pictures of simulations: a map with vehicles drawn to scale, their scans,
goals and recent paths, as RGB arrays (Pillow draws them, imported when the
first picture is drawn); and videos of such frames (imageio, with the ffmpeg
that imageio-ffmpeg installs from PyPI).

Pixel geometry: cell (i, j) covers the ``cell_px`` x ``cell_px`` square whose
centre is the cell's sample point; image row 0 is the top (largest y).
"""

import os

import numpy as np

__all__ = ["Window", "render_pool", "render_scene", "save_video", "world_to_pixel"]

FREE, UNKNOWN, OCCUPIED = (255, 255, 255), (160, 160, 160), (20, 20, 20)
ROBOT, BEAM, BEAM_END, GOAL, TRAIL = (40, 90, 220), (255, 170, 170), (220, 30, 30), (20, 170, 60), (120, 150, 255)


def world_to_pixel(map, x, y, cell_px):
    """Pixel coordinates (column, row; floats) of world points on a picture of ``map``."""
    ox, oy = map.origin()
    s = map.scale()
    col = ((np.asarray(x) - ox) / s + 0.5) * cell_px
    row = (map.height() - 0.5 - (np.asarray(y) - oy) / s) * cell_px
    return col, row


def render_scene(map, states, *, footprint=("circle", 0.1), scans=None, fov=0.0, rmax=None, goals=None,
                 trails=None, cell_px=2):
    """An RGB uint8 array of ``map`` with vehicles at ``states`` (rows x, y,
    heading, ...) drawn to scale: ``footprint`` is ("circle", radius) or
    ("polygon", xs, ys) in the vehicle frame. ``scans`` (N x beams, the
    ranges of a fan over ``fov`` centred on the heading) draws each beam and
    its end; ``goals`` (N x 2) green dots; ``trails`` (T x N x 2 positions,
    NaN for none) the recent paths. Needs Pillow (imported here, so that
    the environments run without it while nothing is drawn)."""
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        raise ImportError("drawing pictures needs Pillow: pip install pillow (or sorvat's 'render' or 'envs' "
                          "extra)") from None
    occ = map.occupancy_array()[::-1]
    rgb = np.empty(occ.shape + (3,), np.uint8)
    rgb[occ < 0], rgb[occ == 0], rgb[occ > 0] = FREE, UNKNOWN, OCCUPIED
    img = Image.fromarray(rgb).resize((occ.shape[1] * cell_px, occ.shape[0] * cell_px), Image.NEAREST)
    draw = ImageDraw.Draw(img)
    states = np.asarray(states, np.float64)

    def px(x, y):
        return world_to_pixel(map, x, y, cell_px)

    if trails is not None:
        for n in range(states.shape[0]):
            pts = np.asarray(trails)[:, n]
            pts = pts[np.isfinite(pts).all(axis=1)]
            if len(pts) > 1:
                c, r = px(pts[:, 0], pts[:, 1])
                draw.line(list(zip(c.tolist(), r.tolist())), fill=TRAIL, width=1)
    if scans is not None:
        scans = np.asarray(scans, np.float64)
        beams = scans.shape[1]
        offsets = np.zeros(1) if beams == 1 else np.linspace(-fov / 2, fov / 2, beams)
        ang = states[:, 2:3] + offsets[None, :]
        r = np.where(np.isfinite(scans), scans, rmax if rmax is not None else 0.0)
        ex, ey = states[:, 0:1] + r * np.cos(ang), states[:, 1:2] + r * np.sin(ang)
        c0, r0 = px(states[:, 0], states[:, 1])
        c1, r1 = px(ex, ey)
        for n in range(states.shape[0]):
            for k in range(beams):
                draw.line([(c0[n], r0[n]), (c1[n, k], r1[n, k])], fill=BEAM, width=1)
        for n in range(states.shape[0]):
            for k in range(beams):
                draw.point((c1[n, k], r1[n, k]), fill=BEAM_END)
    if goals is not None:
        gc, gr = px(np.asarray(goals)[:, 0], np.asarray(goals)[:, 1])
        for c, r in zip(gc, gr):
            draw.ellipse([c - 2 * cell_px, r - 2 * cell_px, c + 2 * cell_px, r + 2 * cell_px], fill=GOAL)
    per_m = cell_px / map.scale()
    for x, y, th in states[:, :3]:
        if not np.isfinite([x, y, th]).all():
            continue
        c, r = px(x, y)
        if footprint[0] == "circle":
            rad = footprint[1] * per_m
            draw.ellipse([c - rad, r - rad, c + rad, r + rad], fill=ROBOT)
        else:
            xs, ys = np.asarray(footprint[1]), np.asarray(footprint[2])
            wx = x + xs * np.cos(th) - ys * np.sin(th)
            wy = y + xs * np.sin(th) + ys * np.cos(th)
            pc, pr = px(wx, wy)
            draw.polygon(list(zip(pc.tolist(), pr.tolist())), fill=ROBOT)
        draw.line([(c, r), (c + np.cos(th) * 3 * cell_px, r - np.sin(th) * 3 * cell_px)], fill=(255, 255, 0))
    return np.asarray(img)


STATE_DIMS = {"DiffDrive": 3, "Bicycle": 5, "BicycleDyn": 7}


def render_pool(pool, n, map, *, footprint=("circle", 0.1), beams=0, fov=0.0, rmax=10.0, **marks):
    """``render_scene`` of the current states of a pool of ``n`` simulators
    on ``map``; with ``beams`` > 0 the pool's scans over ``fov`` up to
    ``rmax`` are drawn too. Other keywords go to ``render_scene``."""
    name = type(pool).__name__
    dim = STATE_DIMS[name.replace("CircleBatchSim", "").replace("PolyBatchSim", "")]
    states = np.zeros((n, dim), np.float32)
    pool.get_state(states)
    scans = None
    if beams > 0:
        scans = np.zeros((n, beams), np.float32)
        pool.get_range(scans, beams, fov, rmax)
    return render_scene(map, states, footprint=footprint, scans=scans, fov=fov, rmax=rmax, **marks)


def save_video(frames, path, fps=10):
    """Writes RGB frames (arrays of equal shape) to a video file (mp4 by
    ffmpeg, gif by Pillow, as the suffix says)."""
    import imageio.v2 as imageio

    frames = [np.asarray(f) for f in frames]
    if str(path).endswith(".gif"):
        imageio.mimsave(path, frames, duration=1000 / fps, loop=0)
    else:
        try:  # without it imageio hands .mp4 to another plugin, which fails obscurely
            import imageio_ffmpeg  # noqa: F401
        except ImportError:
            raise ImportError(f"writing {os.fspath(path)!r} needs ffmpeg for imageio: pip install imageio-ffmpeg "
                              "(or save a .gif, which Pillow writes)") from None
        # even sizes for the usual video codecs
        h, w = frames[0].shape[:2]
        frames = [f[: h - h % 2, : w - w % 2] for f in frames]
        imageio.mimsave(path, frames, fps=fps, macro_block_size=1)


class Window:
    """A window showing RGB frames, at most ``fps`` of them a second (the
    environments' ``render_mode="human"``). pygame draws it, imported when the
    first frame is shown (an ImportError names what to install). Closing the
    window by hand stops the showing; the environment runs on."""

    def __init__(self, title="sorvat", fps=10):
        self.title, self.fps = title, fps
        self._pygame = self._screen = self._clock = None
        self.closed = False

    def show(self, frame):
        if self.closed:
            return
        frame = np.asarray(frame)
        if self._pygame is None:
            os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")  # no greeting on the user's output
            try:
                import pygame
            except ImportError:
                raise ImportError("render_mode='human' needs pygame: pip install pygame (or sorvat's 'window' "
                                  "extra)") from None
            self._pygame = pygame
            pygame.display.init()
            pygame.display.set_caption(self.title)
            self._clock = pygame.time.Clock()
        pygame = self._pygame
        size = (frame.shape[1], frame.shape[0])
        if self._screen is None or self._screen.get_size() != size:
            self._screen = pygame.display.set_mode(size)
        pygame.surfarray.blit_array(self._screen, frame.swapaxes(0, 1))
        pygame.display.flip()
        for event in pygame.event.get():
            if event.type == pygame.QUIT:
                self.close()
                return
        self._clock.tick(self.fps)

    def close(self):
        """Closes the window (nothing happens when none was opened)."""
        if self._pygame is not None and not self.closed:
            self._pygame.display.quit()
        self.closed = True

