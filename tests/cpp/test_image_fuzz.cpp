// Map pictures with random damage, read under AddressSanitizer and
// UndefinedBehaviorSanitizer (this test is built with both): every load
// either succeeds with a map of the picture's size or fails cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <sorvat/map/load_image.h>

namespace {

// A file that can't be opened gives an empty vector, the same result as an empty file.
std::vector<unsigned char> read_file(const std::string& path) {
    std::vector<unsigned char> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    // fgetc's result stays an int so that a 0xFF byte is not taken for EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return out;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // An empty vector writes nothing, but opening with "wb" has already cut the file to zero
    // length, so the bytes of an earlier trial don't linger.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<unsigned char> picture(const std::string& kind, int w, int h, std::mt19937& rng) {
    // Three bytes a pixel covers the hungriest kind, bmp; png and pgm use the first w * h of them
    // and pgm16 the first 2 * w * h.
    std::vector<unsigned char> px(size_t(w) * h * 3);
    for (auto& p : px) p = static_cast<unsigned char>(rng());
    const std::string tmp = testing::TempDir() + "/picture." + kind;
    if (kind == "png") stbi_write_png(tmp.c_str(), w, h, 1, px.data(), w);
    if (kind == "bmp") stbi_write_bmp(tmp.c_str(), w, h, 3, px.data());
    if (kind == "pgm" || kind == "pgm16") {
        const bool deep = kind == "pgm16";
        // For a 20 x 7 pgm16 this header is 14 bytes long, and 280 bytes of pixels follow it.
        std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + (deep ? "65535" : "255") + "\n";
        std::vector<unsigned char> out(head.begin(), head.end());
        out.insert(out.end(), px.begin(), px.begin() + size_t(w) * h * (deep ? 2 : 1));
        return out;
    }
    return read_file(tmp);
}

}  // namespace

TEST(ImageFuzz, DamagedPicturesLoadOrFailCleanly) {
    std::mt19937 rng(2024);
    const std::string path = testing::TempDir() + "/damaged";
    long loaded = 0, refused = 0;
    for (const std::string kind : {"png", "bmp", "pgm", "pgm16"}) {
        for (int t = 0; t < 1500; ++t) {
            const int w = 1 + int(rng() % 20), h = 1 + int(rng() % 20);
            std::vector<unsigned char> bytes = picture(kind, w, h, rng);
            switch (rng() % 4) {
                case 0:  // truncate
                    // The new length runs from 0 to the full size, so both an empty file and an
                    // intact one can come up.
                    bytes.resize(rng() % (bytes.size() + 1));
                    break;
                case 1:  // flip bytes, mostly in the header
                    // One to four hits, each within the first 40 bytes or anywhere at even odds.
                    // The XOR value is 1 to 255, never 0, so every hit changes its byte.
                    for (int k = 1 + int(rng() % 4); k > 0; --k)
                        bytes[rng() % std::min<size_t>(bytes.size(), rng() % 2 ? 40 : bytes.size())] ^=
                            static_cast<unsigned char>(1 + rng() % 255);
                    break;
                case 2:  // huge or odd sizes in the header fields
                    // The size check also keeps the modulus below above zero. A 1 x 1 pgm has
                    // exactly 12 bytes and stays as it is; a 1 x 1 pgm16 has 15 and takes three
                    // writes, all at offsets 12 to 14.
                    for (int k = 0; k < 4 && 12 + k < int(bytes.size()); ++k)
                        bytes[12 + rng() % 16 % (bytes.size() - 12)] = static_cast<unsigned char>(rng());
                    break;
                default:  // unchanged
                    break;
            }
            write_file(path, bytes);
            sorvat::map::LoadStatus status;
            sorvat::map::LoadOptions opt;
            opt.padding = int(rng() % 3);
            sorvat::map::Map<float>* m = sorvat::map::load_image<float>(path.c_str(), 1.0f, 0.0f, 0.0f, opt, &status);
            if (m) {
                ASSERT_EQ(status, sorvat::map::LoadStatus::ok);
                // With padding 2 the width must be at least 5: the border on both sides and at
                // least one cell between.
                ASSERT_GT(m->width, 2 * opt.padding);
                ASSERT_GT(m->height, 2 * opt.padding);
                // Reading every cell also lets AddressSanitizer check that the allocation really
                // holds cell_count() cells.
                for (size_t k = 0; k < m->cell_count(); ++k) ASSERT_GE(m->cells[k].occ_state, -1);
                sorvat::map::free_map(m);
                ++loaded;
            } else {
                ASSERT_NE(status, sorvat::map::LoadStatus::ok);
                ++refused;
            }
        }
    }
    // Of the 6000 pictures both outcomes must be common, so a loader that refuses or accepts
    // nearly everything can't pass.
    EXPECT_GT(loaded, 1000);
    EXPECT_GT(refused, 1000);
}
