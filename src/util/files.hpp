#pragma once
// Small file helpers. None of them throws.

#include <string>

namespace ostrevia::util {

// Writes all of `content` to an open descriptor, again after interruptions; false on a failure,
// with errno telling which.
bool write_all(int fd, const std::string &content);
// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::string &path, std::string &out);
// Writes `content` to `path` and sets its mode to 0600; false on any failure.
bool write_private_file(const std::string &path, const std::string &content);
// Replaces `path` in one step: writes a temporary file beside it, flushes it and renames it over
// the old one. Returns an empty string on success, else the reason.
std::string replace_file_atomically(const std::string &path, const std::string &content);

} // namespace ostrevia::util
