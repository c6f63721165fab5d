#pragma once
// The seal of the PostgreSQL dumps this installation writes. A dump is a script that psql runs
// whole (statements and psql's own commands, which can start programs), so a restore runs only a
// dump that this installation wrote and nobody changed since: its last line is
// "-- sello de Ostrevia: <64 hex>", this installation's seal (crypto_utils::sello_instalacion) of
// the SHA-256 of everything before that line. psql reads the line as a comment.

#include <string>

namespace ostrevia::backups {

// Appends the seal of the file's present content. Throws std::runtime_error.
void sellar_volcado(const std::string &path);

// Whether the file ends with this installation's seal of what precedes it. Never throws.
bool volcado_sellado(const std::string &path);

} // namespace ostrevia::backups
