/*
 * Decides from header text whether gzip applies to an answer and builds the gzip form of a body in
 * memory. The two header tests are independent of each other and of the compressor, which does not
 * repeat them, so a caller asks them first. Nothing is kept between calls.
 */
#include "web/compression.hpp"

#include <zlib.h>

#include "util/text.hpp"

namespace ostrevia::web::compression {

namespace {

// The weight of one "coding;q=0.5" element: 1 when none is given.
double weight(std::string_view parameters) {
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const std::string_view p = util::trim_header_space(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            try {
                return std::stod(std::string(p.substr(2)));
            } catch (...) {
                // A weight that is not a number counts as 0, so the coding is treated as refused.
                return 0;
            }
        }
    }
    return 1;
}

} // namespace

// A repeated coding keeps its last weight, and an empty header admits nothing. "br, *;q=0.5" gives
// true through the "*".
bool accepts_gzip(std::string_view accept_encoding) {
    std::optional<double> gzip_weight, any_weight;
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        const std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                          : accept_encoding.substr(comma + 1);
        const auto semicolon = element.find(';');
        const std::string coding =
            util::to_lower(std::string(util::trim_header_space(element.substr(0, semicolon))));
        const double w =
            semicolon == std::string_view::npos ? 1 : weight(element.substr(semicolon + 1));
        if (coding == "gzip" || coding == "x-gzip")
            gzip_weight = w;
        if (coding == "*")
            any_weight = w;
    }
    // An explicit gzip entry outranks "*" wherever it stands: "gzip;q=0, *" gives false.
    if (gzip_weight)
        return *gzip_weight > 0;
    return any_weight && *any_weight > 0;
}

bool compressible(std::string_view content_type) {
    // Parameters are cut off first, so "text/html; charset=utf-8" is compared as "text/html".
    const std::string type = util::to_lower(
        std::string(util::trim_header_space(content_type.substr(0, content_type.find(';')))));
    return type.rfind("text/", 0) == 0 || type == "application/json" ||
           type == "application/javascript" || type == "image/svg+xml" || type == "application/xml";
}

std::optional<std::string> gzip(std::string_view bytes) {
    if (bytes.size() > (1ull << 31))
        return std::nullopt; // beyond zlib's counters in one call
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    // Asked after deflateInit2, because the bound depends on the stream's settings. With this much
    // room one Z_FINISH call can complete the stream.
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Released before the result is judged, so both outcomes free zlib's state.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

} // namespace ostrevia::web::compression
