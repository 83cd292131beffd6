// Occupancy grid: square cells with an occupancy state and a distance-field value.
#pragma once

#include <new>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../macros.h"
#include "../memory.h"

namespace sorvat::map {

template <class T>
struct MapCell {
    int8_t occ_state;  ///< 1 occupied, 0 unknown, -1 free; any negative value is free
    T occ_dist;        ///< metres to the nearest obstacle sample, capped at the map's max_d
};

template <class T>
struct Map {
    T origin_x;             ///< world x (m) of the sample of cell (0, 0)
    T origin_y;             ///< world y (m) of the sample of cell (0, 0)
    T scale;                ///< metres per cell
    int32_t width;          ///< columns (cells along x)
    int32_t height;         ///< rows (cells along y)
    MapCell<T>* cells;      ///< width * height cells, row-major, row 0 at the smallest y
    T max_d;                ///< distance reported for points off the grid
    bool managed;           ///< cells (and record) live in unified memory
    uint8_t* skip;          ///< width * height: Chebyshev distance in cells to the nearest
                            ///< blocking cell, capped at 255 (see skip.h); lets beams jump.
                            ///< SKIP_PAD zero bytes follow it.

    // Vector walks read a cell's skip value as the low byte of a 4-byte
    // load at its index, so the field is followed by 3 bytes of padding.
    static constexpr size_t SKIP_PAD = 3;

    // An empty map holding one undefined cell. Host only.
    Map()
        : origin_x(0), origin_y(0), scale(0), width(0), height(0),
          cells(static_cast<MapCell<T>*>(memory::allocate(sizeof(MapCell<T>)))),
          max_d(0), managed(memory::kManaged), skip(new_skip(1)) {}

    // Replaces the cell array (and the skip field) by one of w * h cells of
    // zero bytes (padding included, so that a copy of the array shows
    // nothing of earlier memory). Host only. Returns false (map unchanged)
    // when an allocation fails.
    bool resize(int32_t w, int32_t h) {
        const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
        auto* fresh = static_cast<MapCell<T>*>(memory::allocate_zeroed(count * sizeof(MapCell<T>)));
        if (!fresh) return false;
        uint8_t* fresh_skip = new_skip(count);
        if (!fresh_skip) {
            memory::release(fresh, memory::kManaged);
            return false;
        }
        memory::release(cells, managed);
        memory::release(skip, managed);
        cells = fresh;
        skip = fresh_skip;
        width = w;
        height = h;
        managed = memory::kManaged;
        return true;
    }

    // Reads w * h cells the map does not own (host memory that outlives it,
    // as a shared buffer's), with a new skip field (undefined) for them. The
    // cells it had are not released: whoever owns them does, and frees the
    // map with a record whose cells are null. Host only. Returns false (map
    // unchanged) when the allocation fails.
    bool adopt_cells(MapCell<T>* external, int32_t w, int32_t h) {
        const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
        uint8_t* fresh_skip = new_skip(count);
        if (!fresh_skip) return false;
        memory::release(skip, managed);
        cells = external;
        skip = fresh_skip;
        width = w;
        height = h;
        return true;
    }

    // A skip field for `count` cells (undefined) and its zeroed padding, or null. Host only.
    static uint8_t* new_skip(size_t count) {
        auto* field = static_cast<uint8_t*>(memory::allocate(count + SKIP_PAD));
        if (field)
            for (size_t k = 0; k < SKIP_PAD; ++k) field[count + k] = 0;
        return field;
    }

    SORVAT_HD bool in_bounds(int32_t i, int32_t j) const {
        return i >= 0 && i < width && j >= 0 && j < height;
    }

    // Cell (i, j); callers test in_bounds first.
    SORVAT_HD MapCell<T>& at(int32_t i, int32_t j) { return cells[j * width + i]; }
    SORVAT_HD const MapCell<T>& at(int32_t i, int32_t j) const { return cells[j * width + i]; }

    SORVAT_HD size_t cell_count() const {
        return static_cast<size_t>(width) * static_cast<size_t>(height);
    }
};

// Releases a map made by new_map or copy_map, given a host copy of its
// record (the record itself is not read: unified memory may be off limits
// to the host): its cells, skip field and record. Host only.
template <class T>
void free_map(Map<T>* m, const Map<T>& record) {
    if (!m) return;
    memory::release(record.cells, record.managed);
    memory::release(record.skip, record.managed);
    memory::release(m, memory::kManaged);
}

template <class T>
void free_map(Map<T>* m) {
    if (m) free_map(m, Map<T>(*m));
}

// A new default-constructed map record in allocator memory, or null. Host only.
template <class T>
Map<T>* new_map() {
    void* raw = memory::allocate(sizeof(Map<T>));
    if (!raw) return nullptr;
    Map<T>* m = new (raw) Map<T>();
    if (!m->cells || !m->skip) {
        if (m->cells) memory::release(m->cells, memory::kManaged);
        if (m->skip) memory::release(m->skip, memory::kManaged);
        memory::release(raw, memory::kManaged);
        return nullptr;
    }
    return m;
}

// Deep copy of src: same geometry, max_d and managed flag, its own cell array.
// Returns null when an allocation or the copy fails. Host only.
template <class T>
Map<T>* copy_map(const Map<T>& src) {
    Map<T>* m = new_map<T>();
    if (!m) return nullptr;
    if (!m->resize(src.width, src.height)) {
        free_map(m);
        return nullptr;
    }
    m->origin_x = src.origin_x;
    m->origin_y = src.origin_y;
    m->scale = src.scale;
    m->max_d = src.max_d;
    if (!memory::copy(m->cells, src.cells, src.cell_count() * sizeof(MapCell<T>)) ||
        !memory::copy(m->skip, src.skip, src.cell_count())) {
        free_map(m);
        return nullptr;
    }
    return m;
}

}  // namespace sorvat::map
