/*
 * Runs SQL written once with `?` on either SQLite or PostgreSQL, and wraps a piece of work in a
 * transaction. run_unit_of_work owns the connection for the length of the call: it applies the
 * lock mode, runs the work, then commits, or rolls back and rethrows. Each statement passes from a
 * cursor through adapt_query to the driver, and the cursor keeps the full result and hands out its
 * rows. A cursor only points to the connection's driver, so it must not run statements after the
 * connection is gone.
 */
#include "db/db_backend.hpp"

namespace ostrevia::db_backend {

const std::string &backend_tag(Backend backend) {
    static const std::string sqlite = "sqlite";
    static const std::string postgresql = "postgresql";
    return backend == Backend::postgresql ? postgresql : sqlite;
}

bool DbError::busy() const {
    // The low byte of an extended SQLite code is its primary code: 261 (busy during recovery) &
    // 0xFF gives 5. The default code 0 matches neither value.
    const int primary = sqlite_code_ & 0xFF;
    if (primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */)
        return true;
    return sqlstate_ == "55P03" || sqlstate_ == "40P01" || sqlstate_ == "40001";
}

void Driver::without_transaction() {
    // An open transaction is refused as well, since statements inside it could not commit one by
    // one.
    if (ran_ || in_tx_)
        throw std::logic_error("without_transaction después de la primera sentencia");
    autocommit_ = true;
}

CompatCursor &CompatCursor::execute(std::string_view query, const Params &params) {
    // The new result replaces the old one, so rows not yet fetched are lost.
    result_ = driver_->run(adapt_query(query, driver_->backend()), params);
    next_ = 0;
    return *this;
}

CompatCursor &CompatCursor::executemany(std::string_view query,
                                        const std::vector<Params> &params_seq) {
    const std::string sql = adapt_query(query, driver_->backend());
    long long total = 0;
    for (const auto &params : params_seq) {
        result_ = driver_->run(sql, params);
        // Negative counts mean unknown and are left out of the sum: 1, -1 and 2 give 3.
        if (result_.rowcount > 0)
            total += result_.rowcount;
    }
    result_.rowcount = params_seq.empty() ? -1 : total;
    // Placed past the last row, so nothing can be fetched afterwards, not even rows left from an
    // earlier execute when the list is empty.
    next_ = result_.rows.size();
    return *this;
}

std::optional<ResultRow> CompatCursor::fetchone() {
    if (next_ >= result_.rows.size())
        return std::nullopt;
    // The row is moved out, so each can be fetched once. fetchall shares next_ and returns only
    // the rows that remain.
    return ResultRow(result_.names, std::move(result_.rows[next_++]));
}

std::vector<ResultRow> CompatCursor::fetchall() {
    std::vector<ResultRow> out;
    out.reserve(result_.rows.size() - next_);
    while (next_ < result_.rows.size()) {
        out.emplace_back(result_.names, std::move(result_.rows[next_++]));
    }
    return out;
}

const std::vector<std::string> &CompatCursor::description() const {
    static const std::vector<std::string> none;
    return result_.names ? *result_.names : none;
}

CompatCursor CompatConnection::execute(std::string_view query, const Params &params) {
    CompatCursor c = cursor();
    c.execute(query, params);
    return c;
}

std::string adapt_query(std::string_view query, std::string_view current_backend) {
    return adapt_query(query,
                       current_backend == "postgresql" ? Backend::postgresql : Backend::sqlite);
}

// Turns "a = ? AND b = ?" into "a = $1 AND b = $2". The text is not parsed, so a `?` inside a
// literal or an operator would be numbered too: keep the character for placeholders.
std::string adapt_query(std::string_view query, Backend backend) {
    if (backend != Backend::postgresql)
        return std::string(query);
    std::string out;
    out.reserve(query.size() + 16);
    int n = 0;
    for (const char ch : query) {
        if (ch == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += ch;
        }
    }
    return out;
}

std::unique_ptr<Driver> open_driver(const std::optional<std::string> &sqlite_path,
                                    const std::optional<std::string> &dsn, Keep keep) {
    // PostgreSQL wins when both are given, and an empty string counts as not given.
    if (dsn && !dsn->empty())
        return open_postgres(*dsn);
    if (sqlite_path && !sqlite_path->empty())
        return open_sqlite(*sqlite_path, keep);
    throw DbError(
        "No se encontró un DSN de PostgreSQL (ni explícito, ni en sesión, ni POSTGRES_DSN).");
}

void run_unit_of_work(const std::optional<std::string> &sqlite_path,
                      const std::optional<std::string> &dsn,
                      const std::function<void(CompatConnection &)> &work, Lock lock, Keep keep) {
    run_unit_of_work(open_driver(sqlite_path, dsn, keep), work, lock);
}

void run_unit_of_work(std::unique_ptr<Driver> driver,
                      const std::function<void(CompatConnection &)> &work, Lock lock) {
    CompatConnection conn(std::move(driver));
    try {
        // The mode is set before the work because both calls throw once a statement has run; a
        // deferred lock needs neither.
        if (lock == Lock::immediate)
            conn.begin_immediate();
        if (lock == Lock::none)
            conn.without_transaction();
        work(conn);
        // Inside the try, so a failed commit is also rolled back and reported to the caller.
        conn.commit();
    } catch (...) {
        try {
            conn.rollback();
        } catch (...) {
            // the original error is the one the caller needs
        }
        // The inner handler has ended by now, so this rethrows the error of the work or the
        // commit, not one from the rollback.
        throw;
    }
}

std::set<std::string> get_existing_columns(CompatCursor &cursor, const std::string &table_name) {
    std::set<std::string> out;
    if (cursor.backend() == Backend::postgresql) {
        cursor.execute(
            "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
            {table_name});
        for (const auto &row : cursor.fetchall())
            out.insert(row[0].as_text());
        return out;
    }
    if (table_name.empty())
        throw std::invalid_argument("nombre de tabla vacío");
    for (const char ch : table_name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok)
            throw std::invalid_argument("nombre de tabla inválido: " + table_name);
    }
    // SQLite answers with no rows for a table that does not exist, which leaves the set empty.
    cursor.execute("PRAGMA table_info(\"" + table_name + "\")");
    for (const auto &row : cursor.fetchall())
        out.insert(row["name"].as_text());
    return out;
}

bool is_integrity_error(const std::exception &error) {
    return dynamic_cast<const IntegrityError *>(&error) != nullptr;
}

} // namespace ostrevia::db_backend
