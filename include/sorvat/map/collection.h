// Fixed-capacity list of map pointers with seeded xorshift32 drawing.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../memory.h"
#include "map.h"

namespace sorvat::map {

namespace collection {

// Marsaglia's xorshift32 with shifts (13, 17, 5): advances state, returns it.
SORVAT_HD uint32_t xorshift_rand(uint32_t& state) {
    uint32_t s = state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    state = s;
    return s;
}

}  // namespace collection

template <class T>
struct MapCollection {
    Map<T>** maps;     ///< capacity slots; the first count are filled
    int32_t count;     ///< filled slots
    int32_t capacity;  ///< slots; 0 only when the slot array could not be allocated

    // Appends map when a slot is free; a full collection ignores it.
    SORVAT_HD void add_map(Map<T>* map) {
        if (count < capacity) maps[count++] = map;
    }

    // Slot idx, or null outside 0 .. count - 1.
    SORVAT_HD Map<T>* get(int32_t idx) const {
        if (!maps || idx < 0 || idx >= count) return nullptr;
        return maps[idx];
    }

    // Draws a map with the caller's state; an empty collection returns null
    // and leaves the state unchanged.
    SORVAT_HD Map<T>* sample(uint32_t& seed) const {
        if (count == 0 || !maps) return nullptr;
        const uint32_t r = collection::xorshift_rand(seed);
        return maps[r % static_cast<uint32_t>(count)];
    }
};

// A new collection of max(n, 1) slots, or null when n > 0 and the slot array
// (or the record) cannot be allocated. Host only.
template <class T>
MapCollection<T>* new_collection(int32_t n) {
    auto* c = static_cast<MapCollection<T>*>(memory::allocate(sizeof(MapCollection<T>)));
    if (!c) return nullptr;
    c->count = 0;
    c->capacity = n >= 1 ? n : 1;
    c->maps = static_cast<Map<T>**>(memory::allocate(sizeof(Map<T>*) * size_t(c->capacity)));
    if (!c->maps) c->capacity = 0;
    if (c->capacity == 0 && n > 0) {
        memory::release(c, memory::kManaged);
        return nullptr;
    }
    return c;
}

// Releases a collection made by new_collection (not its maps). Host only.
template <class T>
void free_collection(MapCollection<T>* c) {
    if (!c) return;
    if (c->maps) memory::release(c->maps, memory::kManaged);
    memory::release(c, memory::kManaged);
}

}  // namespace sorvat::map
