"""The machinery shared by sorvat's Gymnasium environments: one pool of N
simulators behind Gymnasium's vector API (all three autoreset modes, seeded
resets, maps drawn per episode, rendering), and the single environment made
from it with N = 1. Every step is one call into the module, where the
library's task bodies (include/sorvat/tasks) step, reward, observe and
restart each environment: Python checks the arguments and hands the results
out."""

import dataclasses
import os
import sys

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from .. import _native_host
from ..maps import free_positions, load_map_yaml
from ..render import Window, render_scene
from ..worlds import RESOLUTION, WORLDS, world_map

TRAIL = 60  # positions kept per robot for rendering
INTEGRATORS = ("euler", "rk4")  # how each of an environment step's sub-steps advances the vehicles
_FLOAT32, _BOOL, _INT64 = np.dtype(np.float32), np.dtype(bool), np.dtype(np.int64)


def _mode(value):
    if isinstance(value, AutoresetMode):
        return value
    for mode in AutoresetMode:
        if value in (mode.value, mode.name):
            return mode
    raise ValueError(f"unknown autoreset_mode {value!r}: use one of {[m.name for m in AutoresetMode]}")


# The widest fan of beams: a whole turn (with room for 2π rounded to float32).
FULL_TURN = 2 * np.pi + 1e-6


def _positive_number(value):
    return (isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))
            and bool(np.isfinite(value)) and value > 0)


def _yaml_beside(path):
    """The ROS map YAML file beside a map picture with the same name (map.png:
    map.yaml or map.yml), or None."""
    stem = os.path.splitext(path)[0]
    for suffix in (".yaml", ".yml"):
        if os.path.isfile(stem + suffix):
            return stem + suffix
    return None


def _picture_read_at_default_scale(maps):
    """Whether maps names a map picture without a YAML file beside it, which
    _one_map reads at the shipped worlds' scale (for error messages)."""
    items = maps if isinstance(maps, (list, tuple)) else [maps]
    for item in items:
        if isinstance(item, (str, bytes, os.PathLike)) and not (isinstance(item, str) and item in WORLDS):
            path = os.fsdecode(item)
            if not path.lower().endswith((".yaml", ".yml")) and _yaml_beside(path) is None:
                return True
    return False


def _one_map(item, module):
    """A Map from a Map, a shipped world's name, or the path of a ROS map YAML
    file or of a map picture. A picture with a YAML file of the same name
    beside it (map.png and map.yaml, as F1TENTH's and ROS's maps come) is
    read through that file, with its resolution and origin; one without is
    read at the shipped worlds' 0.05 m per cell, origin at the centre of its
    bottom-left cell."""
    if isinstance(item, module.Map):
        return item
    if isinstance(item, str) and item in WORLDS:
        return world_map(item, module)
    if isinstance(item, (str, bytes, os.PathLike)):
        path = os.fsdecode(item)
        if path.lower().endswith((".yaml", ".yml")):
            return load_map_yaml(path, module)
        beside = _yaml_beside(path)
        if beside is not None:
            return load_map_yaml(beside, module)
        return module.Map.load_image(path, RESOLUTION, 0.0, 0.0, 0.0)
    raise ValueError(f"maps: {item!r} is not a Map, a world name ({', '.join(WORLDS)}) or a map file path")


def _as_map_list(maps, module, default_world):
    """maps as a non-empty list of Maps: None gives the default world; a Map,
    a world name or a file path gives one; a MapCollection its maps; a list
    or tuple may mix Maps, world names and paths. Plain data (names and
    paths) lets an environment be configured from a file or an RLlib
    env_config and built in any process."""
    if maps is None:
        return [world_map(default_world, module)]
    if isinstance(maps, module.MapCollection):
        maps = [maps.get(i) for i in range(maps.get_count())]
    elif isinstance(maps, (module.Map, str, bytes, os.PathLike)):
        maps = [maps]
    if not isinstance(maps, (list, tuple)) or not maps:
        raise ValueError("maps must be a Map, a world name, a map file path, a MapCollection, or a non-empty "
                         "list of Maps, world names and paths, or None")
    return [_one_map(m, module) for m in maps]


def _real_array(values, what):
    """values as a float32 array; ValueError for what is not real numbers
    (bools and complex numbers are refused rather than converted)."""
    try:
        a = np.asarray(values)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{what} must be numbers: {e}") from e
    if a.dtype.kind not in "iuf":
        raise ValueError(f"{what} must be real numbers (integers or floats), got dtype {a.dtype}")
    return a.astype(np.float32, copy=False)


def _finite(a):
    """a with NaN as 0 and infinities as the largest floats (a itself when all
    is finite, the common case: the check costs a fraction of the repair)."""
    return a if np.isfinite(a).all() else np.nan_to_num(a)


# the keys of Gymnasium's SAME_STEP autoreset in a vector step's info
_FINAL_KEYS = ("final_obs", "_final_obs", "final_info", "_final_info")

_NEXT_STEP, _SAME_STEP, _DISABLED = 0, 1, 2  # the autoreset modes, as the native tasks take them


def _check_finite(a, what):
    """ValueError unless every value of a is a finite number."""
    if not np.isfinite(a).all():
        raise ValueError(f"{what} must be finite numbers (values outside the action space are clamped)")


def _check_options(**options):
    """ValueError unless every option is a finite number (and those named
    *positive* above 0, *non_negative* 0 or more)."""
    for name, (value, kind) in options.items():
        ok = isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool) \
            and np.isfinite(value) and (kind != "positive" or value > 0) and (kind != "non_negative" or value >= 0)
        if not ok:
            rule = {"positive": " above 0", "non_negative": " of 0 or more"}.get(kind, "")
            raise ValueError(f"{name} must be a finite number{rule}, got {value!r}")


def rows_of(obs, rows):
    """The rows of a batched observation: of each array of a dict observation,
    else of the array."""
    if isinstance(obs, dict):
        return {key: value[rows, ...] for key, value in obs.items()}  # a 0-d array, not a scalar, for one row
    return obs[rows]


def per_env_infos(info, num_envs):
    """The info dict of a vector step as one dict per environment, as
    Stable-Baselines3 takes them: every entry that is not a "_" mask, of any
    shape (a scalar per environment becomes a Python number, a row such as a
    pose an array of its own)."""
    infos = [{} for _ in range(num_envs)]
    for key, value in info.items():
        if key.startswith("_"):
            continue
        value = np.asarray(value)
        for i, entry in enumerate(infos):
            item = value[i] if value.ndim >= 1 and len(value) == num_envs else value
            entry[key] = item.item() if np.ndim(item) == 0 else np.array(item)
    return infos


def _stream_state(seed):
    """A new random stream of the environments' native task code: its key,
    from numpy's SeedSequence of seed (None: fresh entropy) on a branch of
    its own (a user's default_rng(seed) takes the trunk), and its count, 0."""
    key = np.random.SeedSequence(seed, spawn_key=(1,)).generate_state(1, np.uint64)[0]
    return np.array([key, 0], np.uint64)


def _random_states(obj, depth=0):
    """The states of the random generators an environment (and the sorvat
    environments it holds) keeps, by attribute name."""
    states = {}
    for name, value in vars(obj).items():
        if isinstance(value, np.random.Generator):
            states[name] = value.bit_generator.state
        elif name in ("_stream", "_noisy_scans"):  # the native streams' keys and counts (in place: the tasks hold them)
            states[name] = value.copy()
        elif isinstance(value, Copyable) and depth < 4:
            states[name] = _random_states(value, depth + 1)
    return states


def _set_random_states(obj, states):
    for name, state in states.items():
        if isinstance(state, np.ndarray):
            getattr(obj, name)[...] = state
        elif "bit_generator" in state:
            generator = np.random.Generator(getattr(np.random, state["bit_generator"])())
            generator.bit_generator.state = state
            setattr(obj, name, generator)
        else:
            _set_random_states(getattr(obj, name), state)


def _rebuild(cls, args, kwargs, states, kept=None):
    env = cls(*args, **kwargs)
    _set_random_states(env, states)
    for name, value in (kept or {}).items():
        setattr(env, name, value)
    return env


def _make_max_episode_steps():
    """The episode length the gymnasium.make call that is building an
    environment now will give its TimeLimit (its max_episode_steps argument,
    else its spec's), or None. Gymnasium hands the environment neither (the
    spec it sets on the environment always says None), so an environment that
    must know whether a TimeLimit will end its episodes finds the call among
    its callers."""
    try:
        from gymnasium.envs.registration import make
    except ImportError:
        return None
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code is make.__code__:
            given = frame.f_locals.get("max_episode_steps")
            return given if given is not None else getattr(frame.f_locals.get("env_spec"), "max_episode_steps", None)
        frame = frame.f_back
    return None


class Copyable:
    """Environments pickle and copy (``copy.deepcopy``) as the arguments they
    were built with plus the states of their random generators: the copy
    builds its pool anew, as a fresh environment with those arguments would,
    and draws what the original would draw next. Episodes in progress are not
    carried over: a copy made after steps is reset before it steps (as one
    made before ``reset``). SuperSuit, Ray and ``AsyncVectorEnv`` with spawn
    copy environments this way."""

    def __new__(cls, *args, **kwargs):
        env = super().__new__(cls)
        env._made_with = (args, kwargs)
        return env

    def __reduce__(self):
        args, kwargs = self._made_with
        # the registration record gymnasium.make and make_vec give it
        kept = {name: vars(self)[name] for name in ("spec", "_spec") if vars(self).get(name) is not None}
        return _rebuild, (type(self), args, kwargs, _random_states(self), kept)


class BatchVectorEnv(Copyable):
    """A vector environment over one pool; tasks supply the hooks below.

    A task's class derives from this and from Gymnasium's ``VectorEnv``
    (``class Task(BatchVectorEnv, VectorEnv)``), so that Gymnasium is among
    its direct bases: tools that pick an adapter by those (skrl's
    ``wrap_env``) recognise it."""

    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": 10, "autoreset_mode": AutoresetMode.NEXT_STEP}
    default_max_steps = 400  # the task's episode length, when neither max_steps nor max_episode_steps is given
    _spec = None

    def __init__(self, num_envs, *, maps, default_world, beams, fov, rmax, dt, max_steps, clearance,
                 range_noise, beam_dropout, autoreset_mode, render_mode, substeps=1, normalize_actions=False,
                 max_episode_steps=None, truncates=True, integrator="euler"):
        if not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a whole number of at least 1, got {num_envs!r}")
        if not _positive_number(dt):  # first: the episode length may come from it
            raise ValueError(f"dt must be a finite number above 0, got {dt!r}")
        # The episode limit: max_steps when given, else Gymnasium's
        # max_episode_steps (make_vec passes it), else the task's default.
        if max_steps is None:
            max_steps = self.default_max_steps if max_episode_steps is None else max_episode_steps
        if not isinstance(max_steps, (int, np.integer)) or isinstance(max_steps, bool):
            raise ValueError(f"max_steps must be a whole number of at least 1, got {max_steps!r}")
        # truncates=False (gymnasium.make): Gymnasium's TimeLimit wrapper ends
        # the episodes; max_steps then only bounds what the observations can
        # reach in an episode of the task's length
        self._limit = int(max_steps) if truncates else np.iinfo(np.int64).max
        checks = [(int(beams) >= 1, "beams must be at least 1"),
                  (np.isfinite(rmax) and rmax > 0, "rmax must be a finite number above 0"),
                  (np.isfinite(fov) and 0 <= fov <= FULL_TURN and (fov > 0 or int(beams) == 1),
                   f"fov must be a number from 0 to 2π (above 0 for more than one beam), got {fov!r}"),
                  (max_steps >= 1, "max_steps must be at least 1"),
                  (isinstance(substeps, (int, np.integer)) and not isinstance(substeps, bool)
                   and 1 <= substeps <= 2**31 - 1, "substeps must be a whole number of at least 1 (at most 2**31 - 1)"),
                  (np.isfinite(clearance) and clearance >= 0, "clearance must be a finite number of 0 or more"),
                  (np.isfinite(range_noise) and range_noise >= 0, "range_noise must be a finite number of 0 or more"),
                  (0 <= beam_dropout <= 1, "beam_dropout must be between 0 and 1"),
                  (isinstance(integrator, str) and integrator in INTEGRATORS,
                   f"integrator must be 'euler' or 'rk4', got {integrator!r}"),
                  (render_mode in (None, "rgb_array", "human"),
                   f"render_mode must be None, 'rgb_array' or 'human', got {render_mode!r}")]
        for ok, message in checks:
            if not ok:
                raise ValueError(message)
        self.num_envs = int(num_envs)
        self.beams, self.fov, self.rmax = int(beams), np.float32(fov), np.float32(rmax)
        self.dt, self.max_steps, self.clearance = np.float32(dt), int(max_steps), float(clearance)
        self.substeps, self.integrator = int(substeps), integrator
        self.range_noise, self.beam_dropout = float(range_noise), float(beam_dropout)
        self.autoreset_mode = autoreset_mode
        self.render_mode = render_mode
        # The environments hand numpy arrays to the pool: the CPU module.
        self.module = _native_host

        self.maps = _as_map_list(maps, self.module, default_world)
        for m in self.maps:
            if m.dist_array().max() == 0:  # no distance field yet
                m.update_dist(max(2.0, self.clearance))
        self._candidates = [free_positions(m, self.clearance) for m in self.maps]
        self._singles = []  # one-map collections: a masked draw from one assigns that map
        for m in self.maps:
            c = self.module.MapCollection(1)
            c.add_map(m)
            self._singles.append(c)

        self.pool = self._make_pool(self.module)
        n = self.num_envs
        self.states = np.zeros((n, self._state_dim()), np.float32)
        self.hits = np.zeros(n, bool)
        obs_space, act_space = self._spaces()
        # normalize_actions: a symmetric [-1, 1] box, mapped linearly onto the
        # task's action box (what SB3 and Gymnasium's checker advise)
        self.normalize_actions = bool(normalize_actions)
        self._act_low, self._act_span = act_space.low, (act_space.high - act_space.low) / np.float32(2)
        if self.normalize_actions:
            act_space = spaces.Box(-1.0, 1.0, act_space.shape, np.float32)
        self.single_observation_space, self.single_action_space = obs_space, act_space
        self.observation_space = batch_space(obs_space, self.num_envs)
        self._obs_low, self._obs_high = obs_space.low, obs_space.high
        self.action_space = batch_space(act_space, self.num_envs)
        self._action_shape = act_space.shape
        self._batch_shape = self.action_space.shape
        self._sub_dt = np.float32(self.dt / self.substeps)
        self._rendering = render_mode is not None
        self._window = None  # render_mode "human": opened with the first picture
        self._group_size = self.pool.get_group_size()
        # Gymnasium's masks of the info entries, which every environment has
        # at every step: one read-only array, handed out again (it never
        # changes, so handing it out again changes nothing handed out)
        self._every = np.ones(n, bool)
        self._every.flags.writeable = False

        self.scan = np.zeros((n, self.beams), np.float32)
        self.map_index = np.zeros(n, np.int64)
        self._steps = np.zeros(n, np.int64)
        self._needs_reset = np.zeros(n, bool)
        self._trail = np.full((TRAIL, n, 2), np.nan, np.float32)  # a ring of recent positions
        self._trail_at = 0
        self._stream = _stream_state(None)
        self._started = False

    @property
    def autoreset_mode(self):
        return self._autoreset_mode

    @autoreset_mode.setter
    def autoreset_mode(self, mode):  # (the SB3 adapter switches it to SAME_STEP)
        """An ``AutoresetMode``, or its name or value ("SAME_STEP", "SameStep");
        ``ValueError`` for anything else, and the mode stays as it was."""
        mode = _mode(mode)
        self._autoreset_mode = mode
        self.metadata = dict(self.metadata, autoreset_mode=mode)
        self._mode = _NEXT_STEP if mode is AutoresetMode.NEXT_STEP else _SAME_STEP if mode is AutoresetMode.SAME_STEP \
            else _DISABLED

    # ---- Gymnasium API ------------------------------------------------------

    def reset(self, *, seed=None, options=None):
        """Resets every environment, or those selected by
        ``options={"reset_mask": mask}`` (a bool array of length N). With
        ``options={"poses": poses}`` (an (N, 3) array of x, y, heading; the
        rows of the environments reset are used) they start at those poses
        instead of random free ones."""
        if self.closed:
            raise RuntimeError("reset: the environment is closed")
        super().reset(seed=seed)
        if seed is not None:
            self._stream[...] = _stream_state(seed)
        options = dict(options or {})
        unknown = set(options) - {"reset_mask", "poses"}
        if unknown:
            raise ValueError(f"unknown reset options {sorted(unknown)}: the options are 'reset_mask' and 'poses'")
        mask = options.get("reset_mask")
        if mask is None:
            mask = np.ones(self.num_envs, bool)
        else:
            mask = np.asarray(mask)
            if mask.dtype != bool or mask.shape != (self.num_envs,):
                raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},), "
                                 f"got {mask.dtype} {mask.shape}")
            if not self._started and not mask.all():
                raise ValueError("the first reset must reset every environment")
        poses = options.get("poses")
        if poses is not None:
            poses = _real_array(poses, "poses")
            if poses.shape != (self.num_envs, 3):
                raise ValueError(f"poses must be a ({self.num_envs}, 3) array of finite x, y, heading, "
                                 f"got shape {poses.shape}")
            if not np.isfinite(poses[mask]).all():
                raise ValueError(f"poses must be a ({self.num_envs}, 3) array of finite x, y, heading, "
                                 "got values that are not finite (NaN or infinite)")
            low, high = self._maps_extent()
            off = mask & ~((poses[:, :2] >= low) & (poses[:, :2] <= high)).all(axis=1)
            if off.any():
                i = int(np.flatnonzero(off)[0])
                raise ValueError(f"poses must lie on the map: pose {i} at ({poses[i, 0]:g}, {poses[i, 1]:g}) is "
                                 f"outside x {low[0]:g}..{high[0]:g}, y {low[1]:g}..{high[1]:g}")
        self._reset_envs(mask, poses)
        self._started = True
        return self._observe(), {}

    def _checked(self, values, shape, what):
        """A step's actions (what: "actions", the batch's; "action", the
        single environment's) as a C-contiguous float32 array of shape, after
        the checks every step makes (its native call refuses values that are
        not finite, changing nothing)."""
        if self.closed:
            raise RuntimeError("step: the environment is closed")
        if not self._started:
            raise RuntimeError("call reset() before step()")
        a = values if type(values) is np.ndarray and values.dtype is _FLOAT32 else _real_array(values, what)
        if a.shape != shape:
            raise ValueError(f"{what} must have shape {shape}, got {a.shape}")
        return np.ascontiguousarray(a)

    def _info_layout(self):
        """The task's info entries: name -> (dtype, shape of one environment's value)."""
        raise NotImplementedError

    def _final_infos(self, obs, task_info, done):
        """final_obs and final_info of the finished environments, as
        Gymnasium's VectorEnv._add_info lays them out one environment at a
        time (final_obs an object array of their observations, final_info a
        dict of batched arrays, each with its "_" mask), built in one go."""
        rows = np.flatnonzero(done)
        final_obs = np.full(self.num_envs, None, dtype=object)
        for i in rows:
            final_obs[i] = rows_of(obs, i)
        final_info = {}
        for key, value in task_info.items():
            first = value[rows[0]]
            if type(first) in (int, float, bool) or issubclass(type(first), np.number):
                array = np.zeros(self.num_envs, dtype=type(first))
                array[rows] = value[rows]
            elif isinstance(first, np.ndarray):
                array = np.zeros((self.num_envs, *first.shape), dtype=first.dtype)
                array[rows] = value[rows]
            else:  # numpy's bools are no numbers: an object array, as Gymnasium makes it
                array = np.full(self.num_envs, None, dtype=object)
                for i in rows:
                    array[i] = value[i]
            final_info[key], final_info["_" + key] = array, done.copy()
        return {"final_obs": final_obs, "_final_obs": done.copy(), "final_info": final_info,
                "_final_info": done.copy()}

    def render(self):
        """An RGB picture of environment 0's map with the robots on it, their
        scans and recent paths (``render_mode="rgb_array"``), else None. With
        ``render_mode="human"`` a window shows that picture after every reset
        and step, at most ``metadata["render_fps"]`` a second; ``close()``
        closes it."""
        if self.render_mode != "rgb_array":
            return None
        return self._picture()

    def _drawn(self):
        """After new states and scans: their positions kept for the pictures'
        paths, and with render_mode "human" the picture shown."""
        self._trail_at = (self._trail_at + 1) % TRAIL
        self._trail[self._trail_at] = self.states[:, :2]
        if self.render_mode == "human":
            self._show()

    def _show(self):
        """The current picture in the window (render_mode "human")."""
        if self._window is None:
            self._window = Window(f"sorvat: {type(self).__name__}", self.metadata["render_fps"])
        self._window.show(self._picture())

    def close_extras(self, **kwargs):
        if self._window is not None:
            self._window.close()

    def _picture(self):
        k = self.map_index[0]
        on = self.map_index == k
        marks = {name: value[on] for name, value in self._render_marks().items()}
        trails = np.roll(self._trail, -self._trail_at - 1, axis=0)[:, on]  # oldest first
        return render_scene(self.maps[k], self.states[on], footprint=self.footprint, scans=self.scan[on],
                            fov=float(self.fov), rmax=float(self.rmax), trails=trails, **marks)

    # ---- shared work -----------------------------------------------------------

    def _reset_envs(self, mask, poses=None):
        """Restarts the selected environments (a bool mask): a map each, a
        start pose (drawn, or the row of poses (N, 3)), their task."""
        raise NotImplementedError

    def _observe(self):
        """Every environment's observation from its current state, scanned anew."""
        raise NotImplementedError

    def _step_one(self, action):
        """The single environment's step (N = 1, no autoreset): its native
        step, the results as Gymnasium's Env hands them out."""
        raise NotImplementedError

    def _scan_high(self):
        """The largest range a beam can read: rmax plus a cell's diagonal (the
        start and end cells of a beam are both rounded to cell samples)."""
        return np.nextafter(np.float32(self.rmax + np.sqrt(2.0) * max(m.scale() for m in self.maps)),
                            np.float32(np.inf))

    # ---- task hooks --------------------------------------------------------------

    def _make_pool(self, module):
        """The pool of num_envs simulators; sets self.footprint for rendering."""
        raise NotImplementedError

    def _spaces(self):
        """(single observation space, single action space)."""
        raise NotImplementedError

    def _state_dim(self):
        raise NotImplementedError

    def _maps_extent(self):
        """The lowest and highest (x, y) that any of the maps covers (cell edges)."""
        lows, highs = [], []
        for m in self.maps:
            (ox, oy), cell = m.origin(), m.scale()
            lows.append((ox - cell / 2, oy - cell / 2))
            highs.append((ox + (m.width() - 0.5) * cell, oy + (m.height() - 0.5) * cell))
        return np.min(lows, axis=0), np.max(highs, axis=0)

    def _to_action_space(self, actions):
        """The task's actions as actions of the action space: the same, or
        with normalize_actions mapped from the task's box onto [-1, 1]."""
        if not self.normalize_actions:
            return actions
        with np.errstate(divide="ignore", invalid="ignore"):
            scaled = np.where(self._act_span > 0, (actions - self._act_low) / self._act_span - np.float32(1), 0)
        return scaled.astype(np.float32)

    @property
    def spec(self):
        return self._spec

    @spec.setter
    def spec(self, value):
        # make_vec records the registration's episode limit; this one's is max_steps
        if value is not None and value.max_episode_steps != self.max_steps:
            value = dataclasses.replace(value, max_episode_steps=self.max_steps)
        self._spec = value

    def _render_marks(self):
        return {}


class SingleEnv(Copyable):
    """One environment of a task: its vector environment with N = 1 and
    autoreset disabled, arrays unbatched. A task's class derives from this
    and from Gymnasium's ``Env``, as for ``BatchVectorEnv``."""

    vector_class = None
    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": 10}

    def __init__(self, render_mode=None, **kwargs):
        kwargs.pop("autoreset_mode", None)
        self.vec = self.vector_class(1, autoreset_mode=AutoresetMode.DISABLED, render_mode=render_mode, **kwargs)
        self.render_mode = render_mode
        self.observation_space = self.vec.single_observation_space
        self.action_space = self.vec.single_action_space
        # The step is the vector environment's step of one environment (its
        # native step, results as Python numbers), bound here so that a call
        # reaches it directly (one Python call less on the path every
        # training step takes).
        self.step = self.vec._step_one

    @property
    def max_steps(self):
        return self.vec.max_steps

    @classmethod
    def _registered(cls, **kwargs):
        """The environment gymnasium.make builds. Gymnasium's TimeLimit ends
        its episodes when make wraps one (the registration's length, or
        make's max_episode_steps); otherwise, or when max_steps is given, the
        environment ends them itself (a task without a registered length:
        its length follows its arguments)."""
        timed = cls.vector_class.default_max_steps is not None or _make_max_episode_steps() is not None
        return cls(truncates=kwargs.get("max_steps") is not None or not timed, **kwargs)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        options = dict(options or {})
        if "reset_mask" in options:
            raise ValueError("reset_mask is an option of the vector environment")
        if options.get("poses") is not None:  # the one pose (x, y, heading)
            pose = _real_array(options["poses"], "poses")
            if pose.shape != (3,):
                raise ValueError(f"poses must be one pose (x, y, heading), got shape {pose.shape}")
            options["poses"] = pose[None]
        obs, info = self.vec.reset(seed=seed, options=options)
        return rows_of(obs, 0), {k: v[0] for k, v in info.items()}

    def step(self, action):
        return self.vec._step_one(action)  # replaced by the bound method in __init__

    def render(self):
        return self.vec.render()

    def close(self):
        self.vec.close()
