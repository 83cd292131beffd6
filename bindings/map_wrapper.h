// Python handles for maps (MapWrapper) and map collections (MapCollectionWrapper).
#pragma once

#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>

#include <sorvat/map/distance.h>
#include <sorvat/map/load_image.h>

#include "common.h"

namespace sorvat::bindings {

template <class T>
struct MapWrapper {
    map::Map<T>* map = nullptr;  ///< null makes an empty handle
    bool owning = false;         ///< made by load_image

    // The wrapped map; an empty handle (from an index outside a collection or
    // a draw from an empty one) raises instead of being read through.
    map::Map<T>& get() const {
        if (!map) throw std::runtime_error("Map handle is empty: it does not refer to a map");
        return *map;
    }

    static MapWrapper load_image(const std::string& path, double resolution, double origin_x,
                                 double origin_y, double /*yaw*/, bool negate, double occ_th,
                                 double free_th, int32_t padding, int32_t padding_val) {
        map::LoadOptions opt;
        opt.negate = negate;
        opt.occ_th = static_cast<double>(static_cast<float>(occ_th));
        opt.free_th = static_cast<double>(static_cast<float>(free_th));
        opt.padding = padding;
        opt.padding_val = padding_val;
        map::LoadStatus status;
        map::Map<T>* m = map::load_image<T>(path.c_str(), static_cast<T>(resolution),
                                            static_cast<T>(origin_x), static_cast<T>(origin_y), opt,
                                            &status);
        switch (status) {
            case map::LoadStatus::ok:
                return MapWrapper{m, true};
            case map::LoadStatus::decode_failed:
                throw std::runtime_error("stb_image failed: " + path + " - " + stbi_failure_reason());
            case map::LoadStatus::bad_padding:
                throw std::runtime_error("load_image: padding must not be negative, got " +
                                         std::to_string(padding));
            case map::LoadStatus::too_large:
                throw std::runtime_error("load_image: the padded map of " + path +
                                         " would have more than 2147483647 cells");
            case map::LoadStatus::out_of_memory:
                break;
        }
        throw std::runtime_error(allocation_failure("load_image: could not allocate the map of " + path));
    }

    void update_dist(double max_d) { Backend::update_dist(get(), static_cast<T>(max_d)); }

    // Rows of cell values, row 0 (smallest y) first.
    template <class Field>
    nb::list rows(Field field) const {
        const map::Map<T>& m = get();
        nb::list out;
        for (int32_t j = 0; j < m.height; ++j) {
            nb::list row;
            for (int32_t i = 0; i < m.width; ++i) row.append(field(m.at(i, j)));
            out.append(row);
        }
        return out;
    }

    nb::list get_occupancy() const {
        return rows([](const map::MapCell<T>& c) { return nb::int_(static_cast<int>(c.occ_state)); });
    }
    nb::list get_dist() const {
        return rows([](const map::MapCell<T>& c) { return nb::float_(static_cast<double>(c.occ_dist)); });
    }
};

template <class T>
struct MapCollectionWrapper {
    map::MapCollection<T>* collection = nullptr;

    explicit MapCollectionWrapper(int32_t initial_capacity) {
        collection = map::new_collection<T>(initial_capacity);
        if (!collection) {
            std::string text = "MapCollection internal initialization failed for capacity " +
                               std::to_string(initial_capacity);
            throw std::runtime_error(memory::kManaged ? allocation_failure(text) : text);
        }
    }
    MapCollectionWrapper(const MapCollectionWrapper&) = delete;
    MapCollectionWrapper& operator=(const MapCollectionWrapper&) = delete;

    map::MapCollection<T>& get_collection() const {
        if (!collection) throw std::runtime_error("MapCollection not initialized");
        return *collection;
    }

    void add_map(const MapWrapper<T>& handle) {
        map::MapCollection<T>& c = get_collection();
        if (!handle.map) throw std::runtime_error("Cannot add a null map from MapWrapper");
        c.add_map(handle.map);
    }
    MapWrapper<T> get(int32_t idx) const { return MapWrapper<T>{get_collection().get(idx), false}; }
    std::pair<MapWrapper<T>, uint32_t> sample(uint32_t seed) const {
        map::Map<T>* m = get_collection().sample(seed);
        return {MapWrapper<T>{m, false}, seed};
    }
    int32_t get_count() const { return collection ? collection->count : 0; }
    int32_t get_capacity() const { return collection ? collection->capacity : 0; }
};

template <class T>
void bind_map_class(nb::module_& m) {
    using W = MapWrapper<T>;
    nb::class_<W>(m, "Map", "Occupancy/CSpace grid")
        .def_static("load_image", &W::load_image, "path"_a, "resolution"_a, "origin_x"_a,
                    "origin_y"_a, "yaw"_a, "negate"_a = false, "occ_th"_a = 0.65,
                    "free_th"_a = 0.196, "padding"_a = 0, "padding_val"_a = 0,
                    "Load a PGM/PNG and return a ready-to-use Map object")
        .def("update_dist", &W::update_dist, "max_d"_a = 10.0,
             "Recompute the configuration-space distance field.")
        .def("get_occupancy", &W::get_occupancy, "Return a nested list of occ_state values (H×W).")
        .def("get_dist", &W::get_dist, "Return a nested list of occ_dist values (H×W).")
        .def("width", [](const W& w) { return w.get().width; })
        .def("height", [](const W& w) { return w.get().height; })
        .def("scale", [](const W& w) { return static_cast<double>(w.get().scale); })
        .def("managed", [](const W& w) { return w.get().managed; },
             "True if cells are in unified memory (CUDA) or not.");
}

template <class T>
void bind_map_collection_class(nb::module_& m) {
    using W = MapCollectionWrapper<T>;
    nb::class_<W>(m, "MapCollection", "A collection of maps with fixed capacity")
        .def(nb::init<int32_t>(), "initial_capacity"_a = 10)
        .def("add_map", &W::add_map, "map"_a,
             "Adds a map (non-owning reference) to the collection. The caller must ensure the "
             "original MapWrapper (and its map_t) outlives its use by this collection if the "
             "MapWrapper is temporary.")
        .def("get", &W::get, "idx"_a, "Returns a non-owning MapWrapper for the map at the given index.")
        .def("sample", &W::sample, "seed"_a,
             "Samples a map using a given seed. Returns a tuple (MapWrapper, updated_seed). The "
             "MapWrapper is non-owning.")
        .def("get_count", &W::get_count)
        .def("get_capacity", &W::get_capacity);
}

}  // namespace sorvat::bindings
