// List of map pointers of fixed capacity with seeded xorshift32 drawing.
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

// The slot drawn from `count` filled ones, advancing the caller's state; -1
// (and the state unchanged) when there are none.
SORVAT_HD int32_t draw_slot(uint32_t& state, int32_t count) {
    if (count <= 0) return -1;
    return int32_t(xorshift_rand(state) % static_cast<uint32_t>(count));
}

}  // namespace collection

template <class T>
struct MapCollection {
    Map<T>** maps;     ///< `slots` entries; the first count are filled
    int32_t count;     ///< filled slots
    int32_t capacity;  ///< most maps it takes; 0 only when the slot array could not be allocated
    int32_t slots;     ///< entries allocated in maps: grown up to capacity as maps are added

    // Appends map when an allocated slot is free (see reserve_slot); a full
    // collection ignores it.
    SORVAT_HD void add_map(Map<T>* map) {
        if (count < slots) maps[count++] = map;
    }

    // Slot idx, or null outside 0 .. count - 1.
    SORVAT_HD Map<T>* get(int32_t idx) const {
        if (!maps || idx < 0 || idx >= count) return nullptr;
        return maps[idx];
    }

    // Draws a map with the caller's state; an empty collection returns null
    // and leaves the state unchanged.
    SORVAT_HD Map<T>* sample(uint32_t& seed) const {
        const int32_t k = maps ? collection::draw_slot(seed, count) : -1;
        return k < 0 ? nullptr : maps[k];
    }
};

// Slots allocated when a collection is made; more are added by doubling, so
// that a large capacity costs nothing until maps fill it.
constexpr int32_t FIRST_SLOTS = 64;

// A new collection of max(n, 1) slots, or null when n > 0 and the slot array
// (or the record) cannot be allocated. Host only.
template <class T>
MapCollection<T>* new_collection(int32_t n) {
    auto* c = static_cast<MapCollection<T>*>(memory::allocate(sizeof(MapCollection<T>)));
    if (!c) return nullptr;
    c->count = 0;
    c->capacity = n >= 1 ? n : 1;
    c->slots = c->capacity < FIRST_SLOTS ? c->capacity : FIRST_SLOTS;
    c->maps = static_cast<Map<T>**>(memory::allocate(sizeof(Map<T>*) * size_t(c->slots)));
    if (!c->maps) c->capacity = c->slots = 0;
    if (c->capacity == 0 && n > 0) {
        memory::release(c, memory::kManaged);
        return nullptr;
    }
    return c;
}

// Makes room for one more map when the collection is not full: the slot
// array doubles (at most to capacity) when every allocated slot is filled.
// False only when that allocation fails, with nothing changed. Host only,
// with no kernel reading the collection.
template <class T>
bool reserve_slot(MapCollection<T>& c) {
    if (c.count < c.slots || c.slots >= c.capacity) return true;
    const int32_t grown = c.slots > c.capacity / 2 ? c.capacity : 2 * c.slots;
    auto* maps = static_cast<Map<T>**>(memory::allocate(sizeof(Map<T>*) * size_t(grown)));
    if (!maps) return false;
    for (int32_t k = 0; k < c.count; ++k) maps[k] = c.maps[k];
    memory::release(c.maps, memory::kManaged);
    c.maps = maps;
    c.slots = grown;
    return true;
}

// Releases a collection made by new_collection (not its maps), given its
// slot array (the record itself is not read). Host only.
template <class T>
void free_collection(MapCollection<T>* c, Map<T>** maps) {
    if (!c) return;
    if (maps) memory::release(maps, memory::kManaged);
    memory::release(c, memory::kManaged);
}

}  // namespace sorvat::map
