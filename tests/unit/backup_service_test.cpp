// The backup service on real SQLite files and real external programs: consistent copies of live
// databases, restores onto the right database, the run's names, warnings and trim, and pg_dump
// driven by stand-in programs (the PostgreSQL server cases are in backup_postgres_test.cpp).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "backups/backup_service.hpp"
#include "backups/backup_thread.hpp"
#include "backups/dump_seal.hpp"
#include "backups/pg_conninfo.hpp"
#include "backups/sqlite_copy.hpp"
#include "backups/wal_copy.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "db/jobs.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

using testing::names_in;

// One connection of our own, kept open as long as the test wants.
class Sqlite {
  public:
    explicit Sqlite(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Sqlite() { sqlite3_close_v2(db_); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    std::string text(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        std::string out;
        if (s && sqlite3_step(s) == SQLITE_ROW) {
            const auto *t = sqlite3_column_text(s, 0);
            out = t ? reinterpret_cast<const char *>(t) : "";
        }
        sqlite3_finalize(s);
        return out;
    }
    long long count(const std::string &table = "filas") {
        return std::stoll(text("SELECT COUNT(*) FROM " + table));
    }
    sqlite3 *handle() { return db_; }

  private:
    sqlite3 *db_ = nullptr;
};

// The table of the clinic databases that testing::make_clinic_database fills.
const char *const kAudit = "auditoria_descargas";

// A database as the application keeps it: WAL mode, full synchronisation, `n` rows.
void make_database(const std::string &path, int n, const std::string &marca = "m") {
    fs::create_directories(fs::path(path).parent_path());
    Sqlite db(path);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    db.exec("CREATE TABLE IF NOT EXISTS filas (id INTEGER PRIMARY KEY, texto TEXT)");
    db.exec("BEGIN");
    for (int i = 0; i < n; ++i)
        db.exec("INSERT INTO filas (texto) VALUES ('" + marca + "')");
    db.exec("COMMIT");
}

// A table `grandes` of `n` random blobs of 64 KiB, written in one transaction.
void add_blobs(Sqlite &db, int n) {
    db.exec("CREATE TABLE grandes (b BLOB)");
    db.exec("BEGIN");
    for (int i = 0; i < n; ++i)
        db.exec("INSERT INTO grandes VALUES (randomblob(65536))");
    db.exec("COMMIT");
}

std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_program(const std::string &path, const std::string &script) {
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
}

const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");

std::string without_stamp(const std::string &name) {
    return std::regex_replace(name, kStamp, "STAMP");
}

// Polls `done` until it holds, failing the test after a generous deadline.
template <typename F> bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class BackupServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { configure({}); }
    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }

    void configure(std::map<std::string, std::string> env) {
        env.emplace("SECRET_KEY", "k");
        env.emplace("FERNET_KEY", Fernet::generate_key());
        config_ = testing::install_test_config(dir_.path(), env);
        crypto_utils::reset_cipher_for_tests();
        service_ = std::make_unique<BackupService>(*config_);
    }

    std::string backups() const { return config_->BACKUP_DIR; }
    std::string tenant(const std::string &id) const {
        return dir_.file("data/tenant_" + id + ".db");
    }
    // The one file of the backup folder whose name starts with `prefix` + "_" + a time stamp.
    std::string backup_of(const std::string &prefix) const {
        for (const auto &n : names_in(backups())) {
            if (std::regex_match(n, std::regex(prefix + R"(_\d{4}-.*)")))
                return n;
        }
        return "";
    }

    testing::TempDir dir_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<BackupService> service_;
};

TEST_F(BackupServiceTest, CopyOfALiveDatabaseHoldsEveryRowCommittedBeforeIt) {
    make_database(config_->DATABASE_PATH, 0);
    // The writer keeps its connection open and never checkpoints: committed rows stay in the
    // -wal file, where a byte copy of the database file would miss them.
    std::atomic<long long> committed{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        Sqlite w(config_->DATABASE_PATH);
        w.exec("PRAGMA wal_autocheckpoint=0");
        while (!stop) {
            w.exec("INSERT INTO filas (texto) VALUES ('" + std::string(200, 'x') + "')");
            ++committed;
            if (committed >= 200)
                writing = true;
        }
    });
    while (!writing)
        std::this_thread::yield();
    const long long before = committed.load();
    // The copy's last report comes while it still holds its snapshot: the writer commits more
    // rows there, which the copy must not hold.
    const std::string target = dir_.file("copia_viva.db");
    long long during = 0;
    backups::copy_database(config_->DATABASE_PATH, target, [&](long long hechos, long long total) {
        if (total > 0 && hechos == total) {
            during = committed.load();
            while (committed.load() < during + 50)
                std::this_thread::yield();
        }
        return true;
    });
    const long long after = committed.load();
    // The main file alone lacks the rows: they are all in the -wal file.
    EXPECT_GT(fs::file_size(config_->DATABASE_PATH + "-wal"), 0u);
    stop = true;
    writer.join();
    ASSERT_GE(after, during + 50); // the writer went on while the copy ran

    EXPECT_TRUE(backups::is_sound_database(target));
    Sqlite copy(target);
    const long long rows = copy.count();
    EXPECT_GE(rows, before);
    EXPECT_LE(rows, during + 1);
    EXPECT_EQ(copy.text("SELECT MAX(id) FROM filas"), std::to_string(rows)); // no gaps
    EXPECT_EQ(copy.text("PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(fs::exists(target + "-wal"));
}

TEST_F(BackupServiceTest, CopyKeepsPermissionBitsAndTheLatestModificationTime) {
    make_database(config_->DATABASE_PATH, 3);
    Sqlite keep_wal(config_->DATABASE_PATH); // an open connection keeps the -wal file
    keep_wal.exec("PRAGMA wal_autocheckpoint=0");
    ::chmod(config_->DATABASE_PATH.c_str(), 0640);
    // The database file looks old; the -wal file holds the latest change.
    const struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, config_->DATABASE_PATH.c_str(), old_times, 0);
    keep_wal.exec("INSERT INTO filas (texto) VALUES ('nueva')");
    struct stat wal {};
    ASSERT_EQ(::stat((config_->DATABASE_PATH + "-wal").c_str(), &wal), 0);

    const auto item = service_->_copy_sqlite(config_->DATABASE_PATH, "historia_clinica_backup");
    ASSERT_TRUE(item.ok) << item.path_or_message;
    struct stat copy {};
    ASSERT_EQ(::stat(item.path_or_message.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(copy.st_mtim.tv_sec, wal.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, wal.st_mtim.tv_nsec);
    EXPECT_EQ(Sqlite(item.path_or_message).count(), 4);

    const auto missing = service_->_copy_sqlite(dir_.file("no-esta.db"), "x_backup");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.path_or_message, dir_.file("no-esta.db") + " no existe");
}

TEST_F(BackupServiceTest, RestoreWhileAnotherConnectionIsOpenGivesExactlyTheBackup) {
    testing::make_clinic_database(config_->DATABASE_PATH, 10, "original");
    const auto item = service_->_copy_sqlite(config_->DATABASE_PATH, "historia_clinica_backup");
    ASSERT_TRUE(item.ok);
    const std::string name = fs::path(item.path_or_message).filename().string();

    // Another request's connection, open across the restore, with changes still in the -wal.
    Sqlite other(config_->DATABASE_PATH);
    other.exec("PRAGMA wal_autocheckpoint=0");
    other.exec("INSERT INTO auditoria_descargas (username, tipo_documento) VALUES "
               "('despues', 'pdf'), ('despues', 'pdf')");
    other.exec("DELETE FROM auditoria_descargas WHERE id <= 3");
    ASSERT_EQ(other.count(kAudit), 9);

    const Result<void> r = service_->restaurar_backup(name);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Backup restaurado exitosamente");
    EXPECT_EQ(other.count(kAudit), 10);
    EXPECT_EQ(other.text("SELECT COUNT(*) FROM auditoria_descargas WHERE username = 'original'"),
              "10");
    EXPECT_EQ(other.text("PRAGMA quick_check"), "ok");
    {
        Sqlite fresh(config_->DATABASE_PATH);
        EXPECT_EQ(fresh.count(kAudit), 10);
        EXPECT_EQ(fresh.text("PRAGMA journal_mode"), "wal");
    }
    // The former contents are kept as pre_restore, which the listing shows.
    const std::string pre = backup_of("pre_restore");
    ASSERT_FALSE(pre.empty());
    EXPECT_EQ(Sqlite(backups() + "/" + pre).count(kAudit), 9);
    bool listed = false;
    for (const auto &e : service_->listar_backups())
        listed = listed || e.filename == pre;
    EXPECT_TRUE(listed);
}

TEST_F(BackupServiceTest, RestoreRefusesWhatIsNotASoundBackupAndTouchesNothing) {
    make_database(config_->DATABASE_PATH, 4);
    make_database(config_->BACKUP_DIR + "/otro_nombre_2025-01-01_00-00-00.db", 1);
    std::ofstream(config_->BACKUP_DIR + "/historia_clinica_backup_2025-01-01_00-00-00.db")
        << "no soy una base";
    std::ofstream(config_->BACKUP_DIR + "/clinica_12_backup_2025-01-01_00-00-00.sql")
        << "SELECT 1;";
    std::ofstream(config_->BACKUP_DIR + "/postgres_backup_2025-01-01_00-00-00.sql") << "SELECT 1;";
    std::ofstream(dir_.file("fuera.db")) << "x";
    fs::create_directories(config_->BACKUP_DIR + "/carpeta.db");
    const std::string before = read(config_->DATABASE_PATH);
    const auto files_before = names_in(backups());

    struct Case {
        std::string name, message;
    };
    const std::vector<Case> cases = {
        {"historia_clinica_backup_2025-01-01_00-00-00.db",
         "El archivo no es una copia de seguridad válida"},
        {"otro_nombre_2025-01-01_00-00-00.db", "El archivo no es una copia de seguridad válida"},
        {"clinica_12_backup_2025-01-01_00-00-00.sql",
         "Este backup es de la base PostgreSQL de una clínica: restauralo fuera de la aplicación "
         "con psql."},
        {"postgres_backup_2025-01-01_00-00-00.sql", "POSTGRES_DSN no está configurado"},
        {"../fuera.db", "Backup no encontrado"},
        {"backups/../../fuera.db", "Backup no encontrado"},
        {config_->BACKUP_DIR + "/otro_nombre_2025-01-01_00-00-00.db", "Backup no encontrado"},
        {"..", "Backup no encontrado"},
        {"", "Backup no encontrado"},
        {"carpeta.db", "Backup no encontrado"},
        {"historia_clinica_backup_2030-01-01_00-00-00.db", "Backup no encontrado"},
    };
    for (const auto &c : cases) {
        const Result<void> r = service_->restaurar_backup(c.name);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_EQ(read(config_->DATABASE_PATH), before);
    EXPECT_EQ(names_in(backups()), files_before); // no pre_restore copy either
}

TEST_F(BackupServiceTest, ClinicBackupsRestoreOntoTheirOwnFile) {
    make_database(config_->DATABASE_PATH, 2, "principal");
    testing::make_clinic_database(tenant("5"), 5, "clinica5");
    const BackupRun run = service_->ejecutar_backup_automatico();
    ASSERT_EQ(run.cantidad, 2) << ::testing::PrintToString(run.avisos);
    const std::string backup = backup_of("tenant_5_backup");
    ASSERT_FALSE(backup.empty());

    Sqlite(tenant("5")).exec("DELETE FROM auditoria_descargas");
    const Result<void> r = service_->restaurar_backup(backup);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(Sqlite(tenant("5")).count(kAudit), 5);
    EXPECT_EQ(
        Sqlite(config_->DATABASE_PATH).text("SELECT COUNT(*) FROM filas WHERE texto = 'principal'"),
        "2");
    EXPECT_EQ(Sqlite(config_->DATABASE_PATH).count(), 2);
    const std::string pre = backup_of("pre_restore_tenant_5");
    ASSERT_FALSE(pre.empty());
    EXPECT_EQ(Sqlite(backups() + "/" + pre).count(kAudit), 0);
    EXPECT_TRUE(backup_of("pre_restore").empty()); // the main database was not touched

    // A clinic's pre_restore copy goes back to the clinic's file as well.
    // Its own new pre_restore copy (made in the same second) does not replace it.
    ASSERT_TRUE(service_->restaurar_backup(pre).ok);
    EXPECT_EQ(Sqlite(tenant("5")).count(kAudit), 0);
    int copies = 0;
    for (const auto &n : names_in(backups()))
        copies += n.starts_with("pre_restore_tenant_5_") ? 1 : 0;
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(Sqlite(config_->DATABASE_PATH).count(), 2);
}

TEST_F(BackupServiceTest, RunNamesCountsAndWarnings) {
    const std::string secondary = dir_.file("externo");
    struct Case {
        std::string name;
        std::function<void()> setup;
        int count;
        std::vector<std::string> files; // backup folder, time stamps as STAMP
        std::vector<std::string> avisos;
    };
    const std::vector<Case> cases = {
        {"nothing to back up", [] {}, 0, {}, {}},
        {"main database and two clinics",
         [&] {
             make_database(config_->DATABASE_PATH, 1);
             make_database(tenant("5"), 1);
             make_database(tenant("7"), 1);
             std::ofstream(dir_.file("data/otro.db")) << "no es de una clínica";
         },
         3,
         {"historia_clinica_backup_STAMP.db", "tenant_5_backup_STAMP.db",
          "tenant_7_backup_STAMP.db"},
         {}},
        {"secondary folder set but missing",
         [&] {
             make_database(config_->DATABASE_PATH, 1);
             make_database(tenant("5"), 1);
             settings::set("backup_secondary_dir", secondary);
         },
         2,
         {"historia_clinica_backup_STAMP.db", "tenant_5_backup_STAMP.db"},
         {"Destino secundario no disponible: " + secondary,
          "Destino secundario no disponible: " + secondary}},
        {"pg_dump missing in PostgreSQL mode",
         [&] {
             configure({{"DATABASE_BACKEND", "postgresql"},
                        {"POSTGRES_DSN", "postgresql://u:p@127.0.0.1:1/db"},
                        {"PG_DUMP_PATH", dir_.file("no/pg_dump")}});
             make_database(config_->DATABASE_PATH, 1); // not a source in PostgreSQL mode
         },
         0,
         {},
         {"pg_dump no está disponible en el sistema"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(backups());
        fs::remove_all(dir_.file("data"));
        fs::remove(config_->DATABASE_PATH);
        fs::remove(dir_.file("settings.json"));
        configure({});
        fs::create_directories(backups());
        c.setup();
        const BackupRun run = service_->ejecutar_backup_automatico();
        EXPECT_EQ(run.cantidad, c.count);
        EXPECT_EQ(run.avisos, c.avisos);
        std::vector<std::string> files;
        for (const auto &n : names_in(backups()))
            files.push_back(without_stamp(n));
        EXPECT_EQ(files, c.files);
    }
}

TEST_F(BackupServiceTest, SecondaryFolderGetsEachBackupAndMirrorsStudyFiles) {
    make_database(config_->DATABASE_PATH, 2);
    const std::string secondary = dir_.file("externo");
    settings::set("backup_secondary_dir", secondary);
    const std::string estudios = config_->UPLOAD_FOLDER + "/estudios";
    fs::create_directories(estudios);
    std::ofstream(estudios + "/1_a.pdf") << "informe uno";
    std::ofstream(estudios + "/2_b.jpg") << "imagen";

    // Missing: a warning, and the local backup still counts.
    BackupRun run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 1);
    EXPECT_EQ(run.avisos,
              std::vector<std::string>{"Destino secundario no disponible: " + secondary});

    // Present: the new backup and the study files are copied, with their modification times.
    fs::create_directories(secondary);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new time stamp in the name
    run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 1);
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    const auto copied = names_in(secondary);
    ASSERT_EQ(copied.size(), 2u) << ::testing::PrintToString(copied);
    EXPECT_EQ(without_stamp(copied[0]), "estudios");
    EXPECT_EQ(without_stamp(copied[1]), "historia_clinica_backup_STAMP.db");
    EXPECT_EQ(read(secondary + "/" + copied[1]), read(backups() + "/" + copied[1]));
    EXPECT_EQ(read(secondary + "/estudios/1_a.pdf"), "informe uno");
    EXPECT_EQ(fs::last_write_time(secondary + "/estudios/2_b.jpg"),
              fs::last_write_time(estudios + "/2_b.jpg"));

    // A changed study file is copied again; a study file deleted here stays there.
    std::ofstream(estudios + "/1_a.pdf") << "informe uno, corregido";
    fs::remove(estudios + "/2_b.jpg");
    run = service_->ejecutar_backup_automatico();
    EXPECT_TRUE(run.avisos.empty());
    EXPECT_EQ(read(secondary + "/estudios/1_a.pdf"), "informe uno, corregido");
    EXPECT_EQ(read(secondary + "/estudios/2_b.jpg"), "imagen");
    for (const auto &n : names_in(secondary + "/estudios"))
        EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

// The copy goes in steps inside one read transaction: rows committed by another connection
// between two steps are not in it, and the copy does not start over for them.
TEST_F(BackupServiceTest, CopyInStepsReportsItsPagesKeepsOneSnapshotAndStopsCleanly) {
    const std::string source = config_->DATABASE_PATH;
    make_database(source, 0);
    {
        Sqlite db(source);
        add_blobs(db, 800); // about 50 MiB
        db.exec("INSERT INTO filas (texto) VALUES ('antes')");
    }
    Sqlite writer(source);
    std::vector<long long> seen;
    long long total = 0;
    const std::string target = dir_.file("copia.db");
    backups::copy_database(source, target, [&](long long hechos, long long t) {
        seen.push_back(hechos);
        total = t;
        if (seen.size() == 2) // after the first step (the first call comes before any)
            writer.exec("INSERT INTO filas (texto) VALUES ('durante')");
        return true;
    });
    ASSERT_GE(seen.size(), 4u) << "the copy should take several steps";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), total);
    EXPECT_EQ(Sqlite(target).count(), 1);
    EXPECT_EQ(writer.count(), 2);

    EXPECT_TRUE(backups::is_sound_database(target));
    // The pages arrive whole and in their places (the copy gathers them into large writes).
    const std::string muestra =
        "SELECT group_concat(hex(substr(b, 1 + rowid * 73 % 65000, 16)), '') FROM grandes";
    EXPECT_EQ(Sqlite(target).text(muestra), writer.text(muestra));

    // Another reader keeps an older snapshot: the copy holds every row committed before it all
    // the same.
    Sqlite reader(source);
    reader.exec("BEGIN");
    EXPECT_EQ(reader.count(), 2);
    writer.exec("INSERT INTO filas (texto) VALUES ('después')");
    const std::string second = dir_.file("copia2.db");
    seen.clear();
    backups::copy_database(source, second, [&](long long hechos, long long) {
        seen.push_back(hechos);
        return true;
    });
    reader.exec("COMMIT");
    EXPECT_EQ(Sqlite(second).count(), 3);
    EXPECT_TRUE(backups::is_sound_database(second));
    EXPECT_GE(seen.size(), 3u);

    // Stopped after its first step: an exception of its own, and no file.
    int calls = 0;
    EXPECT_THROW(backups::copy_database(source, dir_.file("otra.db"),
                                        [&](long long, long long) { return ++calls < 2; }),
                 Cancelado);
    EXPECT_FALSE(fs::exists(dir_.file("otra.db")));
    EXPECT_FALSE(fs::exists(dir_.file("otra.db-journal")));
}

// What a reader of `db` sees of every table, as one text: the rows and sampled bytes of each blob.
std::string contents(Sqlite &db) {
    return db.text("SELECT count(*) || ':' || ifnull(max(id), 0) FROM filas") + "/" +
           db.text("SELECT count(*) || ':' || ifnull(group_concat(hex(substr(b, 1 + rowid * 37 % "
                   "60000, 8)), ''), '') FROM grandes");
}

// A live database in WAL mode, copied as files under a read transaction: committed frames that
// are still only in the -wal file (more pages than the main file, and pages that a later
// transaction freed), a writer's uncommitted pages spilled into the -wal file, and a checkpoint
// and a commit while the main file is being copied. The copy is what the reader saw.
TEST_F(BackupServiceTest, AWalDatabaseIsCopiedAsFilesWithItsCommittedFramesOnly) {
    const std::string source = config_->DATABASE_PATH;
    make_database(source, 10);
    Sqlite writer(source);
    writer.exec("PRAGMA wal_autocheckpoint=0");
    add_blobs(writer, 300); // about 19 MiB
    writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    writer.exec("DELETE FROM grandes WHERE rowid % 3 = 0");
    writer.exec("INSERT INTO filas (texto) VALUES ('en el wal')");
    // A transaction still open, whose pages spill into the -wal file.
    Sqlite open_writer(source);
    open_writer.exec("PRAGMA cache_size=5");
    open_writer.exec("BEGIN");
    for (int i = 0; i < 40; ++i)
        open_writer.exec("INSERT INTO grandes VALUES (randomblob(65536))");
    open_writer.exec("UPDATE filas SET texto = 'sin confirmar'");

    Sqlite reader(source);
    reader.exec("BEGIN");
    const std::string seen = contents(reader);
    const auto wal_before = fs::file_size(source + "-wal");
    const std::string target = dir_.file("copia_archivos.db");
    int reports = 0;
    ASSERT_TRUE(backups::copy_with_wal(reader.handle(), source, target, [&](long long, long long) {
        if (++reports == 2) {
            Sqlite other(source);
            other.exec("PRAGMA wal_checkpoint(PASSIVE)");
        }
        return true;
    }));
    EXPECT_GT(fs::file_size(source + "-wal"), wal_before / 2) << "the -wal file held frames";
    reader.exec("COMMIT");
    open_writer.exec("COMMIT");
    EXPECT_GE(reports, 3);
    EXPECT_TRUE(backups::is_sound_database(target));
    Sqlite copy(target);
    EXPECT_EQ(contents(copy), seen);
    EXPECT_EQ(copy.text("SELECT count(*) FROM filas WHERE texto = 'en el wal'"), "1");
    EXPECT_EQ(copy.text("SELECT count(*) FROM filas WHERE texto = 'sin confirmar'"), "0");
    EXPECT_EQ(copy.text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
}

// SQLite's locks belong to the process: a descriptor of the main file opened and closed by the
// copy would drop them all. The application's connection then no longer keeps another process
// from taking the file over when it closes its own connection (it would checkpoint and delete
// the -wal file under our feet).
TEST_F(BackupServiceTest, TheCopyLeavesTheProcesssLocksOnTheDatabase) {
    const std::string source = config_->DATABASE_PATH;
    make_database(source, 3);
    Sqlite app(source);
    app.exec("PRAGMA wal_autocheckpoint=0");
    app.exec("INSERT INTO filas (texto) VALUES ('en el wal')");
    backups::copy_database(source, dir_.file("copia.db"));
    // Another process (Python's sqlite3 module on the same library) writes and closes.
    const auto other =
        util::run_program({"/usr/bin/python3", "-c",
                           "import sqlite3, sys\n"
                           "c = sqlite3.connect(sys.argv[1])\n"
                           "c.execute(\"INSERT INTO filas (texto) VALUES ('otro proceso')\")\n"
                           "c.commit()\n"
                           "c.close()\n",
                           source},
                          {}, std::chrono::seconds(30));
    ASSERT_EQ(other.exit_status, 0) << other.err << other.error;
    EXPECT_TRUE(fs::exists(source + "-wal"));
    EXPECT_EQ(app.count(), 5);
    EXPECT_EQ(Sqlite(dir_.file("copia.db")).count(), 4);
}

// A reader that needed none of the -wal file's frames does not hold the file: a writer may start
// it over during the copy. The copy as files then gives up, leaving nothing, and the whole copy
// goes through SQLite instead, in the same snapshot.
TEST_F(BackupServiceTest, AWalFileStartedOverDuringTheCopyFallsBackToTheOnlineBackup) {
    const std::string source = config_->DATABASE_PATH;
    make_database(source, 5);
    Sqlite writer(source);
    writer.exec("PRAGMA wal_autocheckpoint=0");
    add_blobs(writer, 200);
    writer.exec("PRAGMA wal_checkpoint(PASSIVE)"); // every frame in the main file

    const auto copy_while_writing = [&](const std::string &target, bool direct) {
        bool wrote = false;
        // Once the copy has its snapshot (its first report, with no total, comes before).
        const backups::Avance write_once = [&](long long, long long total) {
            if (!wrote && total >= 0) {
                wrote = true;
                writer.exec("INSERT INTO filas (texto) VALUES ('durante')");
            }
            return true;
        };
        if (!direct) {
            backups::copy_database(source, target, write_once);
            return true;
        }
        Sqlite reader(source);
        reader.exec("BEGIN");
        EXPECT_EQ(reader.count(), 5);
        const bool done = backups::copy_with_wal(reader.handle(), source, target, write_once);
        reader.exec("COMMIT");
        return done;
    };
    EXPECT_FALSE(copy_while_writing(dir_.file("directa.db"), true));
    EXPECT_FALSE(fs::exists(dir_.file("directa.db")));
    writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    const std::string target = dir_.file("copia.db");
    copy_while_writing(target, false);
    EXPECT_TRUE(backups::is_sound_database(target));
    EXPECT_EQ(Sqlite(target).count(), 6);
    EXPECT_EQ(writer.count(), 7);
}

TEST_F(BackupServiceTest, AStoppedRunCopiesNothingAndLeavesNoFile) {
    make_database(config_->DATABASE_PATH, 3);
    make_database(tenant("5"), 3);
    jobs::Trabajo trabajo;
    trabajo.pedir_detencion();
    const BackupRun run = service_->ejecutar_backup_automatico(&trabajo);
    EXPECT_EQ(run.cantidad, 0);
    EXPECT_EQ(run.avisos,
              std::vector<std::string>{"Copia de " + config_->DATABASE_PATH + " cancelada"});
    EXPECT_TRUE(names_in(backups()).empty()) << ::testing::PrintToString(names_in(backups()));
}

// users.db and the local registry: in every run, a pair under one time stamp.
TEST_F(BackupServiceTest, TheAccountStoreAndTheRegistryAreBackedUpAsAPair) {
    make_database(config_->USERS_DATABASE_PATH, 2);
    const BackupRun run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 2);
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    const auto names = names_in(backups());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(without_stamp(names[0]), "registro_local_backup_STAMP.db");
    EXPECT_EQ(without_stamp(names[1]), "usuarios_backup_STAMP.db");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(names[0], a, kStamp));
    ASSERT_TRUE(std::regex_search(names[1], b, kStamp));
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(Sqlite(backups() + "/" + names[1]).count(), 2);
    // The installation key is never copied beside them.
    EXPECT_FALSE(fs::exists(backups() + "/.fernet_key"));
}

// Leftovers of a killed program go at the next run; the studies are mirrored in every run, and a
// copy whose time differs by up to 2 s (FAT and exFAT disks) counts as the same file.
TEST_F(BackupServiceTest, LeftoversGoAndTheStudiesAreMirroredInEveryRun) {
    const std::string secondary = dir_.file("externo");
    settings::set("backup_secondary_dir", secondary);
    const std::string estudios = config_->UPLOAD_FOLDER + "/estudios";
    fs::create_directories(estudios);
    fs::create_directories(secondary + "/estudios");
    fs::create_directories(backups());
    std::ofstream(estudios + "/1_a.pdf") << "informe";
    // A process id above the largest the system hands out: a program that is gone.
    const std::string dead = ".999999999.part";
    const std::vector<std::string> leftovers = {
        backups() + "/tenant_5_backup_2025-03-01_10-30-00.db.enc",
        backups() + "/.tenant_5_backup_2025-03-01_10-30-00.db" + dead,
        secondary + "/.historia_clinica_backup_2025-03-01_10-30-00.db" + dead,
        secondary + "/estudios/.2_b.jpg" + dead,
        // Digits no process id has: gone too, and no failure of the run.
        secondary + "/.x.db.99999999999999999999999.part"};
    for (const auto &f : leftovers)
        std::ofstream(f) << "a medias";
    std::ofstream(secondary + "/notas.txt") << "de otro programa";
    // A restore's private folder that a killed program left, and one of a program that runs
    // (process 1).
    const std::string restore_left = config_->DATA_DIR + "/.restauracion-0a1b" + dead;
    const std::string restore_running = config_->DATA_DIR + "/.restauracion-2c3d.1.part";
    for (const auto &d : {restore_left, restore_running}) {
        fs::create_directories(d);
        std::ofstream(d + "/copia.db") << "a medias";
    }

    // No database at all: nothing backed up, and still the studies are mirrored.
    BackupRun run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 0);
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    for (const auto &f : leftovers)
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(secondary + "/notas.txt"));
    EXPECT_FALSE(fs::exists(restore_left));
    EXPECT_TRUE(fs::exists(restore_running + "/copia.db"));
    EXPECT_EQ(read(secondary + "/estudios/1_a.pdf"), "informe");

    // The copy on the external disk keeps its time to 2 s: the same size and a time 1 s off is
    // the same file (its content, changed here behind the run's back, shows it was not copied).
    const auto source_time = fs::last_write_time(estudios + "/1_a.pdf");
    std::ofstream(secondary + "/estudios/1_a.pdf") << "INFORME";
    fs::last_write_time(secondary + "/estudios/1_a.pdf", source_time - std::chrono::seconds(1));
    run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(read(secondary + "/estudios/1_a.pdf"), "INFORME");
    // 3 s off: another file, copied again.
    fs::last_write_time(secondary + "/estudios/1_a.pdf", source_time - std::chrono::seconds(3));
    run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(read(secondary + "/estudios/1_a.pdf"), "informe");
}

TEST_F(BackupServiceTest, TrimKeepsTheNewestOfEachDatabaseAndListsOnlyBackups) {
    Config small = *config_;
    small.MAX_BACKUPS = 2;
    BackupService service(small);
    const std::vector<std::string> files = {
        "historia_clinica_backup_2025-01-01_00-00-00.db",
        "historia_clinica_backup_2025-01-02_00-00-00.db",
        "historia_clinica_backup_2025-01-03_00-00-00.DB",
        "historia_clinica_backup_2025-01-04_00-00-00.db",
        "tenant_5_backup_2025-01-01_00-00-00.db",
        "tenant_5_backup_2025-02-01_00-00-00.db",
        "pre_restore_2024-01-01_00-00-00.db",
        "pre_restore_2024-01-02_00-00-00.db",
        "pre_restore_2024-01-03_00-00-00.db",
        "pre_restore_tenant_5_2024-01-01_00-00-00.db",
        "clinica_A_backup_2024-01-01_00-00-00.sql",
        "clinica_A_backup_2024-01-02_00-00-00.sql",
        "clinica_A_backup_2024-01-03_00-00-00.sql",
        "historia_clinica_backup_2025-01-04_00-00-00.db.enc",
        ".historia_clinica_backup_2025-01-05_00-00-00.db.1.part",
        "notas.txt",
    };
    for (const auto &f : files)
        std::ofstream(backups() + "/" + f) << f;
    const auto set_time = [&](const std::string &f, std::time_t t) {
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, (backups() + "/" + f).c_str(), times, 0);
    };
    for (const auto &f : files)
        set_time(f, 1'600'000'000);
    // A file the current run made is never deleted, however old its stamp.
    service._limpiar_backups_antiguos({backups() + "/clinica_A_backup_2024-01-01_00-00-00.sql"});
    const std::vector<std::string> expected = {
        ".historia_clinica_backup_2025-01-05_00-00-00.db.1.part",
        "clinica_A_backup_2024-01-01_00-00-00.sql",
        "clinica_A_backup_2024-01-03_00-00-00.sql",
        "historia_clinica_backup_2025-01-03_00-00-00.DB",
        "historia_clinica_backup_2025-01-04_00-00-00.db",
        "historia_clinica_backup_2025-01-04_00-00-00.db.enc",
        "notas.txt",
        "pre_restore_2024-01-02_00-00-00.db",
        "pre_restore_2024-01-03_00-00-00.db",
        "pre_restore_tenant_5_2024-01-01_00-00-00.db",
        "tenant_5_backup_2025-01-01_00-00-00.db",
        "tenant_5_backup_2025-02-01_00-00-00.db",
    };
    EXPECT_EQ(names_in(backups()), expected);

    // The listing: only .sql and .db files (any case), newest modification first.
    set_time("historia_clinica_backup_2025-01-03_00-00-00.DB", 1'700'000'300);
    set_time("clinica_A_backup_2024-01-03_00-00-00.sql", 1'700'000'200);
    const auto list = service.listar_backups();
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0].filename, "historia_clinica_backup_2025-01-03_00-00-00.DB");
    EXPECT_EQ(list[0].label, "Backup de la base de datos");
    EXPECT_EQ(list[0].date, 1'700'000'300);
    EXPECT_EQ(list[0].size, static_cast<long long>(list[0].filename.size()));
    EXPECT_EQ(list[0].path, backups() + "/" + list[0].filename);
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_GE(list[i - 1].date, list[i].date);
    for (const auto &e : list) {
        EXPECT_EQ(e.label, e.filename.ends_with(".sql") ? "Backup (Postgres)"
                                                        : "Backup de la base de datos");
        EXPECT_TRUE(e.filename.ends_with(".sql") || e.filename.ends_with(".db") ||
                    e.filename.ends_with(".DB"));
    }
}

TEST_F(BackupServiceTest, ManyRunsKeepEveryDatabaseWithinTheLimit) {
    Config small = *config_;
    small.MAX_BACKUPS = 3;
    BackupService service(small);
    make_database(config_->DATABASE_PATH, 1);
    make_database(tenant("5"), 1);
    // Older backups of the main database only, as after a long time without clinics.
    for (int d = 10; d < 20; ++d) {
        std::ofstream(backups() + "/historia_clinica_backup_2020-01-" + std::to_string(d) +
                      "_00-00-00.db")
            << "x";
    }
    for (int i = 0; i < 2; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(service.ejecutar_backup_automatico().cantidad, 2);
    }
    std::map<std::string, int> per_group;
    std::string newest_main;
    for (const auto &n : names_in(backups())) {
        per_group[without_stamp(n)]++;
        if (n.starts_with("historia_clinica_backup_"))
            newest_main = n;
    }
    EXPECT_EQ(per_group["historia_clinica_backup_STAMP.db"], 3);
    EXPECT_EQ(per_group["tenant_5_backup_STAMP.db"], 2);
    EXPECT_FALSE(newest_main.starts_with("historia_clinica_backup_2020"));
}

TEST_F(BackupServiceTest, PasswordLeavesTheConnectionStringForTheEnvironment) {
    struct Case {
        std::string dsn;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"postgresql://ana:p%40ss%2Fw%20rd%20x@127.0.0.1:5433/clinica?sslmode=disable",
         "p@ss/w rd x"},
        {"host=127.0.0.1 port=5433 user=ana password='p@ss/w rd x' dbname=clinica", "p@ss/w rd x"},
        {"host=127.0.0.1 user=ana password=simple dbname=clinica", "simple"},
        {"postgresql://ana@127.0.0.1/clinica", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto conn = backups::split_password(c.dsn);
        EXPECT_EQ(conn.password, c.password) << c.dsn;
        EXPECT_EQ(conn.conninfo.find("password"), std::string::npos) << conn.conninfo;
        EXPECT_EQ(conn.conninfo.find("p@ss"), std::string::npos) << conn.conninfo;
        EXPECT_NE(conn.conninfo.find("user='ana'"), std::string::npos) << conn.conninfo;
        EXPECT_NE(conn.conninfo.find("dbname='clinica'"), std::string::npos) << conn.conninfo;
    }
    EXPECT_THROW(backups::split_password("postgresql://[::1"), std::invalid_argument);
}

// pg_dump replaced by a stand-in script that records how it was called.
TEST_F(BackupServiceTest, PgDumpGetsAnArgumentVectorAndThePasswordOnlyInItsEnvironment) {
    const std::string fake = dir_.file("fake_pg_dump");
    write_program(fake,
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir_.file("args") +
                      "\"\n"
                      "printf '%s' \"$PGPASSWORD\" > \"" +
                      dir_.file("pw") +
                      "\"\n"
                      "while [ \"$1\" != --file ]; do shift; done; echo 'SELECT 1;' > \"$2\"\n");
    configure({{"DATABASE_BACKEND", "postgresql"},
               {"POSTGRES_DSN", "postgresql://ana:p%40ss%2Fw%20rd@127.0.0.1:5433/clinica"},
               {"PG_DUMP_PATH", fake}});
    const auto item = service_->_dump_postgres(config_->POSTGRES_DSN, "postgres_backup");
    ASSERT_TRUE(item.ok) << item.path_or_message;
    // What pg_dump wrote, then this installation's seal.
    EXPECT_TRUE(read(item.path_or_message).starts_with("SELECT 1;\n\n-- sello de Ostrevia: "));
    EXPECT_TRUE(backups::volcado_sellado(item.path_or_message));
    EXPECT_EQ(read(dir_.file("pw")), "p@ss/w rd");
    const std::string args = read(dir_.file("args"));
    EXPECT_EQ(args.find("p@ss"), std::string::npos) << args;
    EXPECT_EQ(args.find("p%40ss"), std::string::npos) << args;
    // The options in their order; the file argument is a temporary name in the backup folder.
    const std::regex expected("--dbname\n([^\n]*)\n--format=plain\n--clean\n--if-exists\n--no-"
                              "owner\n--no-privileges\n--file\n" +
                              backups() + "/\\.postgres_backup_[0-9_-]+\\.sql\\.[0-9]+\\.part\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m, expected)) << args;
    for (const char *part : {"host='127.0.0.1'", "port='5433'", "dbname='clinica'", "user='ana'"}) {
        EXPECT_NE(m[1].str().find(part), std::string::npos) << m[1].str();
    }
}

// A dump's size is not known beforehand: its step shows the bytes written so far, and the whole
// at the end.
TEST_F(BackupServiceTest, ADumpShowsTheBytesWrittenAsItGoes) {
    const std::string fake = dir_.file("pg_dump_lento");
    write_program(fake,
                  "while [ \"$1\" != --file ]; do shift; done\n"
                  "printf 'SELECT 1;\\n' > \"$2\"; sleep 1.5; printf 'SELECT 2;\\n' >> \"$2\"\n");
    configure({{"DATABASE_BACKEND", "postgresql"},
               {"POSTGRES_DSN", "postgresql://u@127.0.0.1:1/db"},
               {"PG_DUMP_PATH", fake}});
    jobs::Trabajo trabajo;
    std::atomic<bool> done{false};
    std::vector<nlohmann::ordered_json> seen;
    std::thread watcher([&] {
        while (!done) {
            seen.push_back(trabajo.vista()["pasos"]);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const BackupRun run = service_->ejecutar_backup_automatico(&trabajo);
    done = true;
    watcher.join();
    EXPECT_EQ(run.cantidad, 1);
    const auto partial = nlohmann::ordered_json::parse(
        R"([{"nombre": "postgres_backup.sql", "hechos": 10, "total": null}])");
    EXPECT_NE(std::find(seen.begin(), seen.end(), partial), seen.end());
    // The whole: the 20 bytes pg_dump wrote and the seal after them.
    const auto size =
        static_cast<long long>(fs::file_size(backups() + "/" + names_in(backups()).at(0)));
    EXPECT_GT(size, 20);
    EXPECT_EQ(trabajo.vista()["pasos"],
              nlohmann::ordered_json(
                  {{{"nombre", "postgres_backup.sql"}, {"hechos", size}, {"total", size}}}));
}

TEST_F(BackupServiceTest, AFailedOrTimedOutDumpLeavesNoFile) {
    const std::string failing = dir_.file("failing");
    write_program(failing, "while [ \"$1\" != --file ]; do shift; done; echo parcial > \"$2\"\n"
                           "echo '  pg_dump: error: conexión rechazada  ' >&2; exit 1\n");
    const std::string quiet = dir_.file("quiet");
    write_program(quiet, "echo ' solo salida '; exit 2\n");
    // Sleeps in a child of its own: the whole process group must be ended at the limit.
    const std::string sleeper = dir_.file("sleeper");
    write_program(sleeper, "while [ \"$1\" != --file ]; do shift; done; echo parcial > \"$2\"\n"
                           "sleep 300 & echo $! > \"" +
                               dir_.file("child") + "\"; wait\n");
    struct Case {
        std::string program, message;
    };
    const std::vector<Case> cases = {
        {failing, "Error en pg_dump (postgres_backup): pg_dump: error: conexión rechazada"},
        {quiet, "Error en pg_dump (postgres_backup): solo salida"},
        {sleeper, "Error en pg_dump (postgres_backup): tiempo agotado"},
    };
    for (const auto &c : cases) {
        configure({{"DATABASE_BACKEND", "postgresql"},
                   {"POSTGRES_DSN", "postgresql://u:secreta@127.0.0.1:1/db"},
                   {"PG_DUMP_PATH", c.program},
                   {"BACKUP_PG_TIMEOUT", "1"}});
        const BackupRun run = service_->ejecutar_backup_automatico();
        EXPECT_EQ(run.cantidad, 0);
        EXPECT_EQ(run.avisos, std::vector<std::string>{c.message});
        EXPECT_TRUE(names_in(backups()).empty()) << ::testing::PrintToString(names_in(backups()));
    }
    // The sleeping child was ended with its parent (gone, or a zombie nobody has reaped yet).
    const std::string proc = "/proc/" + util::trim(read(dir_.file("child"))) + "/stat";
    EXPECT_TRUE(eventually([&] {
        const std::string stat = read(proc);
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    }));
}

TEST_F(BackupServiceTest, BackupLocalBacksUpTheMainDatabaseAndTrims) {
    EXPECT_EQ(service_->backup_local().message, config_->DATABASE_PATH + " no existe");
    make_database(config_->DATABASE_PATH, 2);
    const Result<void> r = service_->backup_local();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(fs::path(r.message).parent_path(), fs::path(backups()));
    EXPECT_EQ(Sqlite(r.message).count(), 2);

    configure({{"DATABASE_BACKEND", "postgresql"}});
    EXPECT_EQ(service_->backup_local().message, "POSTGRES_DSN no está configurado");
}

TEST(BackupThreadTest, ReportLine) {
    EXPECT_EQ(BackupThread::report({2, {}}), "[backup automático] 2 base(s) respaldada(s)");
    EXPECT_EQ(BackupThread::report({1, {"Destino secundario no disponible: /x", "otro"}}),
              "[backup automático] 1 base(s) respaldada(s) -- avisos: ['Destino secundario no "
              "disponible: /x', "
              "'otro']");
}

TEST(BackupThreadTest, StartedTwiceRunsOnceWithItsOwnConfigurationAndStops) {
    testing::TempDir a, b;
    const auto config_a = testing::install_test_config(
        a.path(), {{"SECRET_KEY", "k"}, {"BACKUP_FIRST_DELAY", "0"}, {"BACKUP_INTERVAL", "3600"}});
    make_database(config_a->DATABASE_PATH, 1);
    settings::set("backup_secondary_dir", a.file("externo"));
    // Another configuration installed later (as the next assembly of a test does).
    const auto config_b =
        testing::install_test_config(b.path(), {{"SECRET_KEY", "k"}, {"BACKUP_FIRST_DELAY", "0"}});
    make_database(config_b->DATABASE_PATH, 1);

    std::stringstream out;
    BackupThread thread;
    EXPECT_TRUE(thread.start(config_a, out));
    EXPECT_FALSE(thread.start(config_b, out));
    ASSERT_TRUE(eventually([&] { return thread.runs() >= 1; }));
    thread.stop();
    EXPECT_EQ(thread.runs(), 1u);
    // Its settings (the missing secondary folder) and its folders are those of configuration A.
    EXPECT_EQ(out.str(), "[backup automático] 1 base(s) respaldada(s) -- avisos: ['Destino "
                         "secundario no disponible: " +
                             a.file("externo") + "']\n");
    EXPECT_EQ(names_in(config_a->BACKUP_DIR).size(), 1u);
    EXPECT_TRUE(names_in(config_b->BACKUP_DIR).empty());
}

TEST(BackupThreadTest, StopEndsARunningDumpAndLeavesNoPartialFile) {
    testing::TempDir dir;
    const std::string sleeper = dir.file("sleeper");
    write_program(sleeper, "while [ \"$1\" != --file ]; do shift; done; echo parcial > \"$2\"\n"
                           "touch \"" +
                               dir.file("started") + "\"; sleep 300\n");
    const auto config =
        testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"},
                                                  {"BACKUP_FIRST_DELAY", "0"},
                                                  {"DATABASE_BACKEND", "postgresql"},
                                                  {"POSTGRES_DSN", "postgresql://u@127.0.0.1:1/db"},
                                                  {"PG_DUMP_PATH", sleeper}});
    std::stringstream out;
    {
        BackupThread thread;
        thread.start(config, out);
        ASSERT_TRUE(eventually([&] { return fs::exists(dir.file("started")); }));
    } // destroyed while pg_dump sleeps: stopped and joined
    EXPECT_EQ(out.str(),
              "[backup automático] 0 base(s) respaldada(s) -- avisos: ['Error en pg_dump "
              "(postgres_backup): cancelado']\n");
    EXPECT_TRUE(names_in(config->BACKUP_DIR).empty())
        << ::testing::PrintToString(names_in(config->BACKUP_DIR));
}

TEST(BackupThreadTest, TheProcessWideThreadStartsOnce) {
    testing::TempDir a, b;
    const auto config_a = testing::install_test_config(
        a.path(), {{"SECRET_KEY", "k"}, {"BACKUP_FIRST_DELAY", "0"}, {"BACKUP_INTERVAL", "3600"}});
    make_database(config_a->DATABASE_PATH, 1);
    const auto config_b =
        testing::install_test_config(b.path(), {{"SECRET_KEY", "k"}, {"BACKUP_FIRST_DELAY", "0"}});
    make_database(config_b->DATABASE_PATH, 1);
    ::testing::internal::CaptureStdout();
    _iniciar_backup_automatico(*config_a);
    _iniciar_backup_automatico(*config_b);
    const bool ran = eventually([&] { return names_in(config_a->BACKUP_DIR).size() == 1; });
    detener_backup_automatico();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran);
    EXPECT_EQ(printed, "[backup automático] 1 base(s) respaldada(s)\n");
    EXPECT_TRUE(names_in(config_b->BACKUP_DIR).empty());
}

} // namespace
} // namespace ostrevia
