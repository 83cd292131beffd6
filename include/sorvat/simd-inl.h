// Everything simd.h compiles once per target: the lane arithmetic, the range
// scans' lanes and the vehicle models' steps. No include guard: Highway's
// foreach_target.h includes this file once for each target.
#include "math_simd-inl.h"
#include "range/walk_simd-inl.h"
#include "dynamics/step_simd-inl.h"
