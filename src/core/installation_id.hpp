#pragma once
// The random id of this installation, kept in `.installation_id` of the data folder: made at
// first need (readable by the owner only), read afterwards. It tells the central server this
// desktop apart from the other desktops of the same clinic, each with its own upload token.

#include <string>

namespace ostrevia::installation {

// The id: 32 lower-case hexadecimal digits (16 random bytes). A missing or damaged file gets a
// new id; two threads or processes that make it at once both get the one that was stored.
// Throws std::runtime_error with a Spanish message when the file can be neither read nor made.
std::string installation_id(const std::string &data_dir);

} // namespace ostrevia::installation
