// Static partition of n indices among P workers: contiguous chunks in worker
// order, the first n mod P workers taking one index more.
#pragma once

#include <stddef.h>

namespace sorvat::batch {

struct Chunk {
    size_t begin;  ///< first index
    size_t count;  ///< number of indices
};

inline Chunk static_chunk(size_t n, size_t workers, size_t w) {
    const size_t q = n / workers, r = n % workers;
    if (w < r) return {w * (q + 1), q + 1};
    return {w * q + r, q};
}

}  // namespace sorvat::batch
