// Exports the emulated runtime's launch record to the tests (read with ctypes).
#include <stdint.h>

#include "cuda_runtime.h"

#define SORVAT_EXPORT extern "C" __attribute__((visibility("default")))

SORVAT_EXPORT uint64_t sorvat_emulation_launches() { return cuda_emulation::record().launches; }
SORVAT_EXPORT uint64_t sorvat_emulation_last_blocks() { return cuda_emulation::record().last_blocks; }
SORVAT_EXPORT unsigned sorvat_emulation_last_threads() { return cuda_emulation::record().last_threads; }
