#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "db/db_backend.hpp"
#include "db/dialect.hpp"
#include "support/test_env.hpp"

namespace ostrevia::db_backend {
namespace {

using testing::PgSchema;
using testing::TempDir;

// The same store-level cases on a SQLite file and on the PostgreSQL test server (directly and
// through PgBouncer).
class BackendTest : public ::testing::TestWithParam<testing::Backend> {
  protected:
    void SetUp() override {
        if (postgres()) {
            OSTREVIA_REQUIRE_POSTGRES();
            schema_ = std::make_unique<PgSchema>();
            dsn_ = schema_->dsn();
        }
        testing::install_test_config(dir_.path(), {{"SECRET_KEY", "k"}});
        path_ = dir_.file("test.db");
    }

    bool postgres() const { return GetParam() != testing::Backend::sqlite; }

    template <typename F> auto unit(F &&work) {
        return with_connection(path_, dsn_, std::forward<F>(work));
    }

    long long count(const std::string &table) {
        return unit([&](CompatConnection &c) {
            return c.execute("SELECT COUNT(*) FROM " + table).fetchone().value()[0].as_int();
        });
    }

    void make_people_table() {
        unit([](CompatConnection &c) {
            c.execute("CREATE TABLE personas (id INTEGER PRIMARY KEY, nombre TEXT UNIQUE NOT NULL, "
                      "edad INTEGER, nota TEXT)");
        });
    }

    TempDir dir_;
    std::string path_;
    std::optional<std::string> dsn_;
    std::unique_ptr<PgSchema> schema_;
};

TEST_P(BackendTest, PlaceholdersBindInOrderAndValuesStayValues) {
    make_people_table();
    const std::string hostile = "x'); DROP TABLE personas; -- ?";
    unit([&](CompatConnection &c) {
        auto cur = c.cursor();
        cur.execute("INSERT INTO personas (id, nombre, edad) VALUES (?, ?, ?)", {1, hostile, 40});
        EXPECT_EQ(cur.rowcount(), 1);
        cur.executemany("INSERT INTO personas (id, nombre, edad) VALUES (?, ?, ?)",
                        {{2, "Ana", 30}, {3, "Luis", nullptr}});
        EXPECT_EQ(cur.rowcount(), 2);
    });
    unit([&](CompatConnection &c) {
        auto cur = c.execute(
            "SELECT id, nombre, edad FROM personas WHERE nombre = ? OR edad = ? ORDER BY id",
            {hostile, 30});
        EXPECT_EQ(cur.description(), (std::vector<std::string>{"id", "nombre", "edad"}));
        const auto rows = cur.fetchall();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["nombre"].as_text(), hostile);
        EXPECT_EQ(rows[0][2].as_int(), 40);
        EXPECT_EQ(rows[1]["id"].as_int(), 2);
        EXPECT_EQ(rows[1].to_json().dump(), R"({"id":2,"nombre":"Ana","edad":30})");
        EXPECT_FALSE(cur.fetchone().has_value());
        const auto luis = c.execute("SELECT edad FROM personas WHERE id = ?", {3}).fetchone();
        EXPECT_TRUE(luis.value()["edad"].is_null());
        const auto none = c.execute("SELECT * FROM personas WHERE id = ?", {99}).fetchall();
        EXPECT_TRUE(none.empty());
    });
    EXPECT_EQ(count("personas"), 3);
}

TEST_P(BackendTest, ErrorInsideAUnitLeavesNothingAndReachesTheCaller) {
    make_people_table();
    struct Boom : std::runtime_error {
        Boom() : std::runtime_error("boom") {}
    };
    EXPECT_THROW(unit([](CompatConnection &c) {
                     c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {1, "Ana"});
                     c.execute("UPDATE personas SET edad = ? WHERE id = ?", {5, 1});
                     throw Boom();
                 }),
                 Boom);
    EXPECT_EQ(count("personas"), 0);

    // A failing statement after a successful one: the whole unit is undone.
    EXPECT_THROW(unit([](CompatConnection &c) {
                     c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {1, "Ana"});
                     c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {2, "Ana"});
                 }),
                 IntegrityError);
    EXPECT_EQ(count("personas"), 0);
}

TEST_P(BackendTest, IntegrityErrorsAreRecognisedAndOthersAreNot) {
    make_people_table();
    unit([](CompatConnection &c) {
        c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {1, "Ana"});
    });
    const std::vector<std::pair<std::string, Params>> violations = {
        {"INSERT INTO personas (id, nombre) VALUES (?, ?)", {2, "Ana"}},   // unique
        {"INSERT INTO personas (id, nombre) VALUES (?, ?)", {1, "Otra"}},  // primary key
        {"INSERT INTO personas (id, nombre) VALUES (?, ?)", {3, nullptr}}, // not null
    };
    for (const auto &[sql, params] : violations) {
        try {
            unit([&](CompatConnection &c) { c.execute(sql, params); });
            ADD_FAILURE() << "sin error: " << sql;
        } catch (const DbError &e) {
            EXPECT_TRUE(is_integrity_error(e)) << e.what();
        }
    }
    try {
        unit([](CompatConnection &c) { c.execute("SELEC nombre FROM personas"); });
        ADD_FAILURE() << "sin error de sintaxis";
    } catch (const DbError &e) {
        EXPECT_FALSE(is_integrity_error(e));
        EXPECT_NE(std::string(e.what()).find("syntax"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(is_integrity_error(std::runtime_error("x")));
}

TEST_P(BackendTest, CountByPositionAndRowcount) {
    make_people_table();
    unit([](CompatConnection &c) {
        c.cursor().executemany("INSERT INTO personas (id, nombre, edad) VALUES (?, ?, ?)",
                               {{1, "A", 1}, {2, "B", 2}, {3, "C", 3}});
        auto cur = c.execute("UPDATE personas SET edad = edad + 1 WHERE edad >= ?", {2});
        EXPECT_EQ(cur.rowcount(), 2);
        const auto row = c.execute("SELECT COUNT(*) FROM personas").fetchone();
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)[0].as_int(), 3);
        EXPECT_TRUE((*row)[0].is_int());
    });
}

TEST_P(BackendTest, ExistingColumnsInBothDialects) {
    make_people_table();
    unit([](CompatConnection &c) {
        auto cur = c.cursor();
        EXPECT_EQ(get_existing_columns(cur, "personas"),
                  (std::set<std::string>{"id", "nombre", "edad", "nota"}));
        EXPECT_TRUE(get_existing_columns(cur, "no_existe").empty());
    });
}

TEST_P(BackendTest, TimesWrittenAsHoursAndMinutes) {
    unit([](CompatConnection &c) {
        c.execute("CREATE TABLE turnos (id INTEGER PRIMARY KEY, fecha DATE, hora TIME)");
        c.execute("INSERT INTO turnos (id, fecha, hora) VALUES (?, ?, ?)",
                  {1, "2026-12-14", "09:30"});
    });
    const auto row = unit([](CompatConnection &c) {
        return c.execute("SELECT fecha, hora FROM turnos").fetchone().value();
    });
    EXPECT_EQ(row["fecha"].as_text(), "2026-12-14");
    EXPECT_EQ(row["hora"].as_text(), postgres() ? "09:30:00" : "09:30");
}

TEST_P(BackendTest, TheLockModeIsChosenBeforeTheFirstStatement) {
    make_people_table();
    unit([](CompatConnection &c) {
        c.begin_immediate();
        const auto n = c.execute("SELECT COUNT(*) FROM personas").fetchone().value()[0].as_int();
        c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {n + 1, "N"});
    });
    with_connection(
        path_, dsn_,
        [](CompatConnection &c) {
            const auto n =
                c.execute("SELECT COUNT(*) FROM personas").fetchone().value()[0].as_int();
            c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {n + 1, "M"});
        },
        Lock::immediate);
    EXPECT_EQ(count("personas"), 2);
    // A lock asked for after a read would not cover it: an error, and the unit rolls back.
    EXPECT_THROW(unit([](CompatConnection &c) {
                     c.execute("INSERT INTO personas (id, nombre) VALUES (?, ?)", {9, "Tarde"});
                     c.begin_immediate();
                 }),
                 std::logic_error);
    EXPECT_EQ(count("personas"), 2);
}

TEST_P(BackendTest, DriverErrorsKeepTheirCode) {
    make_people_table();
    unit([](CompatConnection &c) {
        c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'Ana')");
    });
    try {
        unit([](CompatConnection &c) { c.execute("SELEC mal escrito"); });
        FAIL() << "la sentencia inválida no falló";
    } catch (const DbError &e) {
        EXPECT_FALSE(e.busy());
        if (postgres()) {
            EXPECT_EQ(e.sqlstate(), "42601");
        } else {
            EXPECT_EQ(e.sqlite_code(), 1); // SQLITE_ERROR
        }
    }
    try {
        unit([](CompatConnection &c) {
            c.execute("INSERT INTO personas (id, nombre) VALUES (2, 'Ana')");
        });
        FAIL() << "el duplicado no falló";
    } catch (const IntegrityError &e) {
        if (postgres()) {
            EXPECT_EQ(e.sqlstate(), "23505");
        } else {
            EXPECT_EQ(e.sqlite_code(), 2067); // SQLITE_CONSTRAINT_UNIQUE
        }
    }
}

TEST_P(BackendTest, DialectIdsReturningAndAddedColumns) {
    const Backend b = postgres() ? Backend::postgresql : Backend::sqlite;
    unit([&](CompatConnection &c) {
        auto cur = c.cursor();
        cur.execute("CREATE TABLE a (" + dialect::id_column(b) + ", nombre TEXT)");
        cur.execute("CREATE TABLE big (" + dialect::id_column(b, dialect::IdType::bigint) +
                    ", x TEXT)");
        EXPECT_EQ(c.backend(), b);
        EXPECT_EQ(dialect::insert_returning_id(cur, "INSERT INTO a (nombre) VALUES (?)", {"uno"}),
                  1);
        EXPECT_EQ(dialect::insert_returning_id(cur, "INSERT INTO a (nombre) VALUES (?)", {"dos"}),
                  2);
        EXPECT_EQ(dialect::insert_returning_id(cur, "INSERT INTO big (x) VALUES (?)", {"z"}), 1);
        dialect::add_missing_columns(cur, "a",
                                     {{"nombre", "TEXT"}, {"nota", "TEXT"}, {"edad", "INTEGER"}});
        dialect::add_missing_columns(cur, "a", {{"nota", "TEXT"}}); // twice: nothing more
        EXPECT_EQ(get_existing_columns(cur, "a"),
                  (std::set<std::string>{"id", "nombre", "nota", "edad"}));
        // A backslash is an ordinary character of a pattern on both engines.
        cur.execute("INSERT INTO a (nombre) VALUES (?)", {"c:\\datos"});
        const auto found = cur.execute(std::string("SELECT nombre FROM a WHERE nombre LIKE ?") +
                                           dialect::like_suffix(b),
                                       {"%\\%"})
                               .fetchall();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0][0].as_text(), "c:\\datos");
    });
}

// A script (fixed statements that ready the connection, such as create-if-absent) commits on its
// own before the unit's statements: a unit that fails afterwards keeps it, a script that fails
// leaves nothing of itself, and either way the unit's own statements are rolled back.
TEST_P(BackendTest, ScriptsCommitOnTheirOwnBeforeTheUnitsStatements) {
    make_people_table();
    struct Case {
        const char *name;
        std::function<void(CompatConnection &)> work;
        bool throws;
    };
    const std::vector<Case> cases = {
        {"sin sentencias propias", [](CompatConnection &) {}, false},
        {"falla la primera sentencia",
         [](CompatConnection &c) {
             c.execute("INSERT INTO personas (id, nombre) VALUES (1, NULL)");
         },
         true},
        {"falla la segunda sentencia",
         [](CompatConnection &c) {
             c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'A')");
             c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'B')");
         },
         true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A table of its own for each case (a kept connection runs a given script only once).
        const std::string marcas = "marcas_" + std::to_string(&k - cases.data());
        const std::vector<std::string> script = {"CREATE TABLE IF NOT EXISTS " + marcas +
                                                     " (n INTEGER)",
                                                 "INSERT INTO " + marcas + " (n) VALUES (1)"};
        auto run = [&] {
            unit([&](CompatConnection &c) {
                c.execute_script(script);
                k.work(c);
            });
        };
        if (k.throws) {
            EXPECT_THROW(run(), IntegrityError);
        } else {
            EXPECT_NO_THROW(run());
        }
        EXPECT_EQ(count(marcas), 1);
        EXPECT_EQ(count("personas"), 0);
    }

    // A failing script: none of it stays, the unit's statement does not run, the error reaches
    // the caller, and the next unit works.
    EXPECT_THROW(unit([](CompatConnection &c) {
                     c.execute_script(
                         {"CREATE TABLE marcas (n INTEGER)", "INSERT INTO no_existe VALUES (1)"});
                     c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'A')");
                 }),
                 DbError);
    EXPECT_EQ(count("personas"), 0);
    EXPECT_THROW(count("marcas"), DbError);
    // Only before the unit's first statement.
    EXPECT_THROW(unit([&](CompatConnection &c) {
                     c.execute("SELECT 1");
                     c.execute_script({"SELECT 2"});
                 }),
                 std::logic_error);
}

// Lock::none: no transaction, each statement commits on its own.
TEST_P(BackendTest, WithoutTransactionEachStatementStandsAlone) {
    make_people_table();
    EXPECT_THROW(with_connection(
                     path_, dsn_,
                     [](CompatConnection &c) {
                         c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'A')");
                         c.execute("INSERT INTO personas (id, nombre) VALUES (1, 'B')");
                     },
                     Lock::none),
                 IntegrityError);
    EXPECT_EQ(count("personas"), 1);
    // With a script before it, the statement still stands alone, after the script's commit.
    with_connection(
        path_, dsn_,
        [](CompatConnection &c) {
            c.execute_script({"CREATE TABLE IF NOT EXISTS marcas (n INTEGER)"});
            c.execute("INSERT INTO personas (id, nombre) VALUES (2, 'B')");
        },
        Lock::none);
    EXPECT_EQ(count("personas"), 2);
    EXPECT_EQ(count("marcas"), 0);
    EXPECT_THROW(unit([](CompatConnection &c) {
                     c.execute("SELECT 1");
                     c.without_transaction();
                 }),
                 std::logic_error);
}

// A kept PostgreSQL connection runs a script once; when a statement finds a table missing (gone
// since), the connection runs its scripts again on the next unit.
POSTGRES_TEST(PostgresConnections, AKeptConnectionRunsEachScriptOnce) {
    OSTREVIA_REQUIRE_POSTGRES();
    PgSchema schema;
    TempDir dir;
    const std::string path = dir.file("x.db");
    const std::vector<std::string> script = {"CREATE TABLE IF NOT EXISTS marcas (n INTEGER)",
                                             "INSERT INTO marcas (n) VALUES (1)"};
    auto marcas = [&] {
        return with_connection(path, schema.dsn(), [&](CompatConnection &c) {
            c.execute_script(script);
            const auto row =
                c.execute("SELECT COUNT(*), pg_backend_pid() FROM marcas").fetchone().value();
            return std::pair(row[0].as_int(), row[1].as_int());
        });
    };
    const auto first = marcas();
    EXPECT_EQ(first.first, 1);
    const auto second = marcas();
    ASSERT_EQ(second.second, first.second); // the same kept connection
    EXPECT_EQ(second.first, 1);             // which did not run the script again

    with_connection(path, schema.dsn(),
                    [](CompatConnection &c) { c.execute("DROP TABLE marcas"); });
    EXPECT_THROW(marcas(), DbError); // the table is gone: the connection forgets its scripts
    const auto again = marcas();
    EXPECT_EQ(again.second, first.second);
    EXPECT_EQ(again.first, 1); // the script ran again and made the table anew
}

// Units of work on PostgreSQL reuse idle connections: the next unit gets the same server session,
// unless the server ended it meanwhile or a unit left it unusable.
POSTGRES_TEST(PostgresConnections, IdleConnectionsAreReusedOnlyWhileHealthy) {
    OSTREVIA_REQUIRE_POSTGRES();
    PgSchema schema;
    TempDir dir;
    const std::string path = dir.file("x.db");
    auto backend_pid = [&] {
        return with_connection(path, schema.dsn(), [](CompatConnection &c) {
            return c.execute("SELECT pg_backend_pid()").fetchone().value()[0].as_int();
        });
    };
    const long long first = backend_pid();
    EXPECT_EQ(backend_pid(), first); // the idle connection served the next unit

    // A unit that failed mid-transaction hands back a connection that works.
    EXPECT_THROW(
        with_connection(path, schema.dsn(), [](CompatConnection &c) { c.execute("SELECT 1/0"); }),
        DbError);
    EXPECT_EQ(with_connection(path, schema.dsn(),
                              [](CompatConnection &c) {
                                  return c.execute("SELECT 2").fetchone().value()[0].as_int();
                              }),
              2);

    // The server ends the idle session: the next unit opens a new one instead of failing.
    long long idle = 0;
    with_connection(path, schema.dsn(), [&](CompatConnection &c) {
        // While this unit holds one connection, another unit opens a second one, which then
        // waits in the idle list until this unit ends it from the server side.
        idle = backend_pid();
        c.execute("SELECT pg_terminate_backend(?)", {idle});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Two units at once take both idle connections: the ended one is replaced, not handed out.
    long long outer = 0, inner = 0;
    EXPECT_NO_THROW(with_connection(path, schema.dsn(), [&](CompatConnection &c) {
        outer = c.execute("SELECT pg_backend_pid()").fetchone().value()[0].as_int();
        inner = backend_pid();
    }));
    EXPECT_NE(outer, idle);
    EXPECT_NE(inner, idle);
    EXPECT_NE(inner, 0);
}

TEST(DbError, BusyIsToldFromOtherFailures) {
    const std::vector<std::tuple<int, std::string, bool>> cases = {
        {5, "", true},       // SQLITE_BUSY
        {517, "", true},     // SQLITE_BUSY_SNAPSHOT
        {6, "", true},       // SQLITE_LOCKED
        {1, "", false},      // SQLITE_ERROR
        {0, "55P03", true},  // lock_not_available
        {0, "40P01", true},  // deadlock_detected
        {0, "40001", true},  // serialization_failure
        {0, "42601", false}, // syntax_error
        {0, "", false},
    };
    for (const auto &[code, state, busy] : cases) {
        EXPECT_EQ(DbError("x", code, state).busy(), busy) << code << " " << state;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         ::testing::Values(testing::Backend::sqlite, testing::Backend::postgres,
                                           testing::Backend::pgbouncer),
                         testing::backend_name);

TEST(AdaptQuery, NumbersPlaceholdersOnlyInTheServerDialect) {
    EXPECT_EQ(adapt_query("SELECT ? , ?,?", "postgresql"), "SELECT $1 , $2,$3");
    EXPECT_EQ(adapt_query("SELECT ? , ?,?", "sqlite"), "SELECT ? , ?,?");
    EXPECT_EQ(adapt_query("SELECT 1", "postgresql"), "SELECT 1");
}

TEST(SqliteFile, OpensInWalModeWithFullSync) {
    TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    with_connection(dir.file("w.db"), std::nullopt, [](CompatConnection &c) {
        EXPECT_EQ(c.current_backend(), "sqlite");
        EXPECT_EQ(c.execute("PRAGMA journal_mode").fetchone().value()[0].as_text(), "wal");
        EXPECT_EQ(c.execute("PRAGMA synchronous").fetchone().value()[0].as_int(), 2);
        EXPECT_EQ(c.execute("PRAGMA busy_timeout").fetchone().value()[0].as_int(), 5000);
        c.execute("CREATE TABLE t (x INTEGER PRIMARY KEY AUTOINCREMENT, y TEXT)");
        auto cur = c.execute("INSERT INTO t (y) VALUES (?)", {"a"});
        EXPECT_EQ(cur.lastrowid(), 1);
    });
    with_connection(":memory:", std::nullopt, [](CompatConnection &c) {
        EXPECT_EQ(c.execute("PRAGMA journal_mode").fetchone().value()[0].as_text(), "memory");
    });
}

// Keep::yes: the connection goes back idle and serves the next unit of work on the same path that
// asks for it (its own TEMP table shows it is the same connection); a unit that does not ask
// always opens its own; a kept connection runs a script once, leaves a failed unit's work rolled
// back, and is not used again once its path names another file.
TEST(SqliteFile, KeptConnectionsServeOnlyTheFileTheyOpened) {
    TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    const std::string path = dir.file("kept.db");
    auto unit = [&](Keep keep, auto &&work) {
        return with_driver(open_sqlite(path, keep), std::forward<decltype(work)>(work));
    };
    auto own_table = [&](Keep keep) {
        return unit(keep, [](CompatConnection &c) {
            return c.execute("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'propia'")
                .fetchone()
                .value()[0]
                .as_int();
        });
    };
    auto rows = [&](const std::string &where) {
        return unit(Keep::no, [&](CompatConnection &c) {
            return c.execute("SELECT COUNT(*) FROM t WHERE " + where)
                .fetchone()
                .value()[0]
                .as_int();
        });
    };
    unit(Keep::yes, [](CompatConnection &c) {
        c.execute("CREATE TABLE t (x INTEGER)");
        c.execute("CREATE TEMP TABLE propia (x INTEGER)");
    });
    EXPECT_EQ(own_table(Keep::no), 0);
    EXPECT_EQ(own_table(Keep::yes), 1);
    EXPECT_EQ(own_table(Keep::yes), 1);

    for (const Keep keep : {Keep::yes, Keep::yes, Keep::no, Keep::no}) {
        unit(keep, [](CompatConnection &c) {
            c.execute_script({"INSERT INTO t (x) VALUES (1)"});
            c.execute("INSERT INTO t (x) VALUES (2)");
        });
    }
    EXPECT_EQ(rows("x = 1"), 3); // once on the kept connection, and by each of the other two
    EXPECT_EQ(rows("x = 2"), 4);

    EXPECT_THROW(unit(Keep::yes,
                      [](CompatConnection &c) {
                          c.execute("INSERT INTO t (x) VALUES (3)");
                          throw std::runtime_error("falla");
                      }),
                 std::runtime_error);
    EXPECT_EQ(rows("x = 3"), 0);
    EXPECT_EQ(own_table(Keep::yes), 1); // still kept, and able to begin again
    unit(Keep::yes, [](CompatConnection &c) { c.execute("INSERT INTO t (x) VALUES (4)"); });
    EXPECT_EQ(rows("x = 4"), 1);

    // Its statements stay prepared: one that failed runs again, and one read before another
    // connection changed its table reads the table as it is now.
    const std::string insert = "INSERT INTO u (x) VALUES (?)";
    const std::string select = "SELECT * FROM u ORDER BY x";
    auto select_all = [&] {
        return unit(Keep::yes, [&](CompatConnection &c) { return c.execute(select).fetchall(); });
    };
    unit(Keep::yes, [&](CompatConnection &c) {
        c.execute("CREATE TABLE u (x INTEGER UNIQUE)");
        c.execute(insert, {1});
    });
    EXPECT_THROW(unit(Keep::yes, [&](CompatConnection &c) { c.execute(insert, {1}); }),
                 IntegrityError);
    unit(Keep::yes, [&](CompatConnection &c) { c.execute(insert, {2}); });
    EXPECT_EQ(select_all().size(), 2u);
    unit(Keep::no,
         [](CompatConnection &c) { c.execute("ALTER TABLE u ADD COLUMN y TEXT DEFAULT 'nueva'"); });
    const auto altered = select_all();
    ASSERT_EQ(altered.size(), 2u);
    EXPECT_EQ(altered[1]["x"].as_int(), 2);
    EXPECT_EQ(altered[1]["y"].as_text(), "nueva");
    EXPECT_EQ(own_table(Keep::yes), 1); // all on the one kept connection

    // The file removed and another one put in its place: the kept connection is on the old file.
    const std::string other = dir.file("otro.db");
    with_connection(other, std::nullopt, [](CompatConnection &c) {
        c.execute("CREATE TABLE t (x INTEGER)");
        c.execute("INSERT INTO t (x) VALUES (42)");
    });
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
    std::filesystem::rename(other, path);
    EXPECT_EQ(own_table(Keep::yes), 0);
    EXPECT_EQ(unit(Keep::yes,
                   [](CompatConnection &c) {
                       return c.execute("SELECT x FROM t").fetchone().value()[0].as_int();
                   }),
              42);
}

TEST(Connections, SelectionFollowsTheGivenConnectionStringAndNothingElse) {
    TempDir dir;
    // PostgreSQL configured: this layer reads no configuration, the caller says which database.
    testing::install_test_config(
        dir.path(),
        {{"SECRET_KEY", "k"}, {"DATABASE_BACKEND", "postgresql"}, {"POSTGRES_DSN", "from-config"}});
    with_connection(dir.file("a.db"), std::nullopt,
                    [](CompatConnection &c) { EXPECT_EQ(c.current_backend(), "sqlite"); });
    with_connection(dir.file("a.db"), std::string(),
                    [](CompatConnection &c) { EXPECT_EQ(c.current_backend(), "sqlite"); });
    // A connection string wins over a path.
    try {
        with_connection(dir.file("a.db"), std::string("host=127.0.0.1 port=1 connect_timeout=2"),
                        [](CompatConnection &) {});
        ADD_FAILURE() << "sin error";
    } catch (const DbError &e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
    // Neither: the layer's own error.
    try {
        with_connection(std::nullopt, std::nullopt, [](CompatConnection &) {});
        ADD_FAILURE() << "sin error";
    } catch (const DbError &e) {
        EXPECT_STREQ(
            e.what(),
            "No se encontró un DSN de PostgreSQL (ni explícito, ni en sesión, ni POSTGRES_DSN).");
    }
}

TEST(Connections, BadConnectionStringsReachTheCallerWithTheDriverText) {
    TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A string libpq cannot parse: its text could quote the password, so it is not passed on.
        {"this is not a dsn", "cadena de conexión inválida"},
        {"postgresql://u:clave-secreta@[h/db", "cadena de conexión inválida"},
        {"postgresql://u@127.0.0.1:1/db?connect_timeout=2", "127.0.0.1"},
        {"host=127.0.0.1 port=99999", "port"},
    };
    for (const auto &[dsn, fragment] : cases) {
        try {
            with_connection(std::nullopt, dsn, [](CompatConnection &) {});
            ADD_FAILURE() << dsn;
        } catch (const DbError &e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("clave-secreta"), std::string::npos);
            EXPECT_FALSE(is_integrity_error(e));
        }
    }
}

// Values as the server sends them, read directly and through PgBouncer.
class PostgresValues : public ::testing::TestWithParam<testing::Backend> {};

TEST_P(PostgresValues, DatesAndTimesAreNormalisedToText) {
    OSTREVIA_REQUIRE_POSTGRES();
    TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    PgSchema schema;
    const auto row = with_connection(std::nullopt, schema.dsn(), [](CompatConnection &c) {
        EXPECT_EQ(c.current_backend(), "postgresql");
        return c
            .execute("SELECT TIMESTAMP '2026-03-04 05:06:07.891' AS ts, "
                     "TIMESTAMPTZ '2026-03-04 05:06:07.5+05:30' AT TIME ZONE 'UTC' AS plain, "
                     "'2026-03-04 05:06:07.5+05:30'::timestamptz AS tz, "
                     "DATE '2026-03-04' AS d, TIME '09:30:15.25' AS t, "
                     "TIMETZ '09:30:15.25-03' AS ttz, TRUE AS b, 2.5::float8 AS f, "
                     "NULL::text AS n, 7::bigint AS i")
            .fetchone()
            .value();
    });
    EXPECT_EQ(row["ts"].as_text(), "2026-03-04 05:06:07");
    EXPECT_EQ(row["plain"].as_text(), "2026-03-03 23:36:07");
    EXPECT_EQ(row["tz"].as_text().size(), 19u); // offset dropped, whatever the server's zone
    EXPECT_EQ(row["d"].as_text(), "2026-03-04");
    EXPECT_EQ(row["t"].as_text(), "09:30:15");
    EXPECT_EQ(row["ttz"].as_text(), "09:30:15");
    EXPECT_TRUE(row["b"].is_bool() && row["b"].as_bool());
    EXPECT_DOUBLE_EQ(row["f"].as_double(), 2.5);
    EXPECT_TRUE(row["n"].is_null());
    EXPECT_TRUE(row["i"].is_int());
}

TEST_P(PostgresValues, TimeZoneOffsetIsDroppedWithoutConversion) {
    OSTREVIA_REQUIRE_POSTGRES();
    TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    PgSchema schema;
    const auto row = with_connection(std::nullopt, schema.dsn(), [](CompatConnection &c) {
        c.execute("SET TIME ZONE 'America/Argentina/Buenos_Aires'");
        return c.execute("SELECT '2026-03-04 10:00:00.75-03'::timestamptz AS tz")
            .fetchone()
            .value();
    });
    EXPECT_EQ(row["tz"].as_text(), "2026-03-04 10:00:00");
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresValues,
                         ::testing::Values(testing::Backend::postgres, testing::Backend::pgbouncer),
                         testing::backend_name);

} // namespace
} // namespace ostrevia::db_backend
