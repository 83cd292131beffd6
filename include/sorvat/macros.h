// Host/device marker for every function that a batch body can reach.
#pragma once

#if defined(__CUDACC__)
#define SORVAT_HD __host__ __device__ __forceinline__
#else
#define SORVAT_HD inline
#endif
