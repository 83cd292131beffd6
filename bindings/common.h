// Shared includes, type aliases and small helpers of the binding layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/dynamics/dynamics.h>
#include <sorvat/map/collection.h>
#include <sorvat/map/map.h>

#include "records.h"

namespace sorvat::bindings {

namespace nb = nanobind;
using namespace nb::literals;


// C++ type names shown in the pool constructors' docstrings.
template <class X> struct type_name;
template <> struct type_name<DiffDriveF> { static constexpr const char* value = "DiffDrive"; };
template <> struct type_name<BicycleF> { static constexpr const char* value = "Bicycle"; };
template <> struct type_name<BicycleDynamicsF> { static constexpr const char* value = "BicycleDynamics"; };
template <> struct type_name<CircleF> { static constexpr const char* value = "CircleCollision"; };
template <> struct type_name<PolygonF> { static constexpr const char* value = "PolygonCollision"; };

// The integrator named by value ("euler" or "rk4"); ValueError naming the
// call for anything else.
inline dynamics::Integrator integrator_of(nb::handle value, const char* what) {
    if (nb::isinstance<nb::str>(value)) {
        const std::string name = nb::cast<std::string>(value);
        if (name == "euler") return dynamics::Integrator::EULER;
        if (name == "rk4") return dynamics::Integrator::RK4;
    }
    throw nb::value_error((std::string(what) + ": integrator must be 'euler' or 'rk4', got " +
                           nb::cast<std::string>(nb::repr(value)))
                              .c_str());
}

// Raised to Python as MemoryError (the translator is registered with the module).
struct OutOfMemory : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// what + ": " + the reason the latest map or collection allocation failed
// (the CUDA runtime's text in the GPU module, where it may be a missing driver).
inline std::string allocation_failure(const std::string& what) {
    return what + ": " + memory::last_error();
}

// A number as Python writes it (0.5, -1.0, nan, inf), for error messages.
inline std::string float_text(double v) { return nb::cast<std::string>(nb::repr(nb::float_(v))); }

// "(" + a + "," + b + ")", the shape text used in error messages.
inline std::string shape_text(uint64_t rows, long long cols) {
    return "(" + std::to_string(rows) + "," + std::to_string(cols) + ")";
}

// Fields of a pickled state, read as what they must be. A field of another
// type is a TypeError, a number out of range a ValueError, both naming the
// object and the field ("cannot unpickle this Map: its width must be ...").
inline std::string state_text(const char* what, const char* field, const std::string& rest) {
    return std::string("cannot unpickle this ") + what + ": its " + field + " " + rest;
}

inline std::string type_text(nb::handle value) { return nb::cast<std::string>(nb::type_name(value.type())); }

// str(value), for error messages.
inline std::string value_text(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// An int as int64 (false when it does not fit, with Python's error cleared).
inline bool int64_of(nb::handle value, int64_t& out) {
    if (nb::try_cast(value, out, false)) return true;
    PyErr_Clear();
    return false;
}

// An int (not a bool) from lo to hi.
inline int64_t state_int(nb::handle value, const char* what, const char* field, int64_t lo, int64_t hi) {
    const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    if (!nb::isinstance<nb::int_>(value) || nb::isinstance<nb::bool_>(value))
        throw nb::type_error(state_text(what, field, "must be " + range + ", got " + type_text(value)).c_str());
    int64_t v = 0;
    if (!int64_of(value, v) || v < lo || v > hi)
        throw nb::value_error(state_text(what, field, "must be " + range + ", got " + value_text(value)).c_str());
    return v;
}

// A float or an int (not a bool), as a double.
inline double state_float(nb::handle value, const char* what, const char* field) {
    if ((!nb::isinstance<nb::float_>(value) && !nb::isinstance<nb::int_>(value)) ||
        nb::isinstance<nb::bool_>(value))
        throw nb::type_error(state_text(what, field, "must be a number, got " + type_text(value)).c_str());
    double v = 0;
    if (!nb::try_cast(value, v, true)) {
        PyErr_Clear();
        throw nb::value_error(state_text(what, field, "is out of range, got " + value_text(value)).c_str());
    }
    return v;
}

// An object of Python type V (nb::bytes, nb::tuple, nb::list, nb::dict, nb::str).
template <class V>
V state_object(nb::handle value, const char* what, const char* field, const char* kind) {
    if (!nb::isinstance<V>(value))
        throw nb::type_error(state_text(what, field, std::string("must be ") + kind + ", got " + type_text(value))
                                 .c_str());
    return nb::borrow<V>(value);
}

// The state inside a pickled (version, state) tuple of an object of `what`,
// after checking the version; ValueError for another version or anything
// that is not such a tuple. A later release that changes a state keeps
// reading the versions before it.
inline nb::object versioned_state(const nb::tuple& state, const char* what, int64_t version) {
    if (state.size() == 2 && nb::isinstance<nb::int_>(state[0]) && !nb::isinstance<nb::bool_>(state[0])) {
        int64_t v = 0;
        if (int64_of(state[0], v) && v == version) return state[1];
        throw nb::value_error((std::string("cannot unpickle this ") + what + ": it was saved in format version " +
                               value_text(state[0]) + ", and this sorvat reads version " +
                               std::to_string(version) + "; save it again with this release")
                                  .c_str());
    }
    throw nb::value_error((std::string("cannot unpickle this ") + what + ": its state is not one sorvat wrote").c_str());
}

// The fields of a pickled (version, fields) state of `what`: a tuple of
// `count` items, else TypeError or ValueError.
inline nb::tuple state_fields(const nb::tuple& state, const char* what, int64_t version, size_t count) {
    const nb::tuple s = state_object<nb::tuple>(versioned_state(state, what, version), what, "state", "a tuple");
    if (s.size() != count)
        throw nb::value_error((std::string("cannot unpickle this ") + what + ": its state has " +
                               std::to_string(s.size()) + " fields, not " + std::to_string(count))
                                  .c_str());
    return s;
}

}  // namespace sorvat::bindings
