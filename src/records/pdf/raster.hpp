#pragma once
// Pixels of the layout module's images (not for use elsewhere): PNG and JPEG decoded by the
// libraries' checked readers, scaled down by averaging, and encoded again. Decoders throw
// PdfError for damaged data and ImageTooLargeError above kMaxImageSide on a side.

#include <string>
#include <vector>

namespace ostrevia::pdf::detail {

// RGB, rows from the top, `3 * width` bytes each.
struct Pixels {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> data;
};

bool is_png(const std::string &bytes);
bool is_jpeg(const std::string &bytes);

struct Dimensions {
    unsigned width = 0;
    unsigned height = 0;
};
// From the file's header alone; throws PdfError when the header cannot be read.
Dimensions png_dimensions(const std::string &bytes);
Dimensions jpeg_dimensions(const std::string &bytes);

// The whole picture, laid on white paper where it is transparent (as every document is white:
// the library would keep the transparency of an image unpacked in the PDF).
Pixels decode_png(const std::string &bytes);
// A picture whose longer side is at least twice `wanted_side` is decoded at a half, a
// quarter or an eighth of its size by the library (never below `wanted_side`), which is cheaper.
Pixels decode_jpeg(const std::string &bytes, unsigned wanted_side);

// The picture averaged down so that its longer side is at most `side` (unchanged if it is).
Pixels fit_within(const Pixels &p, unsigned side);
// The picture at `percent` of its size (at least 1 pixel a side).
Pixels shrink(const Pixels &p, unsigned percent);

std::string encode_png(const Pixels &p);
// Baseline JPEG at `quality` (1 to 100).
std::string encode_jpeg(const Pixels &p, int quality);

} // namespace ostrevia::pdf::detail
