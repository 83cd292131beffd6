// The queue of beam walks a scan runs together (one run of beams).
#pragma once

#include <stdint.h>

namespace sorvat::range {

// One run of beams, entry e for beam g + e, as structures of arrays so that
// vector lanes load them directly. An entry either walks (a line shorter than
// SHORT_LINE steps with on-grid steps k .. k_end - 1) or is finished from the
// start (k >= k_end). All values fit 32 bits: steps and minor moves are below
// SHORT_LINE, and cell indices, formed modulo 2^32 from the strides, land on
// the grid, which has fewer than 2^31 cells.
struct WalkQueue {
    static constexpr int CAPACITY = 512;
    static constexpr int PAD = 16;  ///< entries up to a multiple of this are set (finished beyond count)
    static constexpr int32_t RANGE_SET = -2;  ///< hit_k of a beam whose range is already in out
    static constexpr int32_t SET_UP_HERE = -3;  ///< hit_k the vector set-up leaves for the scalar one
    int32_t k[CAPACITY];            ///< next step to test
    int32_t k_end[CAPACITY];        ///< one past the last on-grid step
    int32_t m_hi[CAPACITY];         ///< moves_multiplier of the line: hi
    int32_t m_lo[CAPACITY];         ///< and lo
    int32_t base[CAPACITY];         ///< cell index of the start cell (mod 2^32)
    int32_t major[CAPACITY];        ///< index stride of a major step
    int32_t minor[CAPACITY];        ///< index stride of a minor move
    int32_t hit_k[CAPACITY];        ///< step of the blocking cell; -1 none (range rmax); RANGE_SET
    int32_t hit_n[CAPACITY];        ///< its minor moves
    int count;                      ///< beams in the run
};

}  // namespace sorvat::range
