// A driver for fuzz targets where libFuzzer is not at hand (g++ builds, CI):
// runs every file of a corpus folder, then seeded random mutations of them
// (bit flips, byte values, 32-bit boundary numbers, cuts, repeats, splices)
// until the time is up. Usage: driver CORPUS_DIR SECONDS [SEED]
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

// Replays stored inputs through the fuzz target, then keeps feeding it altered copies until a
// deadline. main loads the corpus into memory once, and read_file and mutate serve it. One
// generator, seeded in main and passed by reference, makes every random choice, so mutations
// depend on the seed and on the order the folder is read in. The target's return value is ignored:
// a failure shows only by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A file that cannot be opened gives an empty vector, just as an empty file does, and still counts
// as a corpus entry.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    for (int c; (c = fgetc(f)) != EOF;) out.push_back(uint8_t(c));
    fclose(f);
    return out;
}

void mutate(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& corpus, std::mt19937& rng) {
    static const uint32_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u,
                                     0xFFFFFFFFu, 0x40000000};
    const int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        // A cut at 0 in an earlier round can empty b, and the modulo below needs a non-zero size.
        if (b.empty()) b.push_back(uint8_t(rng()));
        const size_t at = rng() % b.size();
        switch (rng() % 7) {
            case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: b[at] = uint8_t(rng()); break;
            case 2: {  // a boundary number, either byte order
                const uint32_t v = edges[rng() % (sizeof edges / sizeof edges[0])];
                const bool big = rng() % 2;
                // The number is clipped at the end of b, never extending it: 0x8000 is written as
                // 00 00 80 00 or 00 80 00 00, less whatever does not fit.
                for (int k = 0; k < 4 && at + k < b.size(); ++k)
                    b[at + k] = uint8_t(big ? v >> (24 - 8 * k) : v >> (8 * k));
                break;
            }
            case 3: b.resize(at); break;  // cut
            case 4: b.insert(b.begin() + long(at), b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 1 + rng() % 64))); break;
            case 5: {  // splice another corpus entry's tail
                const auto& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    // With at = 3, from = 6 and a 10-byte other, b becomes its own first 3 bytes
                    // plus other's last 4.
                    b.resize(at);
                    b.insert(b.end(), other.begin() + long(from), other.end());
                }
                break;
            }
            default: b.insert(b.begin() + long(at), size_t(1 + rng() % 16), uint8_t(rng())); break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s CORPUS_DIR SECONDS [SEED]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const double seconds = atof(argv[2]);
    std::mt19937 rng(argc > 3 ? unsigned(atol(argv[3])) : 1u);
    std::vector<std::vector<uint8_t>> corpus;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') corpus.push_back(read_file(dir + "/" + e->d_name));
        closedir(d);
    }
    // mutate and the loop below take a remainder by corpus.size(), so it must not be zero.
    if (corpus.empty()) {
        fprintf(stderr, "no corpus files in %s\n", dir.c_str());
        return 2;
    }
    long runs = 0;
    // Runs before the clock starts, so even SECONDS of 0 replays the whole corpus.
    for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size()), ++runs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint8_t> b = corpus[rng() % corpus.size()];
        mutate(b, corpus, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        ++runs;
    }
    printf("fuzz: %ld inputs from %zu corpus files, no failure\n", runs, corpus.size());
    return 0;
}
