#pragma once
// The open sign-ins of this installation, in their own small SQLite file under DATA_DIR (not the
// users database, whose connection may follow a session to a clinic's PostgreSQL server), so
// that they survive a restart of the program. Only a digest of each session id is stored.

#include <string>

#include "web/session_store.hpp"

namespace ostrevia {

class SqliteSessionStore final : public web::SessionStore {
  public:
    // `path`: the SQLite file, created with its table here. Throws db_backend::DbError when it
    // cannot be.
    explicit SqliteSessionStore(std::string path);

    void add(const std::string &id, long long signed_in) override;
    bool contains(const std::string &id) const override;
    void remove(const std::string &id) override;
    void purge(long long oldest) override;

    // The file of a data folder's session store.
    static std::string path_in(const std::string &data_dir);

  private:
    std::string path_;
};

} // namespace ostrevia
