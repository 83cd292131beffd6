// Fuzz target for the map picture loader, in libFuzzer's form: any bytes,
// written to a file and loaded, give a map of the picture's size or a clean
// refusal, under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include <sorvat/map/load_image.h>

namespace {

// One scratch file per process, in the system's temporary folder.
const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        atexit([] { unlink(scratch_path().c_str()); });
        return std::string(dir && *dir ? dir : "/tmp") + "/sorvat-fuzz-" + std::to_string(getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(scratch_path().c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    sorvat::map::LoadOptions opt;
    opt.padding = int(size % 3);  // padded and unpadded maps
    sorvat::map::LoadStatus status;
    sorvat::map::Map<float>* m =
        sorvat::map::load_image<float>(scratch_path().c_str(), 0.05f, 0.0f, 0.0f, opt, &status);
    if (m) {
        if (m->width <= 0 || m->height <= 0 || !m->cells || !m->skip) abort();
        // every cell is readable and holds a known state
        for (size_t k = 0; k < m->cell_count(); ++k)
            if (m->cells[k].occ_state < -1 || m->cells[k].occ_state > 1) abort();
        sorvat::map::free_map(m);
    }
    return 0;
}
