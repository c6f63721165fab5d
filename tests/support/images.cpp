/*
 * Generates test pictures in memory: one function fills a pixel buffer by pattern, and the PNG and
 * JPEG makers encode it. The random source has a constant seed, so the same arguments give the
 * same pixels on every run.
 */
#include "support/images.hpp"

#include <png.h>

#include <algorithm>
#include <random>

#include "records/pdf/raster.hpp"

namespace ostrevia::testing {

namespace {

// Rows of RGB, or RGBA with `transparent`.
std::vector<unsigned char> picture(unsigned width, unsigned height, Pattern pattern,
                                   bool transparent) {
    const unsigned ch = transparent ? 4 : 3;
    std::vector<unsigned char> data(std::size_t{width} * height * ch);
    std::mt19937 rng(7);
    std::vector<unsigned char> first(std::size_t{width} * 3);
    for (unsigned char &v : first)
        v = static_cast<unsigned char>(rng());
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            unsigned char *px = data.data() + (std::size_t{y} * width + x) * ch;
            if (pattern == Pattern::noise) {
                for (unsigned c = 0; c < 3; ++c)
                    px[c] = static_cast<unsigned char>(rng());
            } else if (pattern == Pattern::rising) {
                // Each row is the first, random row plus y, wrapping at 256: a 250 in the first
                // row becomes 4 at y = 10. Every byte thus differs from the one above it by one.
                for (unsigned c = 0; c < 3; ++c)
                    px[c] = static_cast<unsigned char>(first[x * 3 + c] + y);
            } else {
                // std::max keeps a picture one pixel wide or high from dividing by zero.
                px[0] = static_cast<unsigned char>(x * 255 / std::max(1u, width - 1));
                px[1] = static_cast<unsigned char>(y * 255 / std::max(1u, height - 1));
                px[2] = static_cast<unsigned char>((x + y) * 127 / std::max(1u, width + height));
            }
            // Transparency replaces the pattern's colours: an opaque red ellipse of radius 0.4 of
            // each side (0.4 squared is 0.16) on fully transparent green. Green in an output
            // therefore shows that alpha was ignored.
            if (transparent) {
                const double dx = (x + 0.5) / width - 0.5, dy = (y + 0.5) / height - 0.5;
                const bool inside = dx * dx + dy * dy < 0.16;
                px[0] = inside ? 255 : 0;
                px[1] = inside ? 0 : 255;
                px[2] = 0;
                px[3] = inside ? 255 : 0;
            }
        }
    }
    return data;
}

} // namespace

std::string png_picture(unsigned width, unsigned height, Pattern pattern, bool transparent) {
    const std::vector<unsigned char> data = picture(width, height, pattern, transparent);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = transparent ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call only measures, so the buffer can be allocated; the second writes and sets
    // `size` to the bytes used. A row stride of 0 means tightly packed rows.
    png_image_write_get_memory_size(image, size, 0, data.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, data.data(), 0, nullptr);
    out.resize(size);
    return out;
}

std::string jpeg_picture(unsigned width, unsigned height, Pattern pattern, int quality) {
    return pdf::detail::encode_jpeg({width, height, picture(width, height, pattern, false)},
                                    quality);
}

std::string jpeg_declaring(unsigned width, unsigned height) {
    std::string jpeg = jpeg_picture(16, 16, Pattern::gradient);
    // The baseline frame header: FF C0, its length (2 bytes), precision (1), height, width.
    const std::size_t sof = jpeg.find("\xff\xc0");
    // Only the declared size changes; the compressed data remains that of 16 by 16 pixels. Both
    // values are big-endian 16-bit numbers, at most 65535: 40000 is stored as 9C 40.
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 0xff);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 0xff);
    return jpeg;
}

} // namespace ostrevia::testing
