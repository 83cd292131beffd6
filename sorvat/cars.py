"""The cars the racing environments know by name, and how finely the
dynamic single-track model must be stepped: ``preset_vehicle``,
``preset_footprint``, ``tyre_rate`` and ``default_substeps``."""

import math

import numpy as np

from . import _native_host

__all__ = ["preset_vehicle", "preset_footprint", "tyre_rate", "default_substeps", "VEHICLE_PRESETS",
           "FOOTPRINT_PRESETS", "V_SWITCH", "MAX_DEFAULT_SUBSTEPS"]

CAR_XS = [0.25, -0.15, -0.15, 0.25]  # a 0.4 m x 0.24 m body around the centre of gravity
CAR_YS = [0.12, 0.12, -0.12, -0.12]

# The cars the racing environments know by name. "default": the dynamic
# single-track model's own parameters (an F1TENTH-sized car, 0-3 m/s,
# acceleration -5..3 m/s^2) and the 0.4 m x 0.24 m body above. "f1tenth": the
# F1TENTH gym's default car: the same mass, inertia, tyres and steering,
# speed -5..20 m/s, acceleration limit 9.51 m/s^2 that falls as
# 9.51 v_switch / v above v_switch = 7.319 m/s, and a 0.58 m x 0.31 m body
# centred on the pose.
VEHICLE_PRESETS = {
    "default": {},
    "f1tenth": {"acc_min": -9.51, "acc_max": 9.51, "v_min": -5.0, "v_max": 20.0},
}
V_SWITCH = {"f1tenth": 7.319}
# How the presets' environments step the car by default: the f1tenth car as
# the F1TENTH gym steps it, by the classical Runge-Kutta method.
PRESET_INTEGRATORS = {"default": "euler", "f1tenth": "rk4"}
FOOTPRINT_PRESETS = {
    "default": (CAR_XS, CAR_YS),
    "f1tenth": ([0.29, -0.29, -0.29, 0.29], [0.155, 0.155, -0.155, -0.155]),
}


def preset_vehicle(name="default", module=None):
    """A ``sorvat.dynamics.BicycleDynamics`` of the car called ``name``
    ("default" or "f1tenth"; see ``VEHICLE_PRESETS``)."""
    if not isinstance(name, str) or name not in VEHICLE_PRESETS:
        raise ValueError(f"vehicle must be a BicycleDynamics or one of {sorted(VEHICLE_PRESETS)}, got {name!r}")
    model = (module or _native_host).dynamics.BicycleDynamics()
    for key, value in VEHICLE_PRESETS[name].items():
        setattr(model, key, value)
    return model


def preset_footprint(name="default", module=None):
    """A ``sorvat.collision.Polygon``: the body of the car called ``name``
    ("default" or "f1tenth"; see ``FOOTPRINT_PRESETS``)."""
    if not isinstance(name, str) or name not in FOOTPRINT_PRESETS:
        raise ValueError(f"footprint must be a Circle, a Polygon or one of {sorted(FOOTPRINT_PRESETS)}, "
                         f"got {name!r}")
    body = (module or _native_host).collision.Polygon()
    body.set_polygon(*FOOTPRINT_PRESETS[name])
    return body


def as_module_object(obj, cls):
    """obj as an object of cls (its counterpart in another sorvat module is
    carried over by its pickled state), or None when it is neither."""
    if isinstance(obj, cls):
        return obj
    if type(obj).__name__ == cls.__name__ and type(obj).__module__.startswith("sorvat"):
        copy = cls.__new__(cls)
        copy.__setstate__(obj.__getstate__())
        return copy
    return None


def tyre_rate(model):
    """The fastest rate (1/s) at which the dynamic branch of ``model`` (speeds
    of 1 m/s and more) lets yaw rate and slip settle: the largest magnitude
    among the eigenvalues of their linearised equations, over the car's speeds
    and accelerations (largest at the lowest speed, since the tyre forces act
    as 1/v)."""
    a, b, h, g = float(model.a), float(model.b), float(model.h), 9.81
    mu, m, inertia, cf, cr = (float(model.mu), float(model.m), float(model.I_z), float(model.C_Sf),
                              float(model.C_Sr))
    l = a + b
    speed = np.geomspace(1.0, max(1.0, abs(float(model.v_min)), abs(float(model.v_max))), 64)[:, None]
    acc = np.linspace(float(model.acc_min), float(model.acc_max), 9)[None, :]
    ff, fr = g * b - h * acc, g * a + h * acc
    yaw_yaw = -mu * m / (speed * l * inertia) * (a * a * cf * ff + b * b * cr * fr)
    yaw_slip = np.broadcast_to(mu * m / (l * inertia) * (b * cr * fr - a * cf * ff), yaw_yaw.shape)
    slip_yaw = mu / (speed * speed * l) * (b * cr * fr - a * cf * ff) - 1.0
    slip_slip = -mu / (speed * l) * (cr * fr + cf * ff)
    jacobians = np.stack([np.stack([yaw_yaw, yaw_slip], -1), np.stack([slip_yaw, slip_slip], -1)], -2)
    rate = np.abs(np.linalg.eigvals(jacobians)).max()
    return float(rate) if np.isfinite(rate) else float("inf")


# Most Euler steps default_substeps picks: real cars at the environments' dt
# need a handful; thousands mean parameters far from any car.
MAX_DEFAULT_SUBSTEPS = 1000
# The classical Runge-Kutta method stays stable up to 2.78 time constants a
# step, and is accurate at the grip limit up to about 2 (the table of the models guide:
# the gym's example and two laps at 8 m/s): the f1tenth car at the gym's
# 0.01 s then takes one step, as the gym does.
RK4_STEP = 2.0


# The longest step, in units of the tyres' fastest time constant, that
# default_substeps allows per integrator (see there).
STEP_IN_TIME_CONSTANTS = {"euler": 1.0, "rk4": RK4_STEP}


def default_substeps(model, dt, integrator="euler"):
    """Steps per environment step of ``dt`` for ``model`` by ``integrator``
    ("euler" or "rk4"): enough that each is no longer than
    ``STEP_IN_TIME_CONSTANTS[integrator]`` times the tyres' fastest time
    constant (1 / ``tyre_rate``). A longer Euler step overshoots (Euler's
    factor 1 - h rate turns negative): yaw rate and slip flip sign from step
    to step instead of settling, and past twice that length they grow
    without bound. ``ValueError`` when that takes more than
    ``MAX_DEFAULT_SUBSTEPS`` (1000)."""
    if integrator not in STEP_IN_TIME_CONSTANTS:
        raise ValueError(f"integrator must be 'euler' or 'rk4', got {integrator!r}")
    rate = tyre_rate(model)
    if not np.isfinite(rate):
        raise ValueError("the vehicle's parameters give no finite tyre rate: give substeps")
    count = max(1, int(math.ceil(float(dt) * rate / STEP_IN_TIME_CONSTANTS[integrator] * (1 - 1e-9))))
    if count > MAX_DEFAULT_SUBSTEPS:
        raise ValueError(f"the vehicle's parameters need {count} steps per step of dt={float(dt)!r} (tyre "
                         f"rate {rate:.4g}/s), more than {MAX_DEFAULT_SUBSTEPS}: check I_z, m, mu, C_Sf, C_Sr, a "
                         "and b, or give substeps")
    return count
