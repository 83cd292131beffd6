// Shared includes, type aliases and small helpers of the binding layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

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

// The state inside a pickled (version, state) tuple of an object of `what`,
// after checking the version; ValueError for another version or anything
// that is not such a tuple. A later release that changes a state keeps
// reading the versions before it.
inline nb::object versioned_state(const nb::tuple& state, const char* what, int64_t version) {
    if (state.size() == 2 && nb::isinstance<nb::int_>(state[0])) {
        const int64_t v = nb::cast<int64_t>(state[0]);
        if (v == version) return state[1];
        throw nb::value_error((std::string("cannot unpickle this ") + what + ": it was saved in format version " +
                               std::to_string(v) + ", and this sorvat reads version " +
                               std::to_string(version) + "; save it again with this release")
                                  .c_str());
    }
    throw nb::value_error((std::string("cannot unpickle this ") + what + ": its state is not one sorvat wrote").c_str());
}

}  // namespace sorvat::bindings
