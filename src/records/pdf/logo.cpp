// Logos are bounded before they are stored, so that every document that carries one stays small
// and quick to open wherever it is read.

#include <algorithm>

#include "records/pdf/layout.hpp"
#include "records/pdf/raster.hpp"

namespace ostrevia::pdf {

namespace {

// JPEG qualities tried in turn; the first gives a logo hard to tell from its original.
constexpr int kQualities[] = {90, 75, 60};
// Each further try keeps this share of the sides.
constexpr unsigned kShrinkPercent = 75;
// A logo this small fits in kLogoBytes at any quality.
constexpr unsigned kSmallestSide = 64;

// The bytes an image takes inside a PDF file, measured on a real one: the library keeps a PNG
// unpacked and compressed again without the PNG's filters, so there it can take many times its
// file's size (a smooth gradient, for one).
std::size_t size_in_pdf(const std::string &bytes) {
    return render({Image{bytes}}).size();
}

} // namespace

PreparedImage prepare_logo(const std::string &bytes) {
    const bool png = detail::is_png(bytes);
    if (!png && !detail::is_jpeg(bytes))
        throw PdfError("La imagen no es PNG ni JPEG");
    detail::Pixels p = png ? detail::decode_png(bytes) : detail::decode_jpeg(bytes, kLogoSide);
    p = detail::fit_within(p, kLogoSide);
    if (png) {
        std::string out = detail::encode_png(p);
        if (size_in_pdf(out) <= kLogoBytes)
            return {std::move(out), "image/png"};
    }
    for (;;) {
        for (const int quality : kQualities) {
            std::string out = detail::encode_jpeg(p, quality);
            if (out.size() <= kLogoBytes || std::max(p.width, p.height) <= kSmallestSide)
                return {std::move(out), "image/jpeg"};
        }
        p = detail::shrink(p, kShrinkPercent);
    }
}

bool logo_within_bounds(const std::string &bytes) {
    if (bytes.size() > kLogoBytes)
        return false;
    try {
        detail::Dimensions d;
        if (detail::is_png(bytes))
            d = detail::png_dimensions(bytes);
        else if (detail::is_jpeg(bytes))
            d = detail::jpeg_dimensions(bytes);
        else
            return false;
        return std::max(d.width, d.height) <= kLogoSide;
    } catch (const PdfError &) {
        return false;
    }
}

} // namespace ostrevia::pdf
