"""Errors of the map loaders (``Map.load_image``, ``load_map_yaml``).

Each names the file as it was given and, in a Ray worker, the node it ran on
(a path that exists on the driver's machine may not exist on a worker's).
They derive from the built-in kinds a caller expects and also from the
classes the loaders raised before, so that old handlers keep working:

- ``MapFileNotFoundError``: the file does not exist (``FileNotFoundError``);
- ``MapFilePermissionError``: it may not be read (``PermissionError``);
- ``MapFileError``: it exists but is not a map file the loader reads: not a
  regular file, an unknown format, damaged or truncated (``ValueError``).

All three are also ``RuntimeError`` (what ``Map.load_image`` raised) and
``ValueError`` (what ``load_map_yaml`` raised). ``path`` holds the file.
"""

import errno as _errno
import os
import sys

__all__ = ["MapFileError", "MapFileNotFoundError", "MapFilePermissionError"]


class MapFileError(ValueError, RuntimeError):
    """A map file that exists but cannot be read as a map."""

    path = None


class MapFileNotFoundError(FileNotFoundError, MapFileError):
    """A map file that does not exist."""


class MapFilePermissionError(PermissionError, MapFileError):
    """A map file that may not be read."""


_KINDS = {"missing": (MapFileNotFoundError, _errno.ENOENT), "permission": (MapFilePermissionError, _errno.EACCES),
          "invalid": (MapFileError, None)}


def _ray_node():
    """' (on the Ray worker of node <ip>)' inside a Ray worker process, else ''."""
    ray = sys.modules.get("ray")
    if ray is None:
        return ""
    try:
        from ray._private import worker

        if not ray.is_initialized() or worker.global_worker.mode != worker.WORKER_MODE:
            return ""
        return f" (on the Ray worker of node {ray.util.get_node_ip_address()})"
    except Exception:  # an unknown Ray version: the message without the node
        return ""


def map_file_error(kind, path, message):
    """The exception for a map file that is missing, may not be read, or is
    not a map ("missing", "permission", "invalid"): its text is `message`,
    with the node appended in a Ray worker."""
    cls, code = _KINDS[kind]
    error = cls(message + _ray_node())
    if code is not None:
        error.errno = code
    error.path = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else str(path)
    return error
