#pragma once
// One connection, cursor and row interface over SQLite and PostgreSQL. Statements are written
// once with `?` placeholders; values always travel as bound parameters.
//
// A unit of work is one call of `with_connection`: it commits when the callback returns, rolls
// back and rethrows when it throws, and always closes its connection. A PostgreSQL connection
// that ends healthy and outside a transaction is kept idle for a later unit of work (on any
// thread, one unit at a time); a SQLite connection is closed, unless its opener asked to keep it
// (Keep::yes, for the hot reads of a poll). On PostgreSQL the unit's BEGIN
// (and its script, if any) travels with its first statement, in one round trip.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/result_row.hpp"
#include "db/value.hpp"

namespace ostrevia::db_backend {

using Params = std::vector<Value>;

// The two database engines. Each connection is of one, fixed when it is opened.
enum class Backend { sqlite, postgresql };
// "sqlite" or "postgresql".
const std::string &backend_tag(Backend backend);

// How a unit of work begins. `immediate` takes the write lock before the first statement
// (SQLite's BEGIN IMMEDIATE; on PostgreSQL a plain BEGIN, whose row and advisory locks do the
// same), so that a read-then-write step cannot be interleaved with another writer.
// `none` opens no transaction at all: each statement commits on its own, which spares
// PostgreSQL the BEGIN and COMMIT round trips of a unit that runs a single statement.
enum class Lock { deferred, immediate, none };

// Whether a SQLite connection stays open, idle, for the next unit of work on the same file that
// asks for it (PostgreSQL connections are always kept). Opening a file and reading its schema
// costs several times a small indexed read: a path polled many times a second keeps its
// connections. A kept connection is used again only while its path still names the file it
// opened, and it remembers the scripts it ran (see Driver::run_script) as PostgreSQL's do.
enum class Keep { no, yes };

// Any error reported by a driver, with the driver's own text and code: the SQLite result code
// (extended) or the PostgreSQL SQLSTATE. The text never holds a connection string.
class DbError : public std::runtime_error {
  public:
    explicit DbError(const std::string &message, int sqlite_code = 0, std::string sqlstate = {})
        : std::runtime_error(message), sqlite_code_(sqlite_code), sqlstate_(std::move(sqlstate)) {}
    int sqlite_code() const { return sqlite_code_; }
    const std::string &sqlstate() const { return sqlstate_; }
    // The database was held by another writer past the wait (SQLite busy or locked, PostgreSQL
    // lock not available, deadlock or serialisation failure): trying again later may succeed.
    bool busy() const;

  private:
    int sqlite_code_;
    std::string sqlstate_;
};

// Unique, not-null, foreign-key or check violation, from either driver.
class IntegrityError : public DbError {
  public:
    using DbError::DbError;
};

// The result of one statement, read in full.
struct ResultSet {
    ResultRow::Names names;
    std::vector<std::vector<Value>> rows;
    long long rowcount = -1;
    std::optional<long long> lastrowid;
};

// Driver interface, one implementation per backend (internal to this module and its tests).
class Driver {
  public:
    virtual ~Driver() = default;
    virtual ResultSet run(const std::string &adapted_sql, const Params &params) = 0;
    // Statements without parameters, run as a transaction of their own before the unit of work's
    // statements, which then start a fresh transaction. Only before the unit's first statement.
    // SQLite runs them at once; PostgreSQL sends them with the unit's first statement (or its
    // commit), in the same round trip. A failure among them reaches the caller of that
    // statement or commit, and the unit rolls back.
    virtual void run_script(const std::vector<std::string> &statements) = 0;
    // Starts the transaction with the write lock taken. Throws std::logic_error once a statement
    // has run: a lock taken after a read would not cover it.
    virtual void begin_immediate() = 0;
    // From now to the end of the unit, statements run outside any transaction, each committing
    // on its own (Lock::none). Throws std::logic_error once a statement has run.
    void without_transaction();
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual Backend backend() const = 0;

  protected:
    // Where the unit of work stands, the same on both backends.
    bool in_tx_ = false;
    bool ran_ = false;        // a statement has run since the last commit or rollback
    bool autocommit_ = false; // each statement on its own (Lock::none)
};

class CompatCursor {
  public:
    explicit CompatCursor(Driver &driver) : driver_(&driver) {}

    CompatCursor &execute(std::string_view query, const Params &params = {});
    CompatCursor &executemany(std::string_view query, const std::vector<Params> &params_seq);
    std::optional<ResultRow> fetchone();
    std::vector<ResultRow> fetchall();
    long long rowcount() const { return result_.rowcount; }
    std::optional<long long> lastrowid() const { return result_.lastrowid; }
    // Names of the last result's columns, in result order.
    const std::vector<std::string> &description() const;
    // The connection's tag, "sqlite" or "postgresql".
    const std::string &current_backend() const { return backend_tag(driver_->backend()); }
    Backend backend() const { return driver_->backend(); }

  private:
    Driver *driver_;
    ResultSet result_;
    std::size_t next_ = 0;
};

class CompatConnection {
  public:
    explicit CompatConnection(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

    CompatCursor cursor() { return CompatCursor(*driver_); }
    // Shortcut: a new cursor that has run the statement.
    CompatCursor execute(std::string_view query, const Params &params = {});
    // See Driver::run_script: fixed statements committed on their own before the unit's own.
    void execute_script(const std::vector<std::string> &statements) {
        driver_->run_script(statements);
    }
    // See Driver::begin_immediate: only before the first statement of the unit of work.
    void begin_immediate() { driver_->begin_immediate(); }
    // See Driver::without_transaction: only before the first statement of the unit of work.
    void without_transaction() { driver_->without_transaction(); }
    void commit() { driver_->commit(); }
    void rollback() { driver_->rollback(); }
    const std::string &current_backend() const { return backend_tag(driver_->backend()); }
    Backend backend() const { return driver_->backend(); }

  private:
    std::unique_ptr<Driver> driver_;
};

// For PostgreSQL every `?` becomes $1, $2, ... in order; otherwise the text is unchanged.
std::string adapt_query(std::string_view query, Backend backend);
// The same by tag ("postgresql" numbers the placeholders).
std::string adapt_query(std::string_view query, std::string_view current_backend);

// Opens the connection of one unit of work: PostgreSQL when a connection string is given, else
// the SQLite file at `sqlite_path`. The caller says which database: nothing here reads a
// configuration. Throws DbError with the driver's text when it cannot connect, and
// "No se encontró un DSN de PostgreSQL (ni explícito, ni en sesión, ni POSTGRES_DSN)." when it is
// given neither.
std::unique_ptr<Driver> open_driver(const std::optional<std::string> &sqlite_path,
                                    const std::optional<std::string> &dsn, Keep keep = Keep::no);
std::unique_ptr<Driver> open_sqlite(const std::string &path, Keep keep = Keep::no);
std::unique_ptr<Driver> open_postgres(const std::string &dsn);

void run_unit_of_work(const std::optional<std::string> &sqlite_path,
                      const std::optional<std::string> &dsn,
                      const std::function<void(CompatConnection &)> &work,
                      Lock lock = Lock::deferred, Keep keep = Keep::no);
// The same unit of work on a driver the caller opened itself (a store that is always one SQLite
// file).
void run_unit_of_work(std::unique_ptr<Driver> driver,
                      const std::function<void(CompatConnection &)> &work,
                      Lock lock = Lock::deferred);

template <typename F>
auto with_driver(std::unique_ptr<Driver> driver, F &&work, Lock lock = Lock::deferred)
    -> std::invoke_result_t<F, CompatConnection &> {
    using R = std::invoke_result_t<F, CompatConnection &>;
    if constexpr (std::is_void_v<R>) {
        run_unit_of_work(std::move(driver), std::forward<F>(work), lock);
    } else {
        std::optional<R> out;
        run_unit_of_work(
            std::move(driver), [&](CompatConnection &c) { out.emplace(work(c)); }, lock);
        return std::move(*out);
    }
}

template <typename F>
auto with_connection(const std::optional<std::string> &sqlite_path,
                     const std::optional<std::string> &dsn, F &&work, Lock lock = Lock::deferred)
    -> std::invoke_result_t<F, CompatConnection &> {
    return with_driver(open_driver(sqlite_path, dsn), std::forward<F>(work), lock);
}

// Column names of a table; empty when it does not exist. The dialect follows the cursor's tag.
// The SQLite form writes the name into the statement: it must be a plain identifier.
std::set<std::string> get_existing_columns(CompatCursor &cursor, const std::string &table_name);

bool is_integrity_error(const std::exception &error);

} // namespace ostrevia::db_backend
