#pragma once
// A request's body read as it arrives, bounded by a limit counted over the bytes as they come
// (multipart framing and part headers included), so that nothing larger is ever held. Text
// fields and urlencoded forms are kept in memory; each file part of a multipart form is written
// to a temporary file while it arrives, removed when the last copy of its record goes.

#include <cstddef>
#include <functional>
#include <string>

#include "web/http.hpp"

namespace ostrevia::web {

// The most parts a multipart form may have.
constexpr std::size_t kMaxParts = 1000;

enum class BodyStatus { read, too_large, malformed, unstored };

// Takes the next piece of the body; false to stop reading.
using BodyReceiver = std::function<bool(const char *data, std::size_t length)>;
// Hands the body's pieces to `receive` as they arrive, until the body ends or `receive` returns
// false; returns false when the body could not be read whole.
using BodySource = std::function<bool(const BodyReceiver &receive)>;

// Whether a Content-Type names a multipart form.
bool multipart_form(const std::string &content_type);

// Reads the body of `content_type` from `source` into `req` (body, form_params, files): at most
// `limit` bytes and kMaxParts parts (too_large beyond), a multipart body that is not whole or has
// no boundary is malformed, and a file part that cannot be written is unstored. File parts go to
// `upload_folder` (the system's temporary folder when empty).
BodyStatus read_body(const std::string &content_type, const BodySource &source, long long limit,
                     const std::string &upload_folder, Request &req);

} // namespace ostrevia::web
