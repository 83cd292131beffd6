"""Maps as users keep them: ROS map_server YAML files, and free start poses.

``load_map_yaml`` reads the map_server format (an image plus ``resolution``,
``origin: [x, y, yaw]``, ``negate``, ``occupied_thresh``, ``free_thresh`` and an
optional ``mode``; the image path is relative to the YAML file) into a
``Map``. ``sample_free_poses`` draws start poses with a clearance from
obstacles, from a map's distance field.
"""

import math
import os
from pathlib import Path

import numpy as np

from . import _native_host
from .errors import map_file_error

__all__ = ["free_positions", "load_map_yaml", "sample_free_poses"]

_MODES = ("trinary", "scale", "raw")
MAX_YAML_BYTES = 1 << 20  # a map_server file is a few lines; anything this large is not one


def _shown(value, limit=80):
    """repr(value), cut to `limit` characters, for error messages."""
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 5] + " ...)"


def _read_regular_file(path, limit):
    """The bytes of `path`, refused (ValueError, saying why) unless it is a
    regular file of at most `limit` bytes. The file is opened without waiting
    (a FIFO with no writer would block) and checked on the open descriptor."""
    import stat

    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as e:
        kind = ("missing" if isinstance(e, FileNotFoundError) else
                "permission" if isinstance(e, PermissionError) else "invalid")
        raise map_file_error(kind, path, f"{path}: cannot open the map file: {e.strerror or e}") from e
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            kind = ("a directory" if stat.S_ISDIR(info.st_mode) else "a FIFO" if stat.S_ISFIFO(info.st_mode)
                    else "a device" if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode)
                    else "a socket" if stat.S_ISSOCK(info.st_mode) else "not a regular file")
            raise map_file_error("invalid", path, f"{path}: the map file is {kind}, not a regular file")
        if info.st_size > limit:
            raise map_file_error("invalid", path,
                                 f"{path}: {info.st_size} bytes is too large for a map file (at most {limit})")
    except BaseException:
        os.close(fd)
        raise
    with os.fdopen(fd, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise map_file_error("invalid", path, f"{path}: too large for a map file (at most {limit} bytes)")
    return data


def _refuse_aliases(yaml, text, path):
    """ValueError for anchors and aliases, before anything is expanded: map
    files never need them, and nested aliases can expand without bound."""
    try:
        for token in yaml.scan(text, Loader=yaml.SafeLoader):
            if isinstance(token, (yaml.AnchorToken, yaml.AliasToken)):
                raise ValueError(f"{path}: YAML anchors and aliases ('&', '*') are not allowed in map files")
    except yaml.YAMLError as e:
        raise ValueError(f"{path}: not valid YAML: {str(e)[:300]}") from e


def _key(doc, path, key, default=None, required=False):
    if key in doc:
        return doc[key]
    if required:
        raise ValueError(f"{path}: missing key '{key}'")
    return default


def _number(doc, path, key, default=None, required=False):
    value = _key(doc, path, key, default, required)
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{path}: key '{key}' must be a number, got {_shown(value)}") from None
    if not math.isfinite(value):
        raise ValueError(f"{path}: key '{key}' must be finite, got {_shown(value)}")
    return value


def load_map_yaml(path, backend=None, padding=0, padding_val=0):
    """Load a ROS map_server map (YAML file and image) as a ``Map``.

    ``backend`` is the module whose ``Map`` to make (``sorvat.backend("gpu")``,
    default the CPU module). The YAML ``origin`` is the pose of the lower-left
    corner of the lower-left pixel; a sorvat map's origin is the centre of
    cell (0, 0), so the map is placed half a cell further in x and y: world
    positions mean the same in both. ``negate``, ``occupied_thresh`` and
    ``free_thresh`` map onto ``load_image``'s ``negate``, ``occ_th`` and
    ``free_th``.

    What the grid cannot represent is refused with ``ValueError``: a non-zero
    origin yaw (the grid is axis-aligned) and ``mode: raw``. ``mode: scale``
    (graded occupancy) is read like ``trinary``: each pixel becomes occupied,
    free or unknown by the same thresholds. Errors name the file and the key.
    """
    import yaml

    path = Path(os.fspath(path))
    try:
        text = _read_regular_file(path, MAX_YAML_BYTES).decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: the map file is not UTF-8 text") from e
    _refuse_aliases(yaml, text, path)
    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ValueError(f"{path}: not valid YAML: {str(e)[:300]}") from e
    if not isinstance(doc, dict):
        raise ValueError(f"{path}: expected a mapping of keys, got {type(doc).__name__}")
    image = _key(doc, path, "image", required=True)
    if not isinstance(image, str) or not image:
        raise ValueError(f"{path}: key 'image' must be a file name, got {_shown(image)}")
    resolution = _number(doc, path, "resolution", required=True)
    if resolution <= 0:
        raise ValueError(f"{path}: key 'resolution' must be above 0, got {_shown(resolution)}")
    origin = _key(doc, path, "origin", required=True)
    if not isinstance(origin, (list, tuple)) or len(origin) != 3:
        raise ValueError(f"{path}: key 'origin' must be [x, y, yaw], got {_shown(origin)}")
    ox, oy, yaw = (_number({"origin": v}, path, "origin") for v in origin)
    if yaw != 0:
        raise ValueError(f"{path}: key 'origin' has yaw {_shown(yaw)}; sorvat grids are axis-aligned "
                         "(rotate the image instead)")
    negate = _key(doc, path, "negate", 0)
    if negate not in (0, 1, True, False):
        raise ValueError(f"{path}: key 'negate' must be 0 or 1, got {_shown(negate)}")
    occ = _number(doc, path, "occupied_thresh", 0.65)
    free = _number(doc, path, "free_thresh", 0.196)
    if not (0 <= free < occ <= 1):
        raise ValueError(f"{path}: thresholds must satisfy 0 <= free_thresh < occupied_thresh <= 1, "
                         f"got free_thresh {_shown(free)} and occupied_thresh {_shown(occ)}")
    mode = _key(doc, path, "mode", "trinary")
    if mode not in _MODES:
        raise ValueError(f"{path}: key 'mode' must be one of {', '.join(_MODES)}, got {_shown(mode)}")
    if mode == "raw":
        raise ValueError(f"{path}: key 'mode' is 'raw': raw pixel values are not occupancies, "
                         "which the grid cannot represent")
    image_path = Path(image) if os.path.isabs(image) else path.parent / image
    if not image_path.exists():
        raise map_file_error("missing", str(image_path),
                             f"{path}: key 'image' names {str(image_path)!r}, which does not exist")
    module = backend or _native_host
    half = 0.5 * resolution
    return module.Map.load_image(image_path, resolution, ox + half, oy + half, 0.0, negate=bool(negate),
                                 occ_th=occ, free_th=free, padding=padding, padding_val=padding_val)


def sample_free_poses(map, n, clearance=0.0, seed=None):
    """``n`` random poses (x, y, heading) on free cells at least ``clearance``
    metres from the nearest obstacle, as a float32 array of shape (n, 3).

    Positions are cell centres drawn uniformly among the cells that qualify,
    headings uniform in [-pi, pi); ``seed`` (an int, a numpy Generator or
    None) makes the draw reproducible. The clearance is read from the map's
    distance field, so run ``update_dist`` with a cap of at least
    ``clearance`` first; a map without such cells raises ``ValueError``.
    """
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    cells = free_positions(map, clearance)
    out = np.empty((n, 3), np.float32)
    out[:, :2] = cells[rng.integers(0, len(cells), n)]
    out[:, 2] = rng.uniform(-np.pi, np.pi, n)
    return out


def free_positions(map, clearance=0.0):
    """World positions (K, 2, float32) of the centres of the free cells at
    least ``clearance`` metres from the nearest obstacle, by the distance
    field; ``ValueError`` when there are none."""
    occ = map.occupancy_array()
    j, i = np.nonzero((occ < 0) & (map.dist_array() >= np.float32(clearance)))
    if len(i) == 0:
        raise ValueError(f"no free cell is {clearance} m from the obstacles (has update_dist run with a cap "
                         "of at least that?)")
    ox, oy = map.origin()
    s = map.scale()
    return np.column_stack([ox + i * s, oy + j * s]).astype(np.float32)
