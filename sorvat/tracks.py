"""Track geometry: centre lines of closed tracks (from waypoint files, from
a map's free space, from its skeleton) and the progress along them.

``load_waypoints`` reads a waypoint CSV file; ``centre_line_of`` and
``centre_line_from_skeleton`` derive a line from a map; ``Track`` holds a
line on its map and finds the arc length of the nearest point of the line
for positions (the racing environments' progress and laps)."""

import os

import numpy as np

from . import _native_host

__all__ = ["Track", "load_waypoints", "centre_line_of", "centre_line_from_skeleton", "resolve_centre_line",
           "track_region"]


def load_waypoints(path):
    """The (M, 2) x, y points of a waypoint CSV file as F1TENTH's maps ship
    them: values separated by commas, semicolons, or spaces and tabs, lines
    starting with "#" skipped, a UTF-8 byte-order mark (a spreadsheet's "CSV
    UTF-8") ignored. A header that names the columns ("# s_m; x_m; y_m; ..."
    or "x, y, ...") chooses the x and y columns; otherwise they are the first
    two. A last point that repeats the first (a closed list) is dropped.
    ``ValueError``, naming the file, for a file that is not UTF-8 text, a
    value that is not a number, or fewer than 3 distinct points."""
    name = os.fspath(path)
    ix, iy, points = 0, 1, []
    try:
        with open(name, encoding="utf-8-sig") as f:
            lines = f.readlines()
    except UnicodeDecodeError as e:
        raise ValueError(f"{name} is not a waypoint file: not UTF-8 text ({e.reason} at byte {e.start})") from None
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text:
            continue
        body = text.lstrip("#")
        separator = ";" if ";" in text else "," if "," in text else None  # None: spaces and tabs
        fields = [v.strip() for v in body.split(separator)]
        names = [v.lower() for v in fields]
        if not points and ("x_m" in names or "x" in names) and ("y_m" in names or "y" in names):
            ix = names.index("x_m") if "x_m" in names else names.index("x")
            iy = names.index("y_m") if "y_m" in names else names.index("y")
            continue
        if text.startswith("#"):
            continue
        try:
            points.append((float(fields[ix]), float(fields[iy])))
        except (ValueError, IndexError):
            raise ValueError(f"{name}, line {number}: expected numbers in columns {ix + 1} "
                             f"and {iy + 1}, got {text!r}") from None
    line = np.array(points, np.float32).reshape(-1, 2)
    if len(line) >= 2 and np.hypot(*(line[0] - line[-1])) < 1e-6:  # a closed list repeats its first point
        line = line[:-1]
    if len(line) < 3 or not np.isfinite(line).all() or len(np.unique(line, axis=0)) < 3:
        raise ValueError(f"{name}: a centre line needs at least 3 distinct finite points, got {len(line)} "
                         f"({len(np.unique(line, axis=0))} distinct)")
    return line


def _counter_clockwise(points):
    x, y = points[:, 0].astype(np.float64), points[:, 1].astype(np.float64)
    area = np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))
    return points if area >= 0 else points[::-1].copy()


def track_region(map, near=None):
    """The free cells (a bool array of the map's cells) of the track's own
    region: the connected free region that holds the points ``near`` ((K, 2)
    world positions: a start pose, waypoints), else the largest one that
    forms a loop around an obstacle without touching the map's edge (a
    track's corridor, between its infield and its outfield), else all free
    cells. Maps such as the F1TENTH gym's mark the infield and the outfield
    free as well, and one skeleton of all three is no loop. Needs
    scikit-image."""
    from skimage.measure import label, regionprops

    free = map.occupancy_array() < 0
    regions = label(free, connectivity=1)
    if near is not None:
        ox, oy = map.origin()
        s = map.scale()
        near = np.asarray(near, np.float64).reshape(-1, 2)
        i = np.round((near[:, 0] - ox) / s).astype(np.int64)
        j = np.round((near[:, 1] - oy) / s).astype(np.int64)
        inside = (i >= 0) & (i < map.width()) & (j >= 0) & (j < map.height())
        found = regions[j[inside], i[inside]]
        found = found[found > 0]
        if len(found):
            return regions == np.bincount(found).argmax()
    height, width = free.shape
    loops = [r for r in regionprops(regions) if r.euler_number <= 0 and r.bbox[0] > 0 and r.bbox[1] > 0
             and r.bbox[2] < height and r.bbox[3] < width]
    if loops:
        return regions == max(loops, key=lambda r: r.area).label
    return free


def centre_line_from_skeleton(map, spacing=0.2, near=None):
    """Centre-line points (M, 2) of a closed track, counter-clockwise, every
    ``spacing`` metres along the skeleton of the track's free region
    (``track_region``: the one holding the positions ``near``, else the
    corridor that forms a loop; scikit-image's ``skeletonize``), with dead
    ends pruned and the rest ordered into one loop; cells of the skeleton
    that the loop passes by within two cells (junctions the pruning leaves)
    are no obstacle. ``ValueError`` when the skeleton is not one loop;
    ``ImportError`` without scikit-image."""
    try:
        from skimage.morphology import skeletonize
    except ImportError as e:
        raise ImportError("the centre line from a map's skeleton needs scikit-image: "
                          "pip install scikit-image") from e
    skeleton = skeletonize(track_region(map, near))
    cells = {(int(j), int(i)) for j, i in zip(*np.nonzero(skeleton))}
    steps = ((0, 1), (1, 0), (0, -1), (-1, 0), (1, 1), (1, -1), (-1, 1), (-1, -1))

    def neighbours(cell):
        j, i = cell
        return [c for c in ((j + dj, i + di) for dj, di in steps) if c in cells]

    # Prune the dead ends (spurs, specks of free space) branch by branch: from
    # each end, remove cells while they have at most one neighbour left, up to
    # the junction. Each cell is visited a bounded number of times, so a long
    # spur in a large map costs its length, not a pass over the map per cell.
    ends = [c for c in cells if len(neighbours(c)) <= 1]
    while ends:
        for cell in ends:
            while cell in cells:
                near_cells = neighbours(cell)
                if len(near_cells) > 1:
                    break
                cells.discard(cell)
                if not near_cells:
                    break
                cell = near_cells[0]
        ends = [c for c in cells if len(neighbours(c)) <= 1]
    if len(cells) < 8:
        raise ValueError("the free space's skeleton has no loop: is this a closed track?")
    plain = [c for c in cells if len(neighbours(c)) == 2]  # not at a junction
    start = min(plain) if plain else min(cells)
    order, seen, here = [start], {start}, start
    while True:  # walk the loop, to a 4-neighbour first (they are nearer)
        nxt = next((c for c in neighbours(here) if c not in seen), None)
        if nxt is None:
            break
        order.append(nxt)
        seen.add(nxt)
        here = nxt
    closes = max(abs(here[0] - start[0]), abs(here[1] - start[1])) <= 2  # (past a junction beside the start)
    # what the walk left must be junction cells beside it, not another branch or loop
    walked = np.zeros(skeleton.shape, bool)
    walked[tuple(np.array(order).T)] = True
    grown = walked.copy()
    for dj in range(-2, 3):
        for di in range(-2, 3):
            grown |= np.roll(np.roll(walked, dj, axis=0), di, axis=1)
    left = [c for c in cells if not grown[c]]
    if not closes or left or len(order) < 8:
        raise ValueError("the free space's skeleton is not one loop (branches, or several tracks); "
                         "give centre_line as waypoints")
    ox, oy = map.origin()
    s = map.scale()
    every = max(1, int(round(spacing / s)))
    ji = np.array(order[::every], np.float64)
    points = np.column_stack([ox + ji[:, 1] * s, oy + ji[:, 0] * s]).astype(np.float32)
    return _counter_clockwise(points)


def centre_line_of(map, points=360):
    """Centre-line points (M, 2) of a closed track, counter-clockwise, from
    the middle of the free stretch each direction from the centre of the free
    cells crosses. ``ValueError`` when a direction crosses none or several."""
    occ = map.occupancy_array()
    j, i = np.nonzero(occ < 0)
    ox, oy = map.origin()
    s = map.scale()
    cx, cy = ox + i.mean() * s, oy + j.mean() * s
    angles = np.linspace(0, 2 * np.pi, points, endpoint=False)
    radii = np.arange(0, np.hypot(map.width(), map.height()) * s, s / 2)
    px = cx + np.cos(angles)[:, None] * radii[None, :]
    py = cy + np.sin(angles)[:, None] * radii[None, :]
    ci = np.round((px - ox) / s).astype(int)
    cj = np.round((py - oy) / s).astype(int)
    inside = (ci >= 0) & (ci < map.width()) & (cj >= 0) & (cj < map.height())
    free = np.zeros_like(inside)
    free[inside] = occ[cj[inside], ci[inside]] < 0
    starts = np.diff(free.astype(np.int8), axis=1, prepend=0) == 1
    if not (starts.sum(axis=1) == 1).all():
        raise ValueError("the track is not star-shaped around the centre of its free cells; "
                         "give centre_line explicitly")
    mid = np.array([radii[np.flatnonzero(row)].mean() for row in free])
    return np.column_stack([cx + np.cos(angles) * mid, cy + np.sin(angles) * mid]).astype(np.float32)


def resolve_centre_line(track, given):
    """The centre line: derived (None), from the skeleton ("skeleton"), read
    from a waypoint CSV file (a path), or given as points."""
    if given is None:
        try:
            return centre_line_of(track)
        except ValueError as star:
            try:
                return centre_line_from_skeleton(track)
            except (ValueError, ImportError) as skeleton:
                raise ValueError(f"{star}; and from the skeleton: {skeleton}") from None
    if isinstance(given, str) and given == "skeleton":
        return centre_line_from_skeleton(track)
    if isinstance(given, (str, bytes, os.PathLike)):
        return load_waypoints(given)
    return np.asarray(given, np.float32)


def _segment_distances(points, line, seg, len2):
    """Distances (len(points), len(line)) from each point to each centre-line
    segment (line[k] + t seg[k], t in [0, 1]), in float64."""
    d = points[:, None, :] - line[None]
    t = np.clip((d * seg[None]).sum(axis=2) / len2[None], 0, 1)
    return np.sqrt(((d - t[..., None] * seg[None]) ** 2).sum(axis=2))


def _near_segments(line, seg, x0, y0, block, nx, ny, most, tile=8):
    """For each block of the nx x ny grid (side ``block`` from x0, y0; row by
    row), the segments within its centre's nearest distance plus the block's
    diagonal: how many, and the first ``width`` of them in ascending order
    padded with the last (width: the most any block with at most ``most``
    has, at most ``most``). Linear in the segments: the blocks are taken
    ``tile`` x ``tile`` at a time, and each tile measures only the segments
    that can be near one of its blocks (within its centre's nearest
    distance plus twice its half diagonal and the margin); temporaries hold
    about 2^18 distances."""
    len2 = np.maximum((seg ** 2).sum(axis=1), 1e-12)
    margin = block * np.sqrt(2.0) * 1.001 + 1e-6
    reach = tile * block * np.sqrt(2.0) * 1.001 + 1e-6 + margin  # twice the tile's half diagonal, and the margin
    tx, ty = -(-nx // tile), -(-ny // tile)
    jj, ii = np.mgrid[:ty, :tx]
    tile_centres = np.column_stack([x0 + (ii.ravel() + 0.5) * tile * block, y0 + (jj.ravel() + 0.5) * tile * block])
    count = np.zeros(nx * ny, np.int64)
    rows = [None] * (nx * ny)
    per = max(1, (1 << 18) // len(line))  # tiles measured at once: temporaries of about 2^18 distances
    for start in range(0, len(tile_centres), per):
        dist = _segment_distances(tile_centres[start:start + per], line, seg, len2)
        keep = dist <= dist.min(axis=1, keepdims=True) + reach
        for t in range(len(dist)):
            j0, i0 = divmod(start + t, tx)
            bj, bi = np.mgrid[j0 * tile:min(ny, j0 * tile + tile), i0 * tile:min(nx, i0 * tile + tile)]
            blocks = (bj * nx + bi).ravel()
            centres = np.column_stack([x0 + (bi.ravel() + 0.5) * block, y0 + (bj.ravel() + 0.5) * block])
            segments = np.flatnonzero(keep[t])
            step = max(1, (1 << 18) // len(segments))
            for first in range(0, len(blocks), step):
                d = _segment_distances(centres[first:first + step], line[segments], seg[segments], len2[segments])
                near = d <= d.min(axis=1, keepdims=True) + margin
                count[blocks[first:first + step]] = near.sum(axis=1)
                for b, row in zip(blocks[first:first + step], near):
                    rows[b] = segments[row][:most]
    width = int(min(most, count[count <= most].max(initial=1)))
    out = np.empty((nx * ny, width), np.int64)
    for b, row in enumerate(rows):
        out[b, :min(width, len(row))] = row[:width]
        out[b, len(row):] = row[-1]
    return count, out


_CANDIDATES = {}  # search blocks of recent tracks, shared by their environments


class Track:
    """A closed centre line on a track's map, and the progress along it.

    ``line`` (M, 2) float32 points in driving order, segment k from point k
    to point k + 1 (the last back to the first): ``seg`` its vectors,
    ``seg_len`` their lengths, ``arc`` (float64) the arc length at each point,
    ``lap_length`` the whole line's. ``progress`` finds the arc length of the
    nearest point of the line for positions, through the module's copy of
    the line (``searcher``) and a grid of blocks over the map, each listing
    the segments that can be the nearest for a position in it."""

    def __init__(self, map, line, most=32):
        self.line = line = np.asarray(line, np.float32)
        seg = np.roll(line, -1, axis=0) - line
        self.seg, self.seg_len = seg, np.hypot(seg[:, 0], seg[:, 1])
        self.arc = np.concatenate([[0], np.cumsum(self.seg_len)[:-1]]).astype(np.float64)
        self.lap_length = float(self.seg_len.sum())
        self.seg_len2 = np.maximum(self.seg_len ** 2, 1e-12)
        self._build_blocks(map, most)
        f32 = np.float32
        self.searcher = _native_host._CentreLine(
            np.ascontiguousarray(line, f32), np.ascontiguousarray(seg, f32), np.ascontiguousarray(self.seg_len, f32),
            np.ascontiguousarray(self.seg_len2, f32), np.ascontiguousarray(self.arc, np.float64),
            np.ascontiguousarray(self.candidates_of, np.int64), np.ascontiguousarray(self.grid_all, bool),
            float(self.grid_origin[0]), float(self.grid_origin[1]), float(np.float32(self.block)),
            float(self.grid_size[0]), float(self.grid_size[1]), self.lap_length)

    def progress(self, xy):
        """Arc length (m, float64) of the nearest centre-line point to each
        position (M, 2) (of the first such point, on a tie). The nearest
        segment is sought among the candidates of the position's block,
        which always include it; positions off the blocks are compared with
        every segment."""
        xy = np.ascontiguousarray(xy, np.float32)
        out = np.empty(len(xy))
        self.searcher.progress(xy, out)
        return out

    def pose_at(self, s):
        """Poses (x, y, heading) on the line at arc lengths s (m), facing
        along it: shape (len(s), 3) for a 1-D s, (3,) for a number."""
        given = np.asarray(s, np.float64)
        if given.ndim > 1:
            raise ValueError(f"pose_at: s must be a number or a 1-D array of arc lengths, got shape {given.shape}")
        s = np.ascontiguousarray(np.atleast_1d(given))
        poses = np.empty((len(s), 3), np.float32)
        self.searcher.pose_at(s, poses)
        return poses[0] if given.ndim == 0 else poses

    def _build_blocks(self, m, most):
        """Blocks of the map (1/4 m, larger on large maps) each with the
        segments that can be the nearest one for a position in it: those
        within the block's nearest distance plus the block's diagonal (a
        position is at most half a diagonal from the block's centre, which
        changes each distance by at most as much). A block with more than
        ``most`` such segments is searched in full."""
        scale = m.scale()
        ox, oy = m.origin()
        key = (m.width(), m.height(), scale, ox, oy, most, self.line.tobytes())
        if key not in _CANDIDATES:  # the blocks depend on the map's extent and the line only
            width, height = m.width() * scale, m.height() * scale
            block = max(0.25, float(np.sqrt(width * height / 10000.0)))
            x0, y0 = ox - scale / 2, oy - scale / 2
            nx, ny = int(np.ceil(width / block)), int(np.ceil(height / block))
            count, candidates = _near_segments(self.line.astype(np.float64), self.seg.astype(np.float64), x0, y0,
                                               block, nx, ny, most)
            if len(_CANDIDATES) >= 8:
                _CANDIDATES.pop(next(iter(_CANDIDATES)))
            _CANDIDATES[key] = (block, np.array([x0, y0], np.float32), np.array([nx, ny], np.float32), count > most,
                                candidates)
        self.block, self.grid_origin, self.grid_size, self.grid_all, self.candidates_of = _CANDIDATES[key]
