#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db_backend.hpp"

namespace ostrevia::db_backend {

namespace {

struct ConnFinish {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultClear {
    void operator()(PGresult *r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnFinish>;
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

// Type OIDs of the server's built-in types.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700, kDate = 1082, kTime = 1083, kTimestamp = 1114,
              kTimestampTz = 1184, kTimeTz = 1266;

// "HH:MM:SS[.ffff][+hh[:mm]]" -> "HH:MM:SS"
std::string normalise_time(const std::string &t) {
    std::size_t end = 0;
    while (end < t.size() && ((t[end] >= '0' && t[end] <= '9') || t[end] == ':'))
        ++end;
    return t.substr(0, end);
}

// "YYYY-MM-DD HH:MM:SS[.ffff][+hh[:mm]]" -> "YYYY-MM-DD HH:MM:SS"; the offset is dropped
// without conversion.
std::string normalise_timestamp(const std::string &t) {
    const auto space = t.find(' ');
    if (space == std::string::npos)
        return t; // infinity and the like
    return t.substr(0, space) + " " + normalise_time(t.substr(space + 1));
}

Value convert(PGresult *res, int row, int col) {
    if (PQgetisnull(res, row, col))
        return Value();
    const std::string text(PQgetvalue(res, row, col),
                           static_cast<std::size_t>(PQgetlength(res, row, col)));
    switch (PQftype(res, col)) {
    case kBool:
        return Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
        std::int64_t v = 0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        return Value(v);
    }
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return Value(std::strtod(text.c_str(), nullptr));
    case kBytea: {
        std::size_t n = 0;
        unsigned char *raw =
            PQunescapeBytea(reinterpret_cast<const unsigned char *>(text.c_str()), &n);
        Blob b{raw ? std::string(reinterpret_cast<char *>(raw), n) : std::string()};
        PQfreemem(raw);
        return Value(std::move(b));
    }
    case kDate:
        return Value(text);
    case kTime:
    case kTimeTz:
        return Value(normalise_time(text));
    case kTimestamp:
    case kTimestampTz:
        return Value(normalise_timestamp(text));
    default:
        return Value(text);
    }
}

// One line: the server's primary message only. The full message adds DETAIL lines, which can
// quote the values of the row (a device token in a unique violation), and the statement with a
// caret; neither belongs in a printed line or in a message shown to the user.
std::string error_text(PGconn *conn, PGresult *res) {
    const char *msg = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!msg || !*msg)
        msg = res ? PQresultErrorMessage(res) : nullptr;
    if (!msg || !*msg)
        msg = PQerrorMessage(conn);
    std::string out;
    bool blank = false;
    for (const char *p = msg ? msg : "error de PostgreSQL"; *p; ++p) {
        const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
        if (space) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += *p;
    }
    return out;
}

// A connection to the server and the scripts (run_script) it has already run.
struct Session {
    ConnHandle conn;
    std::set<std::string> scripts;
};

// Connections left idle by finished units of work, kept for the next unit of work on the same
// connection string: opening one costs milliseconds (the password exchange above all), and every
// store operation is a unit of work of its own. A connection goes back only when it is healthy
// and outside any transaction, so no state of a unit of work reaches the next.
class IdleConnections {
  public:
    // Idle connections kept in all, the least recently used closed first: enough for the units of
    // work running at once, few enough to stay well below the server's connection limit.
    static constexpr std::size_t kMaxIdle = 64;

    std::optional<Session> take(const std::string &dsn) {
        for (;;) {
            Session s;
            {
                std::lock_guard lock(mutex_);
                auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                       [&](const auto &e) { return e.first == dsn; });
                if (it == idle_.rend())
                    return std::nullopt;
                s = std::move(it->second);
                idle_.erase(std::next(it).base());
            }
            // An idle session has nothing to say: anything waiting on its socket is the server
            // ending it (a message, then the end of the stream), and the connection is dropped.
            pollfd waiting{PQsocket(s.conn.get()), POLLIN, 0};
            if (PQstatus(s.conn.get()) == CONNECTION_OK &&
                PQtransactionStatus(s.conn.get()) == PQTRANS_IDLE && ::poll(&waiting, 1, 0) == 0) {
                return s;
            }
        }
    }

    void give(const std::string &dsn, Session s) {
        PGconn *c = s.conn.get();
        if (!c || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE ||
            PQpipelineStatus(c) != PQ_PIPELINE_OFF) {
            return;
        }
        Session oldest; // closed after the lock is released
        std::lock_guard lock(mutex_);
        idle_.emplace_back(dsn, std::move(s));
        if (idle_.size() > kMaxIdle) {
            oldest = std::move(idle_.front().second);
            idle_.erase(idle_.begin());
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Session>> idle_; // oldest first
};

IdleConnections &idle_connections() {
    static auto *idle =
        new IdleConnections; // kept to the end of the process, past static destructors
    return *idle;
}

class PostgresDriver final : public Driver {
  public:
    explicit PostgresDriver(const std::string &dsn) : dsn_(dsn) {
        if (auto kept = idle_connections().take(dsn)) {
            conn_ = std::move(kept->conn);
            scripts_done_ = std::move(kept->scripts);
            return;
        }
        // A string that is not a connection string would otherwise be taken as a database name.
        char *parse_error = nullptr;
        PQconninfoOption *parsed = PQconninfoParse(dsn.c_str(), &parse_error);
        if (!parsed) {
            // libpq's text can quote the whole string, password included: never pass it on.
            PQfreemem(parse_error);
            throw DbError("cadena de conexión inválida");
        }
        PQconninfoFree(parsed);
        // Defaults first; the connection string's own values win over them.
        const char *keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
        const char *vals[] = {"10", "UTF8", dsn.c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, vals, /*expand_dbname=*/1));
        if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
            throw DbError(conn_ ? error_text(conn_.get(), nullptr)
                                : std::string("sin memoria para la conexión"));
        }
        // Server notices (such as what a DROP ... CASCADE removed) are not errors.
        PQsetNoticeProcessor(
            conn_.get(), [](void *, const char *) {}, nullptr);
        exec_simple("SET DateStyle TO ISO");
    }

    ~PostgresDriver() override {
        if (!in_tx_)
            idle_connections().give(dsn_, Session{std::move(conn_), std::move(scripts_done_)});
    }

    ResultSet run(const std::string &sql, const Params &params) override {
        std::vector<std::string> texts(params.size());
        std::vector<const char *> values(params.size(), nullptr);
        std::vector<int> lengths(params.size(), 0);
        std::vector<int> formats(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto &s = params[i].storage();
            if (std::holds_alternative<std::monostate>(s))
                continue;
            if (const auto *b = std::get_if<Blob>(&s)) {
                texts[i] = b->bytes;
                formats[i] = 1;
            } else {
                texts[i] = params[i].as_text();
            }
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>(texts[i].size());
        }
        const Statement statement{sql.c_str(), static_cast<int>(params.size()), values.data(),
                                  lengths.data(), formats.data()};
        // The first statement travels with the transaction's BEGIN (and the script before it,
        // if any) in one round trip.
        std::vector<Statement> batch;
        if (!in_tx_) {
            batch = opening();
            if (autocommit_) {
                batch.pop_back();
            } else {
                in_tx_ = true;
            }
        }
        ResultHandle res;
        if (batch.empty()) {
            res.reset(PQexecParams(conn_.get(), statement.sql, statement.count, nullptr,
                                   statement.values, statement.lengths, statement.formats, 0));
            check(res.get());
        } else {
            batch.push_back(statement);
            res = pipeline(batch);
        }
        ran_ = true;
        ResultSet rs;
        const int ncols = PQnfields(res.get());
        auto names = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < ncols; ++c)
            names->emplace_back(PQfname(res.get(), c));
        rs.names = names;
        const int nrows = PQntuples(res.get());
        rs.rows.reserve(static_cast<std::size_t>(nrows));
        for (int r = 0; r < nrows; ++r) {
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c)
                row.push_back(convert(res.get(), r, c));
            rs.rows.push_back(std::move(row));
        }
        const char *affected = PQcmdTuples(res.get());
        rs.rowcount = (affected && *affected) ? std::atoll(affected) : -1;
        return rs;
    }

    // The script waits for the unit's first statement (or its end) and travels with it; a
    // connection that has run it once does not run it again.
    void run_script(const std::vector<std::string> &statements) override {
        if (ran_ || in_tx_ || !script_.empty()) {
            throw std::logic_error("run_script después de la primera sentencia");
        }
        if (!scripts_done_.count(script_key(statements)))
            script_ = statements;
    }

    void begin_immediate() override {
        if (ran_)
            throw std::logic_error("begin_immediate después de la primera sentencia");
        if (in_tx_)
            return;
        in_tx_ = true;
        pipeline(opening());
    }

    void commit() override {
        ran_ = false;
        if (!in_tx_) {
            // A unit that ran no statement of its own still runs its script.
            if (script_.empty())
                return;
            std::vector<Statement> batch = opening();
            batch.pop_back(); // no transaction of the unit's own to open
            script_.clear();
            pipeline(batch);
            return;
        }
        exec_simple("COMMIT");
        in_tx_ = false;
    }

    void rollback() override {
        ran_ = false;
        script_.clear();
        if (!in_tx_)
            return;
        in_tx_ = false;
        exec_simple("ROLLBACK");
    }

    Backend backend() const override { return Backend::postgresql; }

  private:
    void check(PGresult *res) {
        const auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return;
        const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const std::string msg = error_text(conn_.get(), res);
        const std::string sqlstate = state ? state : "";
        // A table gone since this connection ran its scripts (dropped by hand, or a restore that
        // failed half-way): the next unit on this connection runs them again.
        if (sqlstate == "42P01")
            scripts_done_.clear();
        if (sqlstate.size() == 5 && sqlstate.compare(0, 2, "23") == 0)
            throw IntegrityError(msg, 0, sqlstate);
        throw DbError(msg, 0, sqlstate);
    }

    void exec_simple(const char *sql) {
        ResultHandle res(PQexec(conn_.get(), sql));
        check(res.get());
    }

    struct Statement {
        const char *sql;
        int count = 0;
        const char *const *values = nullptr;
        const int *lengths = nullptr;
        const int *formats = nullptr;
    };

    // What opens the unit's transaction: the pending script in a transaction of its own, then
    // BEGIN. The script is taken; the texts stay alive in `sent_`.
    static std::string script_key(const std::vector<std::string> &statements) {
        std::string key;
        for (const auto &statement : statements)
            key.append(statement).append(1, '\0');
        return key;
    }

    std::vector<Statement> opening() {
        std::vector<Statement> batch;
        sent_ = std::move(script_);
        script_.clear();
        if (!sent_.empty()) {
            batch.push_back({"BEGIN"});
            for (const auto &statement : sent_)
                batch.push_back({statement.c_str()});
            batch.push_back({"COMMIT"});
        }
        batch.push_back({"BEGIN"});
        return batch;
    }

    // Sends the statements at once and reads their answers: one round trip. The server skips
    // everything after a failure up to the end of the batch; the first failure is thrown, and an
    // explicit transaction begun in the batch stays open and failed for the unit's rollback.
    // Gives the last statement's result.
    ResultHandle pipeline(const std::vector<Statement> &batch) {
        PGconn *c = conn_.get();
        if (PQenterPipelineMode(c) != 1)
            throw DbError(error_text(c, nullptr));
        bool sent = true;
        for (const auto &st : batch) {
            sent = sent && PQsendQueryParams(c, st.sql, st.count, nullptr, st.values, st.lengths,
                                             st.formats, 0) == 1;
        }
        sent = sent && PQpipelineSync(c) == 1;
        if (!sent) {
            const std::string message = error_text(c, nullptr);
            PQexitPipelineMode(
                c); // refused while answers are due: the connection is then not reused
            throw DbError(message);
        }
        ResultHandle last;
        std::exception_ptr failure;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ResultHandle res(PQgetResult(c));
            // Each statement's answer is followed by a null result that ends it.
            while (PGresult *extra = PQgetResult(c))
                PQclear(extra);
            if (!failure) {
                try {
                    if (!res || PQresultStatus(res.get()) != PGRES_PIPELINE_ABORTED)
                        check(res.get());
                } catch (const DbError &) {
                    failure = std::current_exception();
                }
            }
            last = std::move(res);
        }
        ResultHandle sync(PQgetResult(c));
        const bool synced = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
        if (synced)
            PQexitPipelineMode(c);
        if (failure)
            std::rethrow_exception(failure);
        if (!synced)
            throw DbError(error_text(c, sync.get()));
        if (!sent_.empty())
            scripts_done_.insert(script_key(sent_));
        sent_.clear();
        return last;
    }

    std::string dsn_;
    ConnHandle conn_;
    std::vector<std::string> script_;    // waiting for the unit's first statement
    std::vector<std::string> sent_;      // the script being sent, kept alive for the batch
    std::set<std::string> scripts_done_; // scripts this connection has run and committed
};

} // namespace

std::unique_ptr<Driver> open_postgres(const std::string &dsn) {
    return std::make_unique<PostgresDriver>(dsn);
}

} // namespace ostrevia::db_backend
