#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "db/db_backend.hpp"

namespace ostrevia::db_backend {

namespace {

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

[[noreturn]] void raise(sqlite3 *db, int rc) {
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    if ((rc & 0xFF) == SQLITE_CONSTRAINT)
        throw IntegrityError(msg, code);
    throw DbError(msg, code);
}

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Memory statistics take one process-wide lock on every allocation.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
}

// Statements that SQLite refuses inside a transaction, or that manage it themselves.
bool runs_outside_transaction(const std::string &sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r'))
        ++i;
    auto starts = [&](const char *word) {
        for (std::size_t k = 0; word[k]; ++k) {
            if (i + k >= sql.size())
                return false;
            char c = sql[i + k];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k])
                return false;
        }
        return true;
    };
    return starts("PRAGMA") || starts("VACUUM") || starts("BEGIN") || starts("COMMIT") ||
           starts("ROLLBACK") || starts("END");
}

// The file a path names now (device and inode), or nothing when it names none.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};
std::optional<FileId> file_id(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Prepared statements by their text.
using Statements = std::map<std::string, StmtHandle, std::less<>>;

// An open connection between units of work (Keep::yes), with the scripts it has run and the
// statements it keeps prepared.
struct KeptConnection {
    std::string path;
    FileId file;
    DbHandle db;
    std::set<std::string> scripts_done;
    Statements statements; // destroyed before the connection
};

// Connections left idle by units of work that asked to keep them, newest last. Few paths are
// polled (a device's registry and its clinic's file), so a small bound suffices; the oldest
// idle connection is closed first.
class KeptConnections {
  public:
    // An idle connection on `path`, when one is still on the file that the path names now (a
    // restored or replaced file is a new file: its old connections are closed).
    std::optional<KeptConnection> take(const std::string &path) {
        const auto now = file_id(path);
        std::vector<KeptConnection> stale;
        std::optional<KeptConnection> out;
        {
            const std::lock_guard lock(mutex_);
            auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                   [&](const KeptConnection &k) { return k.path == path; });
            if (it == idle_.rend())
                return std::nullopt;
            if (now && *now == it->file) {
                out = std::move(*it);
                idle_.erase(std::next(it).base());
            } else {
                // Every idle connection of this path is on the old file.
                for (auto k = idle_.begin(); k != idle_.end();) {
                    if (k->path == path) {
                        stale.push_back(std::move(*k));
                        k = idle_.erase(k);
                    } else {
                        ++k;
                    }
                }
            }
        }
        return out; // `stale` closes its connections outside the lock
    }

    void give(KeptConnection kept) {
        std::optional<KeptConnection> oldest;
        const std::lock_guard lock(mutex_);
        idle_.push_back(std::move(kept));
        if (idle_.size() > kMaxIdle) {
            oldest = std::move(idle_.front());
            idle_.erase(idle_.begin());
        }
    }

  private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex mutex_;
    std::vector<KeptConnection> idle_;
};

KeptConnections &kept_connections() {
    // Never destroyed: request threads may still give connections back while the process ends.
    static auto *kept = new KeptConnections();
    return *kept;
}

std::string script_key(const std::vector<std::string> &statements) {
    std::string key;
    for (const auto &s : statements) {
        key += s;
        key.push_back('\0');
    }
    return key;
}

class SqliteDriver final : public Driver {
  public:
    SqliteDriver(const std::string &path, Keep keep) {
        if (keep == Keep::yes && !path.empty() && path != ":memory:") {
            keep_path_ = path;
            if (auto kept = kept_connections().take(path)) {
                file_ = kept->file;
                db_ = std::move(kept->db);
                scripts_done_ = std::move(kept->scripts_done);
                statements_ = std::move(kept->statements);
                return;
            }
        }
        open(path);
        if (keep_path_) {
            if (const auto id = file_id(path))
                file_ = *id;
            else
                keep_path_.reset();
        }
    }

    ~SqliteDriver() override {
        if (in_tx_)
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        // Only a connection with nothing open goes back: no transaction, no statement running.
        if (keep_path_ && db_ && sqlite3_get_autocommit(db_.get()) != 0 && !running()) {
            kept_connections().give(KeptConnection{*keep_path_, file_, std::move(db_),
                                                   std::move(scripts_done_),
                                                   std::move(statements_)});
        }
    }

  private:
    bool running() const {
        for (sqlite3_stmt *s = sqlite3_next_stmt(db_.get(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(db_.get(), s)) {
            if (sqlite3_stmt_busy(s))
                return true;
        }
        return false;
    }

    void open(const std::string &path) {
        initialise_library();
        sqlite3 *raw = nullptr;
        const int rc = sqlite3_open_v2(
            path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK)
            raise(raw, rc);
        sqlite3_busy_timeout(db_.get(), 5000);
        if (!path.empty() && path != ":memory:") {
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=FULL");
        }
    }

  public:
    ResultSet run(const std::string &sql, const Params &params) override {
        if (!in_tx_ && !autocommit_ && !runs_outside_transaction(sql))
            begin("BEGIN");
        if (in_tx_)
            ran_ = true;
        // A kept connection keeps its statements prepared for its next units of work (a poll
        // runs the same few); any other statement is finalised when it is done.
        StmtHandle own;
        sqlite3_stmt *stmt = nullptr;
        if (const auto cached = statements_.find(sql); cached != statements_.end()) {
            stmt = cached->second.get();
        } else {
            const bool keep = keep_path_ && statements_.size() < kKeptStatements;
            const int rc = sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(stmt);
                raise(db_.get(), rc);
            }
            if (keep && stmt)
                statements_.emplace(sql, StmtHandle(stmt));
            else
                own.reset(stmt);
        }
        ResultSet rs;
        if (!stmt)
            return rs; // blank statement
        // A kept statement is left reset and without values, whatever happens below.
        struct Reset {
            sqlite3_stmt *stmt;
            ~Reset() {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
        } const reset{stmt};
        bind(stmt, params);
        // The columns are read after the first step: a statement prepared before another
        // connection changed the schema is prepared again by that step, with the new columns.
        int rc = sqlite3_step(stmt);
        const int ncols = sqlite3_column_count(stmt);
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < ncols; ++i)
            names->emplace_back(sqlite3_column_name(stmt, i));
        rs.names = names;
        for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(ncols));
            for (int i = 0; i < ncols; ++i)
                row.push_back(column(stmt, i));
            rs.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            raise(db_.get(), rc);
        rs.rowcount = sqlite3_stmt_readonly(stmt) ? -1 : sqlite3_changes(db_.get());
        rs.lastrowid = sqlite3_last_insert_rowid(db_.get());
        return rs;
    }

    void run_script(const std::vector<std::string> &statements) override {
        if (ran_ || in_tx_)
            throw std::logic_error("run_script después de la primera sentencia");
        const std::string key = keep_path_ ? script_key(statements) : std::string();
        if (keep_path_ && scripts_done_.count(key) != 0)
            return;
        begin("BEGIN");
        for (const auto &statement : statements)
            exec(statement.c_str());
        exec("COMMIT");
        in_tx_ = false;
        if (keep_path_)
            scripts_done_.insert(key);
    }

    void begin_immediate() override {
        if (ran_)
            throw std::logic_error("begin_immediate después de la primera sentencia");
        if (!in_tx_)
            begin("BEGIN IMMEDIATE");
    }

    void commit() override {
        ran_ = false;
        if (!in_tx_)
            return;
        const int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            raise(db_.get(), rc);
        in_tx_ = false;
    }

    void rollback() override {
        ran_ = false;
        if (!in_tx_)
            return;
        in_tx_ = false;
        const int rc = sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            raise(db_.get(), rc);
    }

    Backend backend() const override { return Backend::sqlite; }

  private:
    void exec(const char *sql) {
        const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            raise(db_.get(), rc);
    }

    void begin(const char *sql) {
        exec(sql);
        in_tx_ = true;
    }

    void bind(sqlite3_stmt *stmt, const Params &params) {
        const int expected = sqlite3_bind_parameter_count(stmt);
        if (expected != static_cast<int>(params.size())) {
            throw DbError("Número incorrecto de parámetros: se esperaban " +
                          std::to_string(expected) + ", se recibieron " +
                          std::to_string(params.size()));
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int idx = static_cast<int>(i + 1);
            const auto &s = params[i].storage();
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::monostate>(s)) {
                rc = sqlite3_bind_null(stmt, idx);
            } else if (const auto *v = std::get_if<std::int64_t>(&s)) {
                rc = sqlite3_bind_int64(stmt, idx, *v);
            } else if (const auto *d = std::get_if<double>(&s)) {
                rc = sqlite3_bind_double(stmt, idx, *d);
            } else if (const auto *b = std::get_if<bool>(&s)) {
                rc = sqlite3_bind_int(stmt, idx, *b ? 1 : 0);
            } else if (const auto *t = std::get_if<std::string>(&s)) {
                rc = sqlite3_bind_text64(stmt, idx, t->data(), t->size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            } else if (const auto *bl = std::get_if<Blob>(&s)) {
                rc = sqlite3_bind_blob64(stmt, idx, bl->bytes.data(), bl->bytes.size(),
                                         SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK)
                raise(db_.get(), rc);
        }
    }

    static Value column(sqlite3_stmt *stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
        case SQLITE_BLOB: {
            const auto *p = static_cast<const char *>(sqlite3_column_blob(stmt, i));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return Value(Blob{p ? std::string(p, n) : std::string()});
        }
        default:
            return Value();
        }
    }

    static constexpr std::size_t kKeptStatements = 16;
    DbHandle db_;
    std::optional<std::string> keep_path_; // set when the connection goes back idle at the end
    FileId file_;
    std::set<std::string> scripts_done_;
    Statements statements_; // destroyed before the connection
};

} // namespace

std::unique_ptr<Driver> open_sqlite(const std::string &path, Keep keep) {
    return std::make_unique<SqliteDriver>(path, keep);
}

} // namespace ostrevia::db_backend
