// PNG through libpng's simplified API (it reports errors as return values, so nothing unwinds
// through its C frames), and the scaling of pixels.

#include "records/pdf/raster.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "records/pdf/layout.hpp"

namespace ostrevia::pdf::detail {

// Searching backwards from position 0 leaves the start as the one place a match can be, so this is
// a prefix test that does not scan the rest. Input shorter than the eight signature bytes gives
// false.
bool is_png(const std::string &bytes) {
    return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

bool is_jpeg(const std::string &bytes) {
    return bytes.rfind("\xff\xd8\xff", 0) == 0;
}

namespace {

// Frees what libpng hangs on the struct, not the struct itself, which is a local variable of the
// function that decodes.
struct PngImageFree {
    void operator()(png_image *image) const { png_image_free(image); }
};

// Which source samples make up each of `dst` equal parts of `src` samples, and how much of
// each falls into the part (the weights of one part add up to 1).
struct Taps {
    std::vector<unsigned> first;     // per part: its first source sample
    std::vector<std::size_t> offset; // per part: where its weights start in `weight`
    std::vector<float> weight;
    // A part's weights run up to the next part's offset; the last part has no next one, so its
    // weights run to the end of `weight`.
    std::size_t count(std::size_t part) const {
        return (part + 1 < offset.size() ? offset[part + 1] : weight.size()) - offset[part];
    }
};

// With src 5 and dst 2 the ratio is 2.5: part 0 spans 0 to 2.5 and takes samples 0, 1, 2 with
// weights 0.4, 0.4, 0.2; part 1 takes samples 2, 3, 4 with 0.2, 0.4, 0.4. Sample 2 is shared
// between both.
Taps taps(unsigned src, unsigned dst) {
    Taps t;
    const double ratio = static_cast<double>(src) / dst;
    for (unsigned d = 0; d < dst; ++d) {
        const double lo = d * ratio, hi = (d + 1) * ratio;
        const auto i0 = static_cast<unsigned>(std::floor(lo));
        // Rounding can push `hi` a little past `src`, and its ceiling would then name a sample
        // that does not exist.
        const auto i1 = std::min(src, static_cast<unsigned>(std::ceil(hi)));
        t.first.push_back(i0);
        t.offset.push_back(t.weight.size());
        for (unsigned i = i0; i < i1; ++i) {
            const double overlap = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            t.weight.push_back(static_cast<float>(overlap / ratio));
        }
    }
    return t;
}

// Float weights may add up to slightly more than 1, so the rounded value is held to the range of a
// byte before the cast.
unsigned char to_byte(float v) {
    return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

// Area averaging to exactly `w` by `h` (not larger than the source).
Pixels average(const Pixels &p, unsigned w, unsigned h) {
    // Each output row is made in two steps: the source rows it covers are blended into `rows` at
    // full source width, then `rows` is blended across into `w` pixels. Values stay in float until
    // the end, so rounding happens once per channel.
    const Taps tx = taps(p.width, w), ty = taps(p.height, h);
    Pixels out{w, h, std::vector<unsigned char>(std::size_t{w} * h * 3)};
    std::vector<float> rows(std::size_t{p.width} * 3); // the source rows of one output row
    for (unsigned y = 0; y < h; ++y) {
        std::fill(rows.begin(), rows.end(), 0.0f);
        for (std::size_t k = 0; k < ty.count(y); ++k) {
            const float wy = ty.weight[ty.offset[y] + k];
            const unsigned char *src =
                p.data.data() + std::size_t{ty.first[y] + static_cast<unsigned>(k)} * p.width * 3;
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i] += wy * src[i];
        }
        unsigned char *dst = out.data.data() + std::size_t{y} * w * 3;
        for (unsigned x = 0; x < w; ++x) {
            float sum[3] = {0, 0, 0};
            for (std::size_t k = 0; k < tx.count(x); ++k) {
                const float wx = tx.weight[tx.offset[x] + k];
                const std::size_t sx = tx.first[x] + k;
                for (unsigned c = 0; c < 3; ++c)
                    sum[c] += wx * rows[sx * 3 + c];
            }
            for (unsigned c = 0; c < 3; ++c)
                dst[x * 3 + c] = to_byte(sum[c]);
        }
    }
    return out;
}

} // namespace

Dimensions png_dimensions(const std::string &bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw PdfError("La imagen PNG está dañada");
    // Frees the reading state begun above; width and height stay in the struct and can still be
    // read.
    png_image_free(&image);
    return {image.width, image.height};
}

Pixels decode_png(const std::string &bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw PdfError("La imagen PNG está dañada");
    // Covers the throws below, which would otherwise leak the reading state.
    const std::unique_ptr<png_image, PngImageFree> owner(&image);
    // A small file can unpack into an enormous picture.
    if (image.width == 0 || image.height == 0)
        throw PdfError("La imagen PNG está dañada");
    // Must come before the pixel buffer is allocated, since its size grows with width times
    // height.
    if (image.width > kMaxImageSide || image.height > kMaxImageSide)
        throw ImageTooLargeError("La imagen PNG es demasiado grande");
    // Set before PNG_IMAGE_SIZE, which works out the bytes per pixel from the format.
    image.format = PNG_FORMAT_RGB;
    Pixels p{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
    const png_color white{255, 255, 255};
    // A row stride of 0 means tightly packed rows, the layout that Pixels promises.
    if (!png_image_finish_read(&image, &white, p.data.data(), 0, nullptr))
        throw PdfError("La imagen PNG está dañada");
    return p;
}

std::string encode_png(const Pixels &p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // This is a macro, hence `image` without `&`: it runs the encoder with no output buffer just
    // to learn the size. The second call encodes again into `out` and sets `size` to the bytes
    // written.
    if (!png_image_write_get_memory_size(image, size, 0, p.data.data(), 0, nullptr))
        throw PdfError("No se pudo codificar la imagen PNG");
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.data.data(), 0, nullptr))
        throw PdfError("No se pudo codificar la imagen PNG");
    out.resize(size);
    return out;
}

// A 4000 by 3000 picture with `side` 1000 becomes 1000 by 750. In a 5000 by 2 one the short side
// scales to 0.4 and rounds to 0, so the clamp lifts it to 1. `side` must be at least 1 for the
// clamp's bounds to be in order.
Pixels fit_within(const Pixels &p, unsigned side) {
    const unsigned longer = std::max(p.width, p.height);
    if (longer <= side)
        return p;
    const double scale = static_cast<double>(side) / longer;
    auto scaled = [&](unsigned v) {
        return std::clamp(static_cast<unsigned>(std::lround(v * scale)), 1u, side);
    };
    return average(p, scaled(p.width), scaled(p.height));
}

// Division truncates: 333 at 50 percent gives 166. `percent` must not exceed 100, because the
// averaging does not enlarge, and `v * percent` has to fit an unsigned.
Pixels shrink(const Pixels &p, unsigned percent) {
    auto scaled = [&](unsigned v) { return std::max(1u, v * percent / 100); };
    return average(p, scaled(p.width), scaled(p.height));
}

} // namespace ostrevia::pdf::detail
