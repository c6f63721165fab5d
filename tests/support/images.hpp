#pragma once
// Test pictures as PNG files (libpng) and JPEG files (the layout module's encoder).

#include <string>

namespace ostrevia::testing {

enum class Pattern {
    gradient, // smooth in both directions: small as PNG, large once its filters are gone
    noise,    // random colours: as large as a picture of its size can be
    rising,   // a row of noise, each next row one higher: tiny as a PNG, not without its filters
};

// RGB; with `transparent`, RGBA: a red disc on fully transparent green.
std::string png_picture(unsigned width, unsigned height, Pattern pattern, bool transparent = false);
std::string jpeg_picture(unsigned width, unsigned height, Pattern pattern, int quality = 90);
// A real JPEG whose header declares `width` by `height` pixels (its data is for 16 x 16).
std::string jpeg_declaring(unsigned width, unsigned height);

} // namespace ostrevia::testing
