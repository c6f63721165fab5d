#pragma once
// Compression of answers. Answers are compressed here with gzip rather than by the HTTP library,
// which would pick brotli at its slowest setting whenever a browser offers it (two seconds for
// the desk's list of 690 KB, a third of a second for the desk page).

#include <optional>
#include <string>
#include <string_view>

namespace ostrevia::web::compression {

// Answers shorter than this travel as they are: compressing them saves less than a packet.
inline constexpr std::size_t kMinimumSize = 1024;

// Whether an Accept-Encoding header admits gzip: the token `gzip` (or `*`) with a weight that is
// not zero. Names are compared without case.
bool accepts_gzip(std::string_view accept_encoding);

// Text answers (HTML, CSS, JavaScript, JSON, SVG and other text): the ones worth compressing.
bool compressible(std::string_view content_type);

// The bytes in gzip form; nothing when zlib fails.
std::optional<std::string> gzip(std::string_view bytes);

} // namespace ostrevia::web::compression
