/*
 * Encodes the text with libqrencode and draws each dark module as a one-unit square within a
 * single SVG path. Coordinates count modules, and the viewBox scales them to the requested pixel
 * size.
 */
#include "accounts/qr_svg.hpp"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace ostrevia::qr_svg {

namespace {

// Lets the smart pointer release the code with the library's own function, also when building the
// markup throws.
struct QrFree {
    void operator()(QRcode *q) const { QRcode_free(q); }
};

constexpr int kQuiet = 4;

} // namespace

std::string svg(const std::string &text, int size) {
    // Version 0 lets the library pick the smallest symbol that fits.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M));
    if (!code)
        throw std::runtime_error("No se pudo generar el código QR");
    const int width = code->width;
    const int total = width + 2 * kQuiet;
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each byte: the module is dark.
            if (code->data[y * width + x] & 1) {
                // The module at column 0, row 2 gives "M4 6h1v1h-1z", shifted by the quiet zone on
                // both axes.
                path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) +
                        "h1v1h-1z";
            }
        }
    }
    const std::string dim = std::to_string(total);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" width=\"" +
           std::to_string(size) + "\" height=\"" + std::to_string(size) + "\" viewBox=\"0 0 " +
           dim + " " + dim +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"Código QR para la "
           "aplicación del teléfono\"><rect width=\"" +
           dim + "\" height=\"" + dim + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
           "\"/></svg>";
}

} // namespace ostrevia::qr_svg
