// Builds a map from a grey-level image decoded by stb_image. Host only.
#pragma once

#include <stdint.h>

#include "image_file.h"
#include "map.h"
#include "skip.h"

namespace sorvat::map {

enum class LoadStatus {
    ok,
    bad_padding,    ///< negative padding
    image_error,    ///< the picture could not be read; see the ImageStatus and reason
    too_large,      ///< padded cell count above 2^31 - 1
    out_of_memory,  ///< the map or its cells could not be allocated
};

struct LoadOptions {
    bool negate = false;     ///< dark pixels mean free space
    double occ_th = 0.65;    ///< occupancy above this is occupied
    double free_th = 0.196;  ///< occupancy below this is free
    int32_t padding = 0;     ///< border cells added on each side
    int32_t padding_val = 0; ///< state of the border cells (low 8 bits, signed)
};

// Occupancy state of one pixel whose n channel bytes start at p: grey value =
// mean of the first n - 1 channels (the single channel when n = 1), optionally
// negated, occupancy = (255 - grey) / 255, then the two strict thresholds.
inline int8_t pixel_state(const unsigned char* p, int n, const LoadOptions& opt) {
    double g;
    if (n == 1) {
        g = p[0];
    } else {
        int sum = 0;
        for (int c = 0; c < n - 1; ++c) sum += p[c];
        g = (1.0 / (n - 1)) * sum;
    }
    if (opt.negate) g = 255.0 - g;
    const double o = (255.0 - g) * (1.0 / 255.0);
    if (o > opt.occ_th) return 1;
    if (o < opt.free_th) return -1;
    return 0;
}

// Reads the picture at `path` (PNG, binary PGM/PPM or BMP, see
// image_file.h) and returns a new map of (W + 2 padding) x (H + 2 padding)
// cells, picture flipped so that its bottom row is row `padding`; occ_dist
// starts at 0 and max_d at 0; the skip field is built. On failure returns
// null and sets *status (and *image for a picture that could not be read);
// nothing stays allocated. The size is checked before any pixel is decoded.
template <class T>
Map<T>* load_image(const char* path, T resolution, T origin_x, T origin_y, const LoadOptions& opt,
                   LoadStatus* status, ImageStatus* image = nullptr, const char** reason = nullptr) {
    ImageStatus ignored;
    const char* ignored_reason;
    if (!image) image = &ignored;
    if (!reason) reason = &ignored_reason;
    *status = LoadStatus::ok;
    *image = ImageStatus::ok;
    *reason = "";
    if (opt.padding < 0) {
        *status = LoadStatus::bad_padding;
        return nullptr;
    }
    ImageFile img;
    *image = open_image(path, img);
    *reason = img.reason;
    if (*image != ImageStatus::ok) {
        *status = LoadStatus::image_error;
        return nullptr;
    }
    const int w = img.width, h = img.height, n = img.channels;
    const int64_t pw = int64_t(w) + 2 * int64_t(opt.padding);
    const int64_t ph = int64_t(h) + 2 * int64_t(opt.padding);
    if (pw > INT32_MAX || ph > INT32_MAX || pw * ph > INT32_MAX) {
        *status = LoadStatus::too_large;
        return nullptr;
    }
    unsigned char* pixels = nullptr;
    *image = decode_image(img, &pixels);
    *reason = img.reason;
    if (*image != ImageStatus::ok) {
        *status = LoadStatus::image_error;
        return nullptr;
    }
    Map<T>* m = new_map<T>();
    if (!m || !m->resize(int32_t(pw), int32_t(ph))) {
        if (m) free_map(m);
        free_pixels(img, pixels);
        *status = LoadStatus::out_of_memory;
        return nullptr;
    }
    m->scale = resolution;
    m->origin_x = origin_x;
    m->origin_y = origin_y;
    const int8_t border = static_cast<int8_t>(static_cast<uint8_t>(opt.padding_val & 0xFF));
    const size_t count = m->cell_count();
    for (size_t k = 0; k < count; ++k) {
        m->cells[k].occ_state = border;
        m->cells[k].occ_dist = T(0);
    }
    for (int r = 0; r < h; ++r) {
        const int32_t j = opt.padding + h - 1 - r;
        for (int k = 0; k < w; ++k) {
            const unsigned char* p = pixels + (size_t(r) * w + k) * n;
            m->at(opt.padding + k, j).occ_state = pixel_state(p, n, opt);
        }
    }
    free_pixels(img, pixels);
    update_skip(*m);
    return m;
}

}  // namespace sorvat::map
