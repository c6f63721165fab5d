#pragma once
// A QR code as inline SVG markup (libqrencode), for pages to show as they are: black modules
// on a white square with the standard four-module quiet zone, no style attribute or script.

#include <string>

namespace ostrevia::qr_svg {

// The SVG of `text` (error correction level M), `size` pixels wide. Throws std::runtime_error
// when the text cannot be encoded (too long for a QR code).
std::string svg(const std::string &text, int size = 220);

} // namespace ostrevia::qr_svg
