// Host/device marker for every function that a batch body can reach.
#pragma once

// SORVAT_HD_RARE marks the same kind of function on a path that almost no
// call takes (a large argument's reduction): kept out of line on the device,
// so that the hot kernels' registers and code do not grow for it.
#if defined(__CUDACC__)
#define SORVAT_HD __host__ __device__ __forceinline__
#define SORVAT_HD_RARE __host__ __device__ __noinline__
#else
#define SORVAT_HD inline
#define SORVAT_HD_RARE inline
#endif
