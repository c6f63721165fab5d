#pragma once
// The shared service instances of the running program, each created once, on first use, from
// the installed configuration (`current_config()`). Creation is thread-safe.

namespace ostrevia {

class Database;

// The clinical records store; touches no database when created. Made again (the old one kept
// valid) when a configuration with another data directory is installed.
Database& db();

}  // namespace ostrevia
