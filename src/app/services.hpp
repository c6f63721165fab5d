#pragma once
// The shared service instances of the running program, each created once, on first use, from
// the installed configuration (current_config()). Creation is thread-safe; when it throws, the
// next call tries again.

namespace ostrevia {

class AuthService;
class Database;

// The clinical records store; touches no database when created. Made again (the old one kept
// valid) when a configuration with another data directory is installed.
Database& db();

// The account store. Its first call creates and migrates the users database, and throws
// db_backend::DbError when that fails.
AuthService& auth_service();

}  // namespace ostrevia
