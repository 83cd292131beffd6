// Python classes of the vehicle models (submodule `dynamics`) and footprints
// (submodule `collision`).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common.h"
#include "map_wrapper.h"

namespace sorvat::bindings {

// What a parameter may be besides a finite number: anything (limits, whose
// inconsistent pairs are handled quietly, and footprints), 0 or more (a
// distance, a height), or above 0 (a mass, an inertia, a friction, a
// stiffness, a wheel).
enum class Allowed { ANY, NONNEGATIVE, POSITIVE };

template <class C>
struct FloatField {
    const char* name;
    float C::*field;
    Allowed allowed;
};

// The float properties of a parameter class, in registration order: what its
// objects pickle.
template <class C>
std::vector<FloatField<C>>& float_fields() {
    static std::vector<FloatField<C>> fields;
    return fields;
}

// v as the 32-bit float a parameter stores, refused by name (ValueError)
// unless finite and allowed.
inline float stored_parameter(double v, const char* name, Allowed allowed) {
    const float f = stored_finite(v, name, allowed == Allowed::POSITIVE);
    if (allowed == Allowed::NONNEGATIVE && !(f >= 0))
        throw nb::value_error((std::string(name) + " must be a finite number of 0 or more, got " + float_text(v))
                                  .c_str());
    return f;
}

// A check across a class's fields: none for most.
template <class C>
void check_together(const C&) {}

// A wheelbase: the axles' distances from the centre of gravity add up to more than 0.
template <class C>
void check_wheelbase(const C& c) {
    if (!(c.a + c.b > 0))
        throw nb::value_error(("a + b (the wheelbase) must be above 0, got a = " + float_text(c.a) + " and b = " +
                               float_text(c.b))
                                  .c_str());
}
inline void check_together(const BicycleF& c) { check_wheelbase(c); }
inline void check_together(const BicycleDynamicsF& c) { check_wheelbase(c); }

// A read/write float property over one field, with the docstring on both; a
// value the field does not allow is refused, and the object keeps what it had.
template <class C>
void float_property(nb::class_<C>& cls, const char* name, float C::*field, const char* doc,
                    Allowed allowed = Allowed::ANY) {
    cls.def_prop_rw(
        name, [field](const C& c) { return static_cast<double>(c.*field); },
        [field, name, allowed](C& c, double v) {
            C changed = c;
            changed.*field = stored_parameter(v, name, allowed);
            check_together(changed);
            c = changed;
        },
        doc);
    float_fields<C>().push_back({name, field, allowed});
}

// The version of the pickled state of parameter objects; a later release
// that changes it still reads this one, and refuses states it does not know.
constexpr int64_t PARAMS_STATE_VERSION = 1;

// Pickling (and copy.deepcopy) by the float properties: the state is
// (version, {name: value}); names this release does not know are refused.
template <class C>
void bind_float_pickle(nb::class_<C>& cls, const char* what) {
    cls.def("__getstate__", [](const C& c) {
        nb::dict values;
        for (const FloatField<C>& f : float_fields<C>()) values[f.name] = static_cast<double>(c.*f.field);
        return nb::make_tuple(PARAMS_STATE_VERSION, values);
    });
    cls.def("__setstate__", [what](C& c, const nb::tuple& state) {
        const nb::dict values =
            state_object<nb::dict>(versioned_state(state, what, PARAMS_STATE_VERSION), what, "state", "a dict");
        C v{};
        for (auto [key, value] : values) {
            const std::string name = nb::cast<std::string>(
                nb::str(state_object<nb::str>(key, what, "parameter names", "strings")));
            bool known = false;
            for (const FloatField<C>& f : float_fields<C>())
                if (name == f.name) {
                    v.*f.field = stored_parameter(state_float(value, what, f.name), f.name, f.allowed);
                    known = true;
                }
            if (!known)
                throw nb::value_error((std::string("cannot unpickle this ") + what + ": it has a parameter '" +
                                       name + "' that this sorvat does not know")
                                          .c_str());
        }
        check_together(v);
        new (&c) C(v);
    });
}

// rhs(x, u, dxdt, dt) from Python: the scalars seed full-size local buffers
// (state and derivative of STATE_DIM values, input of INPUT_DIM), so the model
// never reads or writes outside them; the derivative is not returned.
template <class Model>
void bind_rhs_and_reset(nb::class_<Model>& cls) {
    cls.def(
           "rhs",
           [](const Model& model, float x, float u, float dxdt, float dt) {
               float xs[Model::STATE_DIM], us[Model::INPUT_DIM], ds[Model::STATE_DIM];
               for (float& v : xs) v = x;
               for (float& v : us) v = u;
               for (float& v : ds) v = dxdt;
               model.rhs(xs, us, ds, dt);
           },
           "Compute right-hand side of dynamics")
        .def("reset", [](Model& model) { model.reset(); }, "Reset internal state");
}

inline void bind_dynamics(nb::module_& parent) {
    nb::module_ m = parent.def_submodule("dynamics", "Dynamics models and utilities");

    nb::class_<BicycleF> bicycle(m, "Bicycle", "Kinematic bicycle (single-track) model");
    bicycle.def(nb::init<>());
    float_property(bicycle, "a", &BicycleF::a, "Distance from CoG to front axle (m)", Allowed::NONNEGATIVE);
    float_property(bicycle, "b", &BicycleF::b, "Distance from CoG to rear axle (m)", Allowed::NONNEGATIVE);
    float_property(bicycle, "delta_min", &BicycleF::delta_min, "Minimum steering angle (rad)");
    float_property(bicycle, "delta_max", &BicycleF::delta_max, "Maximum steering angle (rad)");
    float_property(bicycle, "delta_dot_min", &BicycleF::delta_dot_min, "Minimum steering rate (rad/s)");
    float_property(bicycle, "delta_dot_max", &BicycleF::delta_dot_max, "Maximum steering rate (rad/s)");
    float_property(bicycle, "v_min", &BicycleF::v_min, "Minimum velocity (m/s)");
    float_property(bicycle, "v_max", &BicycleF::v_max, "Maximum velocity (m/s)");
    float_property(bicycle, "acc_min", &BicycleF::acc_min, "Minimum acceleration (m/s²)");
    float_property(bicycle, "acc_max", &BicycleF::acc_max, "Maximum acceleration (m/s²)");
    bind_rhs_and_reset(bicycle);
    bind_float_pickle(bicycle, "Bicycle");

    nb::class_<DiffDriveF> diff(m, "DiffDrive", "Unicycle-like differential drive model");
    diff.def(nb::init<>());
    float_property(diff, "wheel_r", &DiffDriveF::wheel_r, "Wheel radius (m)", Allowed::POSITIVE);
    float_property(diff, "wheel_b", &DiffDriveF::wheel_b, "Distance between wheels (m)", Allowed::POSITIVE);
    float_property(diff, "vmin", &DiffDriveF::vmin, "Minimum linear velocity");
    float_property(diff, "vmax", &DiffDriveF::vmax, "Maximum linear velocity");
    float_property(diff, "wmin", &DiffDriveF::wmin, "Minimum angular velocity");
    float_property(diff, "wmax", &DiffDriveF::wmax, "Maximum angular velocity");
    bind_float_pickle(diff, "DiffDrive");

    nb::class_<BicycleDynamicsF> dyn(m, "BicycleDynamics", "Dynamic bicycle (single-track) model");
    dyn.def(nb::init<>());
    float_property(dyn, "a", &BicycleDynamicsF::a, "Distance from CoG to front axle (m)", Allowed::NONNEGATIVE);
    float_property(dyn, "b", &BicycleDynamicsF::b, "Distance from CoG to rear axle (m)", Allowed::NONNEGATIVE);
    float_property(dyn, "h", &BicycleDynamicsF::h, "CoM height (m)", Allowed::NONNEGATIVE);
    float_property(dyn, "m", &BicycleDynamicsF::m, "Vehicle mass (kg)", Allowed::POSITIVE);
    float_property(dyn, "I_z", &BicycleDynamicsF::I_z, "Moment of inertia (kg·m²)", Allowed::POSITIVE);
    float_property(dyn, "mu", &BicycleDynamicsF::mu, "surface friction coefficient", Allowed::POSITIVE);
    float_property(dyn, "C_Sf", &BicycleDynamicsF::C_Sf, "Front tire cornering stiffness (N/rad)",
                   Allowed::POSITIVE);
    float_property(dyn, "C_Sr", &BicycleDynamicsF::C_Sr, "Rear tire cornering stiffness (N/rad)",
                   Allowed::POSITIVE);
    float_property(dyn, "delta_min", &BicycleDynamicsF::delta_min, "Minimum steering angle (rad)");
    float_property(dyn, "delta_max", &BicycleDynamicsF::delta_max, "Maximum steering angle (rad)");
    float_property(dyn, "delta_dot_min", &BicycleDynamicsF::delta_dot_min, "Minimum steering rate (rad/s)");
    float_property(dyn, "delta_dot_max", &BicycleDynamicsF::delta_dot_max, "Maximum steering rate (rad/s)");
    float_property(dyn, "acc_min", &BicycleDynamicsF::acc_min, "Minimum acceleration (m/s²)");
    float_property(dyn, "acc_max", &BicycleDynamicsF::acc_max, "Maximum acceleration (m/s²)");
    float_property(dyn, "v_min", &BicycleDynamicsF::v_min, "Minimum velocity (m/s)");
    float_property(dyn, "v_max", &BicycleDynamicsF::v_max, "Maximum velocity (m/s)");
    bind_rhs_and_reset(dyn);
    bind_float_pickle(dyn, "BicycleDynamics");
}

inline void bind_collision(nb::module_& parent) {
    nb::module_ m = parent.def_submodule("collision", "Collision models and utilities");

    nb::class_<CircleF> circle(m, "Circle", "Circular-robot collision policy");
    circle.def(nb::init<>())
        .def("set_radius", [](CircleF& c, double r) { c.set_radius(stored_finite(r, "radius")); }, "radius"_a,
             "Set the robot radius (m) used in collision check");
    float_property(circle, "radius", &CircleF::radius, "Robot radius (m) used in collision check");
    bind_float_pickle(circle, "Circle");

    nb::class_<PolygonF>(m, "Polygon", "Convex-polygon robot collision policy")
        .def(nb::init<>())
        // State: (version, (x coordinates, y coordinates)) of the vertices in use.
        .def("__getstate__",
             [](const PolygonF& p) {
                 std::vector<float> xs(p.x_coords, p.x_coords + p.num_vertices);
                 std::vector<float> ys(p.y_coords, p.y_coords + p.num_vertices);
                 return nb::make_tuple(PARAMS_STATE_VERSION, nb::make_tuple(xs, ys));
             })
        .def("__setstate__",
             [](PolygonF& p, const nb::tuple& state) {
                 const char* what = "Polygon";
                 const nb::tuple s = state_fields(state, what, PARAMS_STATE_VERSION, 2);
                 const nb::list xs = state_object<nb::list>(s[0], what, "x coordinates", "a list");
                 const nb::list ys = state_object<nb::list>(s[1], what, "y coordinates", "a list");
                 // as set_polygon takes them: 3 or 4 vertices
                 if (xs.size() != ys.size() || xs.size() < 3 || xs.size() > 4)
                     throw nb::value_error(("cannot unpickle this Polygon: it has " + std::to_string(xs.size()) +
                                            " x and " + std::to_string(ys.size()) +
                                            " y coordinates; a Polygon has 3 or 4 vertices")
                                               .c_str());
                 PolygonF v;
                 for (size_t k = 0; k < xs.size(); ++k) {
                     v.x_coords[k] = stored_finite(state_float(xs[k], what, "x coordinates"),
                                                   "Polygon state: x coordinate");
                     v.y_coords[k] = stored_finite(state_float(ys[k], what, "y coordinates"),
                                                   "Polygon state: y coordinate");
                 }
                 v.num_vertices = xs.size();
                 new (&p) PolygonF(v);
             })
        .def(
            "set_polygon",
            [](PolygonF& p, const std::vector<float>& xs, const std::vector<float>& ys) {
                if (xs.size() != ys.size())
                    throw std::runtime_error("x and y coordinate lists must have same length");
                if (xs.size() > 4) throw std::runtime_error("maximum 4 vertices supported");
                if (xs.empty()) throw std::runtime_error("polygon must have at least 1 vertex");
                // fewer than 3 would leave the polygon as it was, with only a warning
                if (xs.size() < 3)
                    throw nb::value_error(("set_polygon: a polygon needs at least 3 vertices, got " +
                                           std::to_string(xs.size()))
                                              .c_str());
                for (size_t k = 0; k < xs.size(); ++k) {
                    stored_finite(xs[k], "set_polygon: x coordinate");
                    stored_finite(ys[k], "set_polygon: y coordinate");
                }
                p.set_polygon(xs.data(), ys.data(), xs.size());
                std::fflush(stdout);  // the warning line must not wait behind later output
            },
            "Set polygon vertices from x,y coordinate lists")
        .def(
            "get_polygon",
            [](const PolygonF& p) {
                std::vector<float> xs(p.x_coords, p.x_coords + p.num_vertices);
                std::vector<float> ys(p.y_coords, p.y_coords + p.num_vertices);
                return std::make_tuple(xs, ys);
            },
            "Get polygon vertices as (x_coords, y_coords) tuple")
        .def(
            "check",
            [](const PolygonF& p, const MapWrapper<float>& map, float x, float y, float theta) {
                return p.check(&map.get(), x, y, theta);
            },
            "Check for collision at given pose (x, y, theta)");
}

}  // namespace sorvat::bindings
