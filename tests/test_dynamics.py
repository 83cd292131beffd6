"""Vehicle models: the Python model classes and the single-track equations."""

import math

import numpy as np
import pytest

F = np.float32

DIFF_DRIVE = {"wheel_r": 0.098, "wheel_b": 0.262, "vmin": -0.5, "vmax": 2.0, "wmin": -2.0, "wmax": 2.0}
BICYCLE = {"a": 0.15875, "b": 0.17145, "delta_min": -0.4189, "delta_max": 0.4189,
           "delta_dot_min": -3.2, "delta_dot_max": 3.2, "v_min": -1.0, "v_max": 10.0,
           "acc_min": -9.51, "acc_max": 9.51}
BICYCLE_DYN = {"a": 0.15875, "b": 0.17145, "h": 0.074, "m": 3.74, "I_z": 0.04712, "mu": 1.0489,
               "C_Sf": 4.718, "C_Sr": 5.4562, "delta_min": -0.4189, "delta_max": 0.4189,
               "delta_dot_min": -3.2, "delta_dot_max": 3.2, "acc_min": -5.0, "acc_max": 3.0,
               "v_min": 0.0, "v_max": 3.0}
MODELS = [("DiffDrive", DIFF_DRIVE), ("Bicycle", BICYCLE), ("BicycleDynamics", BICYCLE_DYN)]


@pytest.mark.parametrize("name,defaults", MODELS)
def test_model_defaults_and_float32_round_trip(native, name, defaults):
    cls = getattr(native.dynamics, name)
    model = cls()
    for prop, value in defaults.items():
        assert getattr(model, prop) == float(F(value)), prop
        assert getattr(cls, prop).__doc__
    first = next(iter(defaults))
    setattr(model, first, 0.3)
    assert getattr(model, first) == float(F(0.3)) != 0.3
    setattr(model, first, 1)
    assert getattr(model, first) == 1.0 and isinstance(getattr(model, first), float)

    class Floaty:
        def __float__(self):
            return 2.5

    setattr(model, first, Floaty())
    assert getattr(model, first) == 2.5
    for bad in (float("nan"), float("inf"), 1e39):  # 1e39 is infinite as a 32-bit float
        with pytest.raises(ValueError, match=f"{first} must be a finite number"):
            setattr(model, first, bad)
    assert getattr(model, first) == 2.5
    with pytest.raises(TypeError):
        setattr(model, first, "fast")
    assert getattr(model, first) == 2.5
    with pytest.raises(AttributeError):
        model.not_a_parameter = 1.0
    with pytest.raises(TypeError):
        cls(1.0)


@pytest.mark.parametrize("name,prop,bad,words", [
    ("BicycleDynamics", "I_z", 0.0, "I_z must be a finite number above 0, got 0.0"),
    ("BicycleDynamics", "I_z", -0.04, "I_z must be a finite number above 0, got -0.04"),
    ("BicycleDynamics", "m", 0.0, "m must be a finite number above 0"),
    ("BicycleDynamics", "mu", -1.0, "mu must be a finite number above 0"),
    ("BicycleDynamics", "C_Sf", 0.0, "C_Sf must be a finite number above 0"),
    ("BicycleDynamics", "C_Sr", -5.0, "C_Sr must be a finite number above 0"),
    ("BicycleDynamics", "h", -0.1, "h must be a finite number of 0 or more, got -0.1"),
    ("BicycleDynamics", "a", -0.1, "a must be a finite number of 0 or more"),
    ("Bicycle", "b", -0.1, "b must be a finite number of 0 or more"),
    ("DiffDrive", "wheel_r", 0.0, "wheel_r must be a finite number above 0"),
    ("DiffDrive", "wheel_b", -0.2, "wheel_b must be a finite number above 0"),
])
def test_physically_meaningless_parameters_are_refused_by_name(native, name, prop, bad, words):
    """A parameter no vehicle has is refused, naming it, when set and when
    unpickled; the model keeps what it had."""
    import pickle

    model = getattr(native.dynamics, name)()
    before = getattr(model, prop)
    with pytest.raises(ValueError, match=words):
        setattr(model, prop, bad)
    assert getattr(model, prop) == before
    version, values = model.__getstate__()
    cls = type(model)
    with pytest.raises(ValueError, match=words):
        cls.__new__(cls).__setstate__((version, dict(values, **{prop: bad})))
    assert pickle.loads(pickle.dumps(model)).__getstate__() == (version, values)


@pytest.mark.parametrize("name", ["Bicycle", "BicycleDynamics"])
def test_a_wheelbase_of_zero_is_refused(native, name):
    model = getattr(native.dynamics, name)()
    model.a = 0.0  # the centre of gravity on the front axle: a real car
    assert model.a == 0.0
    with pytest.raises(ValueError, match=r"a \+ b \(the wheelbase\) must be above 0, got a = 0.0 and b = 0.0"):
        model.b = 0.0
    assert model.b > 0
    version, values = model.__getstate__()
    with pytest.raises(ValueError, match=r"a \+ b \(the wheelbase\) must be above 0"):
        type(model).__new__(type(model)).__setstate__((version, dict(values, b=0.0)))


def test_default_substeps_of_parameters_far_from_any_car_is_a_clear_error():
    import sorvat
    from sorvat.cars import MAX_DEFAULT_SUBSTEPS, default_substeps

    model = sorvat.dynamics.BicycleDynamics()
    assert 1 <= default_substeps(model, 0.01) <= 10
    model.I_z = 1e-7  # a million Euler steps per step, or more than 2^31 at 1e-12
    with pytest.raises(ValueError, match=f"more than {MAX_DEFAULT_SUBSTEPS}: check I_z, m, mu"):
        default_substeps(model, 0.01)


def test_model_surfaces(native):
    d = native.dynamics
    assert [k for k in vars(d) if not k.startswith("_")] == ["Bicycle", "DiffDrive", "BicycleDynamics"]
    assert d.Bicycle.__doc__ == "Kinematic bicycle (single-track) model"
    assert d.DiffDrive.__doc__ == "Unicycle-like differential drive model"
    assert d.BicycleDynamics.__doc__ == "Dynamic bicycle (single-track) model"
    assert d.DiffDrive.wheel_r.__doc__ == "Wheel radius (m)"
    assert d.BicycleDynamics.I_z.__doc__ == "Moment of inertia (kg·m²)"
    assert d.Bicycle().a == 0.1587499976158142
    assert d.DiffDrive().wheel_r == 0.09799999743700027
    assert not hasattr(d.DiffDrive(), "rhs") and not hasattr(d.DiffDrive(), "reset")
    for cls, defaults in ((d.Bicycle, BICYCLE), (d.BicycleDynamics, BICYCLE_DYN)):
        model = cls()
        assert cls.rhs.__doc__.endswith("Compute right-hand side of dynamics")
        assert model.rhs(0.1, 0.2, 0.0, 0.01) is None
        assert model.reset() is None
        assert all(getattr(model, p) == float(F(v)) for p, v in defaults.items())
        with pytest.raises(TypeError):
            model.rhs(x=0.1, u=0.2, dxdt=0.0, dt=0.01)


def stepped(native, cls_name, start, u, dt, model=None):
    """State after one step of a one-simulator pool."""
    pool_cls = {"Bicycle": native.BicycleCircleBatchSim,
                "BicycleDynamics": native.BicycleDynCircleBatchSim}[cls_name]
    dim = 5 if cls_name == "Bicycle" else 7
    pool = (pool_cls(1) if model is None else pool_cls(1, model, native.collision.Circle()))
    pool.set_state(np.asarray([start], F))
    pool.step(np.asarray([u], F), dt)
    out = np.zeros((1, dim), F)
    pool.get_state(out)
    return out[0].astype(np.float64)


# Kinematic single-track: (start, input, dt, expected state, tolerance)
BICYCLE_STEPS = [
    ((0, 0, 0, 0, 0), (0, 1), 0.1, (0, 0, 0, 0.1, 0), 1e-7),          # position waits a step
    ((0, 0, 0, 1, 0.1), (0, 0), 1.0, (0.998646, 0.052026, 0.303860, 1, 0.1), 2e-6),  # beta 0.05205
    ((0, 0, 0, 0, 0.4), (3.2, 0), 0.1, (0, 0, 0, 0, 0.4189), 1e-7),   # steering projected onto the bound
    ((0, 0, 0, 0, 1.0), (0, 0), 0.1, (0, 0, 0, 0, 0.4189), 1e-7),     # state outside: back in one step
    ((0, 0, 0, 0, -0.41), (-3.2, 0), 0.1, (0, 0, 0, 0, -0.4189), 1e-7),
    ((0, 0, 0, 10, 0), (0, 5), 0.1, (1, 0, 0, 10, 0), 1e-6),          # at v_max: speed stays
    ((0, 0, 0, -1, 0), (0, -5), 0.1, (-0.1, 0, 0, -1, 0), 1e-7),      # at v_min, reversing
    ((0, 0, 0, 0, 0.4), (9, 20), 0.0, (0, 0, 0, 0, 0.4), 1e-7),          # dt 0: nothing moves
    ((0, 0, 0, 0, 0.4), (5, 0), -0.1, (0, 0, 0, 0, 0.4 - 0.32), 1e-7),  # dt < 0: clamp only
    ((0, 0, 0, 0, 0), (0, 20), -1.0, (0, 0, 0, -9.51, 0), 1e-6),      # dt < 0 may leave the bounds
]


@pytest.mark.parametrize("start,u,dt,want,tol", BICYCLE_STEPS)
def test_bicycle_steps_hand_worked(native, start, u, dt, want, tol):
    np.testing.assert_allclose(stepped(native, "Bicycle", start, u, dt), want, atol=tol, rtol=0)


def test_bicycle_steering_projection_rate(native):
    # delta = 0.4 with 3.2 rad/s over 0.1 s would reach 0.72: the rate becomes about 0.189
    got = stepped(native, "Bicycle", (0, 0, 0, 0, 0.4), (3.2, 0), 0.1)
    assert abs((got[4] - 0.4) / 0.1 - 0.189) < 1e-3


DYN_STEPS = [
    ((0,) * 7, (0, 10), 0.1, {3: 0.3}),                # acc clamped to 3
    ((0,) * 7, (0, 10), 2.0, {3: 3.0}),                # projected onto v_max
    ((0, 0, 0, 0.2, 0, 0, 0), (0, -5), 0.1, {3: 0.0}),  # projected onto v_min = 0
]


@pytest.mark.parametrize("start,u,dt,want", DYN_STEPS)
def test_dynamic_bicycle_speed_bounds(native, start, u, dt, want):
    got = stepped(native, "BicycleDynamics", start, u, dt)
    for k, v in want.items():
        assert got[k] == pytest.approx(v, abs=1e-6)


def test_dynamic_bicycle_speed_bounds_are_settable(native):
    """Raised limits let a car run at racing speeds (and reverse), from Python."""
    model = native.dynamics.BicycleDynamics()
    model.v_max, model.v_min = 20.0, -2.0
    fast = stepped(native, "BicycleDynamics", (0, 0, 0, 10, 0, 0, 0), (0, 3), 1.0, model)
    assert fast[3] == pytest.approx(13.0, abs=1e-5)
    capped = stepped(native, "BicycleDynamics", (0, 0, 0, 19, 0, 0, 0), (0, 3), 1.0, model)
    assert capped[3] == pytest.approx(20.0, abs=1e-5)
    back = stepped(native, "BicycleDynamics", (0, 0, 0, 0.5, 0, 0, 0), (0, -5), 1.0, model)
    assert back[3] == pytest.approx(-2.0, abs=1e-5)


def derivative(native, start, u, dt=0.01):
    """Derivative recovered from one Euler step."""
    after = stepped(native, "BicycleDynamics", start, u, dt)
    return (after - np.asarray(start, F).astype(np.float64)) / dt


@pytest.mark.parametrize(
    "start,want",
    [((0, 0, 0, 2, 0.1, 0, 0), {5: 31.7615, 6: 1.26035}),
     ((0, 0, 0, 2, 0, 0.5, 0), {5: -28.3492, 6: -0.421736}),
     ((0, 0, 0, 2, 0, 0, 0.1), {5: 4.96956, 6: -2.60994, 0: 2 * math.cos(0.1), 1: 2 * math.sin(0.1)}),
     ((0, 0, 0, 2, 0, 0, 0), {5: 0, 6: 0})],
)
def test_dynamic_branch_examples(native, start, want):
    d = derivative(native, start, (0, 0))
    for k, v in want.items():
        assert d[k] == pytest.approx(v, rel=2e-4, abs=2e-4)


def test_kinematic_branch_and_switch(native):
    for psi_dot, beta in [(0.0, 0.0), (0.7, -0.2)]:
        d = derivative(native, (0, 0, 0, 0.5, 0.1, psi_dot, beta), (0.5, 1))
        assert d[2] == pytest.approx(0.151930, rel=1e-4)
        assert d[5] == pytest.approx(1.068599, rel=1e-4)
        assert d[6] == 0
        beta_k = math.atan2(0.17145 * math.tan(0.1), 0.3302)
        assert d[1] / d[0] == pytest.approx(math.tan(beta_k), rel=1e-3)
    slow = stepped(native, "BicycleDynamics", (0, 0, 0, 0.999, 0.2, 0, 0.05), (0, 0), 0.01)
    fast = stepped(native, "BicycleDynamics", (0, 0, 0, 1.0, 0.2, 0, 0.05), (0, 0), 0.01)
    assert slow[6] == F(0.05) and fast[6] != F(0.05)
    back = stepped(native, "BicycleDynamics", (0, 0, 0, -0.5, 0.2, 0, 0.05), (0, 0), 0.01)
    assert back[6] == F(0.05) and back[0] < 0


# ---- an independent model of the equations -------------------------------------

def reference_step(x, u, dt, p, dynamic, integrator="euler"):
    """One step of either single-track model in float64, straight from the
    equations: Euler's, or the classical Runge-Kutta method's (each stage
    holding the inputs to the limits from its own state)."""
    x = x.astype(np.float64)
    if integrator == "euler":
        return x + dt * reference_derivative(x, u, dt, p, dynamic)
    k1 = reference_derivative(x, u, dt, p, dynamic)
    k2 = reference_derivative(x + dt / 2 * k1, u, dt, p, dynamic)
    k3 = reference_derivative(x + dt / 2 * k2, u, dt, p, dynamic)
    k4 = reference_derivative(x + dt * k3, u, dt, p, dynamic)
    return x + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)


def reference_derivative(x, u, dt, p, dynamic):
    """The derivatives of either single-track model at x (float64) under
    inputs u held to the limits over a step of dt."""
    psi, v, delta = x[:, 2], x[:, 3], x[:, 4]
    rate = np.clip(u[:, 0], p["delta_dot_min"], p["delta_dot_max"])
    pred = delta + dt * rate
    rate = np.where(pred > p["delta_max"], (p["delta_max"] - delta) / dt, rate)
    rate = np.where(pred < p["delta_min"], (p["delta_min"] - delta) / dt, rate)
    acc = np.clip(u[:, 1], p["acc_min"], p["acc_max"])
    s = v + dt * acc
    acc = np.where(s < p["v_min"], (p["v_min"] - v) / dt, acc)
    acc = np.where(s > p["v_max"], (p["v_max"] - v) / dt, acc)
    a, b = p["a"], p["b"]
    l = a + b
    beta_k = np.arctan2(b * np.tan(delta), l)
    d = np.zeros_like(x)
    d[:, 3], d[:, 4] = acc, rate
    if not dynamic:
        d[:, 0], d[:, 1] = v * np.cos(psi + beta_k), v * np.sin(psi + beta_k)
        d[:, 2] = v / l * np.tan(delta)
        return d
    r, beta = x[:, 5], x[:, 6]
    g, h, m, I, mu, Cf, Cr = 9.81, p["h"], p["m"], p["I_z"], p["mu"], p["C_Sf"], p["C_Sr"]
    Ff, Fr = g * b - h * acc, g * a + h * acc
    kin = v < 1
    ang = psi + np.where(kin, beta_k, beta)
    d[:, 0], d[:, 1] = v * np.cos(ang), v * np.sin(ang)
    d[:, 2] = np.where(kin, v / l * np.tan(delta), r)
    d[:, 5] = np.where(
        kin, acc / l * np.tan(delta) + v * rate / (l * np.cos(delta) ** 2),
        -mu * m / (v * l * I) * (a * a * Cf * Ff + b * b * Cr * Fr) * r
        + mu * m / (l * I) * ((b * Cr * Fr - a * Cf * Ff) * beta + a * Cf * Ff * delta))
    d[:, 6] = np.where(
        kin, 0.0,
        (mu / (v * v * l) * (b * Cr * Fr - a * Cf * Ff) - 1) * r
        - mu / (v * l) * (Cr * Fr + Cf * Ff) * beta + mu / (v * l) * Cf * Ff * delta)
    return d


@pytest.mark.parametrize("integrator", ["euler", "rk4"])
@pytest.mark.parametrize("model,pool_name,dim", [("Bicycle", "BicyclePolyBatchSim", 5),
                                                 ("BicycleDynamics", "BicycleDynPolyBatchSim", 7)])
def test_single_track_matches_reference_equations(native, model, pool_name, dim, integrator):
    rng = np.random.default_rng(2)
    n = 2000
    params = dict(BICYCLE if model == "Bicycle" else BICYCLE_DYN)
    if model == "BicycleDynamics":
        params.update(v_min=0.0, v_max=3.0)
    params = {k: float(F(v)) for k, v in params.items()}
    x = np.zeros((n, dim), F)
    x[:, :3] = rng.uniform(-3, 3, (n, 3))
    x[:, 3] = rng.uniform(-0.5, 2.9, n)
    x[:, 4] = rng.uniform(-0.5, 0.5, n)  # some outside the steering bounds
    if dim == 7:
        x[:, 5] = rng.uniform(-1, 1, n)
        x[:, 6] = rng.uniform(-0.1, 0.1, n)
    # keep clear of the branch switch (the Runge-Kutta stages move the speed by up to 0.05)
    x[np.abs(x[:, 3] - 1) < 0.1, 3] = 1.5
    u = rng.uniform(-12, 12, (n, 2)).astype(F)
    pool = getattr(native, pool_name)(n)
    pool.set_state(x)
    pool.step(u, 0.02, integrator=integrator)
    got = np.zeros((n, dim), F)
    pool.get_state(got)
    want = reference_step(x, u.astype(np.float64), 0.02, params, model == "BicycleDynamics", integrator)
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5)
    if integrator == "rk4":  # the method's own order: not Euler's step
        euler = reference_step(x, u.astype(np.float64), 0.02, params, model == "BicycleDynamics")
        assert np.abs(euler - want).max() > 1e-3


def test_runge_kutta_converges_at_fourth_order_and_bad_integrators_are_refused(native):
    """A dynamic car settling into a turn for 0.1 s: halving the step divides
    the error against a fine float64 reference by about 16 or more (the
    tyres' fast mode is not yet in the asymptotic range), Euler's by about 2."""
    params = {k: float(F(v)) for k, v in dict(BICYCLE_DYN, v_min=0.0, v_max=3.0).items()}
    x0 = np.array([[0, 0, 0, 2.0, 0.2, 0.5, 0.02]], np.float64)
    u = np.zeros((1, 2))

    def error(integrator, steps):
        dt = 0.1 / steps
        ref = x0.copy()
        for _ in range(steps * 64):
            ref = reference_step(ref, u, dt / 64, params, True, "rk4")
        pool = native.BicycleDynPolyBatchSim(1)
        pool.set_state(x0.astype(F))
        for _ in range(steps):
            pool.step(u.astype(F), F(dt), integrator=integrator)
        got = np.zeros((1, 7), F)
        pool.get_state(got)
        return np.abs(got - ref).max()

    assert 10 < error("rk4", 8) / error("rk4", 16) < 40
    assert 1.3 < error("euler", 16) / error("euler", 32) < 2.5
    pool = native.BicycleDynPolyBatchSim(2)
    before = np.zeros((2, 7), F)
    pool.get_state(before)
    for bad in ("RK4", "midpoint", None, 4):
        with pytest.raises(ValueError, match="step: integrator must be 'euler' or 'rk4'"):
            pool.step(np.ones((2, 2), F), 0.1, integrator=bad)
        with pytest.raises(ValueError, match="rollout: integrator must be 'euler' or 'rk4'"):
            pool.rollout(np.ones((3, 2, 2), F), 0.1, integrator=bad)
    after = np.zeros((2, 7), F)
    pool.get_state(after)
    np.testing.assert_array_equal(before, after)


def test_pool_copies_the_model(native):
    model = native.dynamics.Bicycle()
    model.acc_max = 1.0
    pool = native.BicycleCircleBatchSim(1, model, native.collision.Circle())
    model.acc_max = 9.0
    pool.step(np.float32([[0, 5]]), 1.0)
    out = np.zeros((1, 5), F)
    pool.get_state(out)
    assert out[0, 3] == 1.0
