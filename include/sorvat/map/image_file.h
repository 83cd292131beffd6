// Reading map pictures: PNG and BMP through stb_image, binary PGM/PPM by the
// small reader below. The file is read into memory once, and every check and
// the decoding work on that copy, so a file rewritten while it is loaded
// cannot pass the checks in one form and be decoded in another. The format is
// told by the leading bytes and anything else is refused: stb_image's other
// decoders are not safe on untrusted files. Sizes are read before any pixel
// is decoded, so that a picture too large for a map is refused before its
// memory is taken, and truncated or empty pictures are refused instead of
// being filled with zeros or garbage. Host only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// stb_image (Debian libstb-dev's header) is compiled into whatever includes
// this file, its functions static and only its PNG and BMP decoders (with the
// zlib inflater PNG uses), so that a module needs no libstb at run time and
// holds no decoder it never calls.
#ifndef STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#endif
#include <stb/stb_image.h>

namespace sorvat::map {

enum class ImageStatus {
    ok,
    cannot_open,         ///< the file could not be opened (reason: the system's words)
    not_regular,         ///< a directory, FIFO, device or socket (reason: which)
    unsupported_format,  ///< not PNG, binary PGM/PPM or BMP by its leading bytes
    bad_header,          ///< a PGM/PPM header that cannot be read
    empty,               ///< zero width or height
    truncated,           ///< the file ends before its pixels do
    decode_failed,       ///< the decoder gave up; see reason
    out_of_memory,
};

enum class ImageFormat { png, pnm, bmp };

// A picture read into memory whose size is known and whose pixels are not
// decoded yet.
struct ImageFile {
    unsigned char* data = nullptr;  ///< the whole file
    size_t size = 0;                ///< its bytes
    ImageFormat format = ImageFormat::png;
    int width = 0, height = 0;
    int channels = 0;       ///< per pixel in the decoded 8-bit pixels
    long data_offset = 0;   ///< PNM: first byte of the samples
    int maxval = 0;         ///< PNM: largest sample value (two bytes per sample above 255)
    const char* reason = "";  ///< why opening, a header or decoding failed

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() { free(data); }
};

namespace detail {

// Reads the open file fd, of `size` bytes when it was checked, into img.data
// (a file that grew since is read up to that size; one that shrank, as far as
// it goes, and is then found truncated).
inline ImageStatus read_all(int fd, size_t size, ImageFile& img) {
    img.data = static_cast<unsigned char*>(malloc(size == 0 ? 1 : size));
    if (!img.data) return ImageStatus::out_of_memory;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, img.data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            img.reason = strerror(errno);
            return ImageStatus::cannot_open;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    img.size = got;
    return ImageStatus::ok;
}

inline uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Next header token of a PNM file as a number: whitespace and '#' comments
// (to the end of the line) are skipped. -1 on a malformed or huge value.
// `pos` moves past it.
inline long pnm_number(const ImageFile& img, size_t& pos) {
    const auto next = [&]() { return pos < img.size ? int(img.data[pos++]) : EOF; };
    int c = next();
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = next();
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = next();
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return -1;
    long v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (v > 0x7FFFFFFF) return -1;
        c = next();
    }
    // exactly one whitespace character ends the token (after maxval it ends the header)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return -1;
    return v;
}

inline ImageStatus open_pnm(ImageFile& img, int magic) {
    img.format = ImageFormat::pnm;
    img.channels = magic == '5' ? 1 : 3;
    size_t pos = 2;
    const long w = pnm_number(img, pos), h = pnm_number(img, pos), maxval = pnm_number(img, pos);
    if (w < 0 || h < 0 || maxval < 1 || maxval > 65535) {
        img.reason = "malformed PGM/PPM header";
        return ImageStatus::bad_header;
    }
    if (w > INT32_MAX || h > INT32_MAX) {
        img.reason = "a PGM/PPM side of more than 2147483647 pixels";
        return ImageStatus::bad_header;
    }
    img.width = int(w);
    img.height = int(h);
    img.maxval = int(maxval);
    img.data_offset = long(pos);
    if (w == 0 || h == 0) return ImageStatus::empty;
    // whole rows in the file, compared by division so that nothing overflows
    const int64_t row = int64_t(w) * img.channels * (maxval > 255 ? 2 : 1);
    if ((int64_t(img.size) - img.data_offset) / row < h) return ImageStatus::truncated;
    return ImageStatus::ok;
}

// Size and channels from stb_image's header reader.
inline ImageStatus stb_info(ImageFile& img) {
    int x = 0, y = 0, n = 0;
    if (img.size > size_t(INT32_MAX)) {  // the decoder takes int lengths (and 2^30 bytes of pixels)
        img.reason = "too large for the decoder (a file of more than 2^31 - 1 bytes)";
        return ImageStatus::decode_failed;
    }
    if (!stbi_info_from_memory(img.data, int(img.size), &x, &y, &n)) {
        img.reason = stbi_failure_reason();
        return ImageStatus::decode_failed;
    }
    // A BMP stored top row first gives its height as a negative number; the
    // decoder reads such pictures the right way up.
    if (img.format == ImageFormat::bmp && y < 0 && y != INT32_MIN) y = -y;
    img.width = x;
    img.height = y;
    img.channels = n;
    return x > 0 && y > 0 ? ImageStatus::ok : ImageStatus::empty;
}

// Bytes the PNG's pixel data inflates to, by its header: one filter byte
// plus the packed samples per row, for each of the 7 passes when interlaced.
// 0 when the header is not one the decoder reads (it then says why).
inline uint64_t png_raw_size(const unsigned char* ihdr) {
    const uint64_t w = be32(ihdr), h = be32(ihdr + 4);
    const unsigned depth = ihdr[8], color = ihdr[9], interlace = ihdr[12];
    const unsigned samples = color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 1 : color == 4 ? 2 : color == 6 ? 4 : 0;
    if (samples == 0 || depth == 0 || depth > 16) return 0;
    const uint64_t bits = uint64_t(depth) * samples;
    const auto rows = [&](uint64_t cols, uint64_t count) { return count * (1 + (cols * bits + 7) / 8); };
    if (interlace == 0) return rows(w, h);
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    static const unsigned y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        const uint64_t cols = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
        const uint64_t count = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
        if (cols && count) total += rows(cols, count);
    }
    return total;
}

// A PNG whose compressed pixel data inflates to more than its header implies
// is refused before the decoder inflates all of it (a few megabytes can
// inflate to gigabytes): the data is inflated here into a buffer of exactly
// the implied size, which stops as soon as it would overflow.
inline ImageStatus check_png_inflation(ImageFile& img) {
    const unsigned char* d = img.data;
    const size_t n = img.size;
    if (n < 33 || memcmp(d + 12, "IHDR", 4) != 0) return ImageStatus::ok;  // the decoder says what is wrong
    const uint64_t raw = png_raw_size(d + 16);
    if (raw == 0 || raw >= uint64_t(INT32_MAX)) return ImageStatus::ok;  // refused by the decoder or by size
    size_t idat = 0;  // the compressed data: the IDAT chunks, joined
    for (size_t at = 8; at + 12 <= n;) {
        const size_t len = be32(d + at);
        if (len > n - at - 12) break;  // a cut chunk: the decoder refuses the file
        if (memcmp(d + at + 4, "IDAT", 4) == 0) idat += len;
        at += 12 + len;
    }
    if (idat == 0 || idat > size_t(INT32_MAX)) return ImageStatus::ok;
    char* joined = static_cast<char*>(malloc(idat));
    char* out = static_cast<char*>(malloc(size_t(raw) + 1));
    if (!joined || !out) {
        free(joined);
        free(out);
        return ImageStatus::out_of_memory;
    }
    size_t filled = 0;
    for (size_t at = 8; at + 12 <= n;) {
        const size_t len = be32(d + at);
        if (len > n - at - 12) break;
        if (memcmp(d + at + 4, "IDAT", 4) == 0) {
            memcpy(joined + filled, d + at + 8, len);
            filled += len;
        }
        at += 12 + len;
    }
    const int got = stbi_zlib_decode_buffer(out, int(raw) + 1, joined, int(idat));
    free(joined);
    free(out);
    if (got < 0 || got > int(raw)) {  // overflow, or a stream the decoder would refuse too
        img.reason = "its compressed pixel data is corrupt or inflates to more than its header declares";
        return ImageStatus::decode_failed;
    }
    return ImageStatus::ok;
}

inline ImageStatus open_bmp(ImageFile& img, const unsigned char* head, size_t got) {
    img.format = ImageFormat::bmp;
    // Only uncompressed and bit-field pictures are read, and their pixel rows
    // (4-byte aligned) must all be in the file: the decoder would read
    // missing rows as zeros, and would take a compression type it does not
    // know (any other value, 2^31 and above included) for no compression.
    if (got < 34) {
        img.reason = "the BMP header is too short";
        return ImageStatus::bad_header;
    }
    const uint32_t offset = le32(head + 10), header = le32(head + 14);
    uint32_t bpp = 0, compression = 0;
    if (header == 12) {
        bpp = le16(head + 24);
    } else if (header >= 40) {
        bpp = le16(head + 28);
        compression = le32(head + 30);
    }
    if (compression != 0 && compression != 3 && compression != 6) {
        img.reason = "compressed BMP pictures are not read (only uncompressed and bit-field ones)";
        return ImageStatus::bad_header;
    }
    const ImageStatus info = stb_info(img);
    if (info != ImageStatus::ok) return info;
    const int x = img.width, y = img.height;
    if (bpp) {  // whole rows after the offset, compared by division so that nothing overflows
        const int64_t row = (int64_t(x) * bpp + 31) / 32 * 4;
        if ((int64_t(img.size) - int64_t(offset)) / row < y) return ImageStatus::truncated;
    }
    return ImageStatus::ok;
}

}  // namespace detail

// Opens `path`, tells its format and reads its size. On success the caller
// checks the size and then calls decode_image.
inline ImageStatus open_image(const char* path, ImageFile& img) {
    // Opened without waiting (a FIFO with no writer would block open), then
    // checked on the open descriptor, so that what is read is what was checked.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        img.reason = strerror(errno);
        return ImageStatus::cannot_open;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        img.reason = S_ISDIR(info.st_mode)                             ? "a directory"
                               : S_ISFIFO(info.st_mode)                          ? "a FIFO"
                               : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                               : S_ISSOCK(info.st_mode)                          ? "a socket"
                                                                                 : "not a regular file";
        close(fd);
        return ImageStatus::not_regular;
    }
    const ImageStatus read_status = detail::read_all(fd, size_t(info.st_size), img);
    close(fd);
    if (read_status != ImageStatus::ok) return read_status;
    const unsigned char* head = img.data;
    const size_t got = img.size;
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 8 && memcmp(head, png, 8) == 0) {
        img.format = ImageFormat::png;
        // The header chunk's size decides first: the decoder would refuse a
        // picture of more than 2^30 bytes without saying why.
        if (got >= 24 && memcmp(head + 12, "IHDR", 4) == 0) {
            const uint64_t w = detail::be32(head + 16), h = detail::be32(head + 20);
            if (w * h > 0x7FFFFFFFull) {
                img.width = w > 0x7FFFFFFF ? 0x7FFFFFFF : int(w);
                img.height = h > 0x7FFFFFFF ? 0x7FFFFFFF : int(h);
                img.channels = 1;
                return ImageStatus::ok;  // the caller refuses the size
            }
            if (w * h * 4 > (uint64_t(1) << 30)) {
                img.reason = "too large for the PNG decoder (more than 2^30 bytes of pixels)";
                return ImageStatus::decode_failed;
            }
        }
        const ImageStatus inflation = detail::check_png_inflation(img);
        if (inflation != ImageStatus::ok) return inflation;
        return detail::stb_info(img);
    }
    if (got >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6'))
        return detail::open_pnm(img, head[1]);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') return detail::open_bmp(img, head, got);
    return ImageStatus::unsupported_format;
}

// The pixels of an opened picture, 8 bits per channel, img.channels per
// pixel, rows top to bottom; free them with free_pixels. PNM samples scale to
// 8 bits as round(255 v / maxval), 16-bit samples read big-endian.
inline ImageStatus decode_image(ImageFile& img, unsigned char** pixels) {
    *pixels = nullptr;
    if (img.format != ImageFormat::pnm) {
        int x = 0, y = 0, n = 0;
        unsigned char* p = stbi_load_from_memory(img.data, int(img.size), &x, &y, &n, 0);
        if (!p) {
            img.reason = stbi_failure_reason();
            return ImageStatus::decode_failed;
        }
        if (x != img.width || y != img.height || n != img.channels) {  // the header reader and decoder disagree
            stbi_image_free(p);
            img.reason = "the picture's header and pixels disagree";
            return ImageStatus::decode_failed;
        }
        *pixels = p;
        return ImageStatus::ok;
    }
    const size_t count = size_t(img.width) * size_t(img.height) * size_t(img.channels);
    const size_t width = img.maxval > 255 ? 2 : 1;
    auto* raw = static_cast<unsigned char*>(malloc(count * width));
    if (!raw) return ImageStatus::out_of_memory;
    if (uint64_t(img.size) - uint64_t(img.data_offset) < uint64_t(count) * width) {
        free(raw);
        return ImageStatus::truncated;
    }
    memcpy(raw, img.data + img.data_offset, count * width);
    const uint32_t maxval = uint32_t(img.maxval);
    if (width == 2) {
        for (size_t k = 0; k < count; ++k) {
            const uint32_t v = uint32_t(raw[2 * k]) << 8 | raw[2 * k + 1];
            raw[k] = static_cast<unsigned char>((v > maxval ? 255 : (v * 255 + maxval / 2) / maxval));
        }
    } else if (maxval != 255) {
        for (size_t k = 0; k < count; ++k) {
            const uint32_t v = raw[k];
            raw[k] = static_cast<unsigned char>((v > maxval ? 255 : (v * 255 + maxval / 2) / maxval));
        }
    }
    *pixels = raw;
    return ImageStatus::ok;
}

inline void free_pixels(const ImageFile& img, unsigned char* pixels) {
    if (img.format == ImageFormat::pnm)
        free(pixels);
    else
        stbi_image_free(pixels);
}

}  // namespace sorvat::map
