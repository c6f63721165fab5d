/*
 * Makes the backups of the main, clinic and account databases, thins out old ones and lists those
 * present. A run holds the run mutex from start to end: it clears leftovers, collects Items
 * through pg_dump or SQLite copies, removes surplus files, then passes the successful ones on to
 * the secondary folder and the cloud. Dumps and copies are written under a temporary name and
 * renamed once complete. Failures of single backups travel as Items and end up as notices of the
 * run instead of stopping it. trabajo_mutex_ guards the attached job, which progress callbacks and
 * cancelar reach from other threads.
 */
#include "backups/backup_service.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_internal.hpp"
#include "backups/cloud_backup.hpp"
#include "backups/dump_seal.hpp"
#include "backups/pg_conninfo.hpp"
#include "backups/sqlite_copy.hpp"
#include "clinical/database.hpp"
#include "core/settings.hpp"
#include "core/shared_instance.hpp"
#include "db/jobs.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

using json = nlohmann::ordered_json;

namespace backups_internal {

namespace {
// At namespace scope, like everything a run uses: it must outlive the automatic thread, which is
// stopped and joined when the process ends.
std::mutex g_run_mutex;
} // namespace

// ejecutar_backup_automatico holds this mutex for its whole run. It is not recursive, so code that
// already holds it must not start a backup run.
std::mutex &run_mutex() {
    return g_run_mutex;
}

// Changes ASCII letters only and does not depend on the locale, so the bytes of UTF-8 characters
// pass through untouched.
std::string lower(std::string s) {
    for (auto &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The result includes the dot: "A.SQL" gives ".sql". A name without an extension gives an empty
// string.
std::string lower_extension(const std::string &filename) {
    return lower(fs::path(filename).extension().string());
}

// Puts a finished file under its final name in one step, so a reader of the folder never meets
// half a backup under that name. Both paths must lie on one file system, or the rename fails. The
// folder is synced after the rename because the rename changes the folder's entries.
void install_file(const std::string &temp, const std::string &final_path) {
    std::error_code ec;
    fs::rename(temp, final_path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error("No se pudo renombrar " + temp + ": " + ec.message());
    }
    backups::sync_folder(fs::path(final_path).parent_path().string());
}

// Prefers the error output, then the normal output, then a fixed text, so that a message built
// from it does not end in nothing.
std::string program_detail(const util::ProgramResult &r) {
    const std::string err = util::trim(r.err);
    if (!err.empty())
        return err;
    const std::string out = util::trim(r.out);
    if (!out.empty())
        return out;
    return "sin detalle";
}

} // namespace backups_internal

using namespace backups_internal;

namespace {

// prefix _ YYYY-MM-DD_HH-MM-SS . extension
const std::regex kStampedName(R"(^(.+)_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})\.([A-Za-z]+)$)");
// Matches what temp_name builds and captures the process id: ".a.db.4321.part" gives "4321". The
// two must change together, or leftovers are no longer recognised.
const std::regex kTemporaryName(R"(^\..+\.(\d+)\.part$)");

// The account store and the local registry: backed up together, under one time stamp.
const char *const kUsersPrefix = "usuarios_backup";
const char *const kRegistryPrefix = "registro_local_backup";
// The fixed part "tenant_" has seven characters, which is where the substr(7) calls below come
// from.
const std::regex kTenantFile(R"(^tenant_(.+)\.db$)");
const std::vector<std::string> kExtensions = {".sql", ".db"};

// is_regular_file follows links, so links are excluded by a test of their own. Both the listing
// and the clean-up rely on this filter.
bool is_backup_file(const fs::directory_entry &e) {
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.is_symlink(ec))
        return false;
    const std::string ext = lower_extension(e.path().filename().string());
    const auto &valid = BackupService::_extensions_validas();
    return std::find(valid.begin(), valid.end(), ext) != valid.end();
}

} // namespace

// A failure to create the folder is not raised here, so the service can still be constructed; it
// shows when a backup is written.
BackupService::BackupService(const Config &config)
    : database_path_(config.DATABASE_PATH), backup_dir_(config.BACKUP_DIR),
      data_dir_(config.DATA_DIR), upload_folder_(config.UPLOAD_FOLDER),
      max_backups_(config.MAX_BACKUPS), postgres_mode_(config.uses_postgresql()),
      postgres_dsn_(config.POSTGRES_DSN), pg_dump_path_(config.PG_DUMP_PATH),
      psql_path_(config.PSQL_PATH), pg_timeout_(config.BACKUP_PG_TIMEOUT),
      users_path_(config.USERS_DATABASE_PATH),
      registry_path_((fs::path(config.DATA_DIR) / ".rpi_registry.db").string()),
      nube_(cloud_backup::Destino::of(config)) {
    std::error_code ec;
    fs::create_directories(backup_dir_, ec);
}

const std::vector<std::string> &BackupService::_extensions_validas() {
    return kExtensions;
}

std::optional<std::string> BackupService::_pg_dump_bin() const {
    return util::find_program(pg_dump_path_);
}
std::optional<std::string> BackupService::_psql_bin() const {
    return util::find_program(psql_path_);
}

// Both flags are needed: a program run without a job watches cancel_, one with a job watches the
// job's own flag (see cancel_flag).
void BackupService::cancelar() {
    cancel_ = true;
    const std::lock_guard lock(trabajo_mutex_);
    if (trabajo_)
        trabajo_->pedir_detencion();
}

// The mutex is held over both the test of trabajo_ and its use, so the job cannot be detached in
// between by code that takes the same mutex.
bool BackupService::detenido() const {
    const std::lock_guard lock(trabajo_mutex_);
    return cancel_ || (trabajo_ && trabajo_->detener());
}

// Without an attached job the text goes nowhere.
void BackupService::informar(const std::string &categoria, const std::string &texto) {
    const std::lock_guard lock(trabajo_mutex_);
    if (trabajo_) {
        trabajo_->mensaje(texto);
        trabajo_->resultado(categoria, texto);
    }
}

// The pointer is used after the lock is released. It may point into the job, so it must not be
// kept beyond the run the job is attached to.
const std::atomic<bool> *BackupService::cancel_flag() const {
    const std::lock_guard lock(trabajo_mutex_);
    return trabajo_ ? &trabajo_->bandera() : &cancel_;
}

// Builds the progress callback handed to the copy and upload code; its result false asks that code
// to stop. The callback keeps this, so it must not outlive the service. The inner block lets go of
// trabajo_mutex_ before detenido takes it again, which would otherwise block the thread on itself.
backups::Avance BackupService::avance(const std::string &nombre) {
    return [this, nombre](long long hechos, long long total) {
        {
            const std::lock_guard lock(trabajo_mutex_);
            if (trabajo_)
                trabajo_->paso(nombre, hechos, total);
        }
        return !detenido();
    };
}

// Fixed width with the largest unit first, so comparing two stamps as text compares their times;
// _limpiar_backups_antiguos sorts by this. kStampedName expects exactly this form.
std::string BackupService::timestamp() const {
    return util::local_time("%Y-%m-%d_%H-%M-%S");
}

// A backup never replaces another file: two backups of one name in one second (two clinic ids
// that reduce alike, a restore of a pre_restore copy made this second) wait for the next second.
std::string BackupService::fresh_path(const std::string &nombre,
                                      const std::string &extension) const {
    // The steady clock keeps the five-second limit independent of changes to the system time,
    // although the stamp itself follows the local time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const std::string path =
            (fs::path(backup_dir_) / (nombre + "_" + timestamp() + extension)).string();
        std::error_code ec;
        // The temporary name is checked as well, so a file still being written under the same
        // stamp also counts as taken.
        if (!fs::exists(path, ec) && !fs::exists(temp_name(path), ec))
            return path;
        if (std::chrono::steady_clock::now() > give_up)
            throw std::runtime_error(path + " ya existe");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Like fresh_path for several names that must share one stamp. The stamp is read once per round,
// and if one path is taken the whole set waits for a later stamp. An empty list returns at once,
// so paths.front() below has an element.
std::vector<std::string> BackupService::fresh_paths(const std::vector<std::string> &nombres,
                                                    const std::string &extension) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const std::string stamp = timestamp();
        std::vector<std::string> paths;
        bool free = true;
        for (const auto &nombre : nombres) {
            const std::string path =
                (fs::path(backup_dir_) / (nombre + "_" + stamp + extension)).string();
            std::error_code ec;
            free = free && !fs::exists(path, ec) && !fs::exists(temp_name(path), ec);
            paths.push_back(path);
        }
        if (free)
            return paths;
        if (std::chrono::steady_clock::now() > give_up)
            throw std::runtime_error(paths.front() + " ya existe");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The temporary file sits in the folder of its final path, which keeps the rename in install_file
// within one file system. Its extension is .part, so is_backup_file passes over it, and the
// process id tells remove_stale_parts whose it is.
std::string BackupService::temp_name(const std::string &final_path) const {
    const fs::path p(final_path);
    return (p.parent_path() /
            ("." + p.filename().string() + "." + std::to_string(::getpid()) + ".part"))
        .string();
}

// Leftovers of runs that were cut short (the process was killed during a copy or an upload):
// temporary files in the backup folder, the secondary folder and its studies, and encrypted
// copies of uploads. A temporary file of a process that still runs belongs to that process's
// current run and stays; an encrypted copy exists only while an upload runs, and uploads run
// under the run mutex that the caller holds.
namespace {

// Whether the process id of a temporary name is ours or names no process that runs. Any number of
// digits may stand there in a folder others write to (an external disk): one too large for a
// process id names no process that runs.
bool left_by_ended_process(const std::string &digits) {
    // Up to nine digits give at most 999999999, which fits a 32-bit process id; longer ones become
    // -1 and skip the conversion, which could overflow.
    const long long pid = digits.size() > 9 ? -1 : std::stoll(digits);
    // Our own id counts as ended, because the caller holds the run mutex and has not begun to
    // write. Values up to 0 are settled before kill, which would take them for process groups.
    // Signal 0 only asks whether the process exists: ESRCH means it does not, while a refusal for
    // lack of permission means it runs.
    return pid == static_cast<long long>(::getpid()) || pid <= 0 ||
           (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

} // namespace

// Call it under the run mutex and before the run writes anything, since temporary files with this
// process's own id are removed too.
void BackupService::remove_stale_parts() const {
    std::vector<fs::path> folders = {backup_dir_};
    try {
        const auto destino = settings::get(data_dir_, "backup_secondary_dir");
        if (destino && destino->is_string() && !destino->get<std::string>().empty()) {
            folders.emplace_back(destino->get<std::string>());
            folders.push_back(fs::path(destino->get<std::string>()) / "estudios");
        }
    } catch (const std::exception &) {
        // no secondary folder to clean
    }
    for (const auto &folder : folders) {
        std::error_code ec;
        // A folder that is missing or cannot be opened sets ec and gives an empty loop, so an
        // unplugged disk does not stop the run.
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            std::error_code fe;
            if (!e.is_regular_file(fe) || e.is_symlink(fe))
                continue;
            std::smatch m;
            bool stale = false;
            if (std::regex_match(name, m, kTemporaryName)) {
                // Encrypted copies carry no process id and are looked for in the backup folder
                // only; an .enc file in the secondary folder stays.
                stale = left_by_ended_process(m[1].str());
            } else if (folder == fs::path(backup_dir_)) {
                stale = lower_extension(name) == ".enc";
            }
            if (stale) {
                std::error_code rm;
                fs::remove(e.path(), rm);
            }
        }
    }
    // The private folders of restores that a killed program left (this process's own restores
    // hold the run mutex, as the caller does).
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(data_dir_, ec)) {
        const std::string name = e.path().filename().string();
        std::error_code fe;
        std::smatch m;
        // remove_all takes a whole tree, so the entry must pass each test first: the restore
        // prefix, a real directory and not a link, and a temporary name whose process has ended.
        if (name.rfind(backups_internal::kRestoreFolder, 0) == 0 && e.is_directory(fe) &&
            !e.is_symlink(fe) && std::regex_match(name, m, kTemporaryName) &&
            left_by_ended_process(m[1].str())) {
            fs::remove_all(e.path(), fe);
        }
    }
}

// Dumps one PostgreSQL database to a temporary file and installs it under a fresh name. Failures
// come back as an Item with ok false and a message that names the backup.
BackupService::Item BackupService::_dump_postgres(const std::string &dsn,
                                                  const std::string &nombre) {
    const auto bin = _pg_dump_bin();
    if (!bin)
        return {false, "pg_dump no está disponible en el sistema", std::nullopt};
    const std::string failed = "Error en pg_dump (" + nombre + "): ";
    std::string final_path, temp;
    backups::PgConnection conn;
    try {
        final_path = fresh_path(nombre, ".sql");
        temp = temp_name(final_path);
        conn = backups::split_password(dsn);
    } catch (const std::exception &e) {
        return {false, failed + e.what(), std::nullopt};
    }
    // The password goes through the environment because a command line can be read by other users
    // of the machine; pg_dump reads PGPASSWORD through libpq.
    std::vector<std::pair<std::string, std::string>> env;
    if (conn.password)
        env.emplace_back("PGPASSWORD", *conn.password);
    // The dump's size is not known beforehand: its step shows the bytes written so far.
    const auto report = avance(nombre + ".sql");
    std::mutex watch_mutex;
    std::condition_variable watch_done;
    bool finished = false;
    // run_program blocks this thread, so a second one reports the size of the growing file every
    // half second. It borrows local variables by reference and must be joined before they go out
    // of scope.
    std::thread watcher([&] {
        std::unique_lock lock(watch_mutex);
        while (
            !watch_done.wait_for(lock, std::chrono::milliseconds(500), [&] { return finished; })) {
            std::error_code size_ec;
            const auto size = fs::file_size(temp, size_ec);
            // Before pg_dump has created the file the size cannot be read and 0 is reported. The
            // total of -1 stands for unknown.
            report(size_ec ? 0 : static_cast<long long>(size), -1);
        }
    });
    // --clean and --if-exists write drop statements that tolerate missing objects, so the dump can
    // be loaded over an existing database. --no-owner and --no-privileges keep it independent of
    // the roles on the original server.
    const auto r =
        util::run_program({*bin, "--dbname", conn.conninfo, "--format=plain", "--clean",
                           "--if-exists", "--no-owner", "--no-privileges", "--file", temp},
                          env, std::chrono::seconds(pg_timeout_), cancel_flag());
    {
        // Set under the mutex, so the change cannot fall between the watcher's test and its wait,
        // where the notification would be missed and the join would last until the next half
        // second.
        const std::lock_guard lock(watch_mutex);
        finished = true;
    }
    watch_done.notify_all();
    watcher.join();
    std::error_code ec;
    // The partial file goes first, whatever the cause. The causes are then told apart from the
    // start failure onwards, since a program that did not start has no output to quote.
    if (!r.started || r.timed_out || r.cancelled || r.exit_status != 0) {
        fs::remove(temp, ec);
        if (!r.started)
            return {false, failed + r.error, std::nullopt};
        if (r.timed_out)
            return {false, failed + "tiempo agotado", std::nullopt};
        if (r.cancelled)
            return {false, failed + "cancelado", std::nullopt};
        return {false, failed + program_detail(r), std::nullopt};
    }
    try {
        // Sealing and syncing work on the temporary file, so the final name appears only after
        // both have succeeded.
        backups::sellar_volcado(temp);
        backups::sync_file(temp);
        install_file(temp, final_path);
    } catch (const std::exception &e) {
        fs::remove(temp, ec);
        return {false, failed + e.what(), std::nullopt};
    }
    const auto size = static_cast<long long>(fs::file_size(final_path, ec));
    // Now that the size is known, equal values mark the step as complete.
    report(size, size);
    return {true, final_path, std::nullopt};
}

// fresh_path throws when no free name turns up in time; the handler turns that into a failed Item,
// so the remaining databases still get their turn.
BackupService::Item BackupService::_copy_sqlite(const std::string &sqlite_path,
                                                const std::string &nombre) {
    std::error_code ec;
    if (!fs::exists(sqlite_path, ec))
        return {false, sqlite_path + " no existe", std::nullopt};
    try {
        return copy_sqlite_to(sqlite_path, fresh_path(nombre, ".db"));
    } catch (const std::exception &e) {
        return {false, "No se pudo copiar " + sqlite_path + ": " + e.what(), std::nullopt};
    }
}

// Takes the final path from the caller, which lets collect_sqlite give two files one stamp. Both
// handlers remove the temporary file, and a stop gets a message of its own.
BackupService::Item BackupService::copy_sqlite_to(const std::string &sqlite_path,
                                                  const std::string &final_path) {
    std::error_code ec;
    const std::string temp = temp_name(final_path);
    try {
        backups::copy_database(sqlite_path, temp,
                               avance(fs::path(sqlite_path).filename().string()));
        install_file(temp, final_path);
    } catch (const Cancelado &) {
        fs::remove(temp, ec);
        return {false, "Copia de " + sqlite_path + " cancelada", std::nullopt};
    } catch (const std::exception &e) {
        fs::remove(temp, ec);
        return {false, "No se pudo copiar " + sqlite_path + ": " + e.what(), std::nullopt};
    }
    return {true, final_path, std::nullopt};
}

// The dump of the main connection gets no clinic id, and the run uploads only Items that have one,
// so it is not sent to the cloud. If the clinics cannot be listed, the dumps already made stay in
// the result beside the failure.
std::vector<BackupService::Item> BackupService::collect_postgres() {
    std::vector<Item> items;
    if (!postgres_dsn_.empty())
        items.push_back(_dump_postgres(postgres_dsn_, "postgres_backup"));
    try {
        // The clinic id in a file name is reduced as the clinics' SQLite files reduce it.
        const Database names(database_path_, data_dir_);
        for (const auto &c : tenant_registry::listar_clinicas_dsn(data_dir_)) {
            const std::string id = c.value("clinica_id", "");
            const std::string dsn = c.value("dsn", "");
            const std::string stem = fs::path(names.clinic_file(id)).stem().string(); // tenant_<id>
            // A stem of "tenant_5" gives the name "clinica_5_backup". The Item keeps the id as
            // registered, not the reduced form used in the file name.
            Item item = _dump_postgres(dsn, "clinica_" + stem.substr(7) + "_backup");
            item.clinica_id = id;
            items.push_back(std::move(item));
        }
    } catch (const std::exception &e) {
        items.push_back({false, std::string("No se pudo listar clínicas para backup: ") + e.what(),
                         std::nullopt});
    }
    return items;
}

std::vector<BackupService::Item> BackupService::collect_sqlite() {
    std::vector<Item> items;
    std::error_code ec;
    if (fs::exists(database_path_, ec)) {
        Item item = _copy_sqlite(database_path_, "historia_clinica_backup");
        try {
            const auto primary = settings::get(data_dir_, "primary_clinica_id");
            if (primary && primary->is_string() && !primary->get<std::string>().empty()) {
                item.clinica_id = primary->get<std::string>();
            }
        } catch (const std::exception &) {
            // no clinic: the main database is then backed up locally only
        }
        items.push_back(std::move(item));
    }
    // The paths are gathered before copying starts and then sorted, because a directory is read in
    // no particular order.
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(fs::path(data_dir_) / "data", ec)) {
        std::error_code fe;
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(fe) && std::regex_match(name, kTenantFile))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        // Checked between files, so a stop keeps the copies already finished.
        if (detenido())
            break;
        const std::string stem = f.stem().string();
        Item item = _copy_sqlite(f.string(), stem + "_backup");
        // The clinic id comes from the file name: "tenant_12" gives "12".
        item.clinica_id = stem.substr(7);
        items.push_back(std::move(item));
    }
    // The accounts (users, clinics, TV devices) and the local registry (device tokens, the
    // clinics' connection strings) belong together: one time stamp for both, so that a restore
    // takes the two of the same run.
    if (!detenido() && fs::exists(users_path_, ec)) {
        try {
            // Called for its side effect of creating the registry file; the list it returns is not
            // used.
            if (!fs::exists(registry_path_, ec))
                tenant_registry::listar_vpn_ips(
                    data_dir_); // made at its first use: an empty registry
            const auto paths = fresh_paths({kUsersPrefix, kRegistryPrefix}, ".db");
            Item users = copy_sqlite_to(users_path_, paths[0]);
            // After a failed copy of the accounts the registry is not tried. The empty Item only
            // fills the variable: the first branch below then reports the accounts' failure alone.
            Item registry =
                users.ok ? copy_sqlite_to(registry_path_, paths[1]) : Item{false, "", {}};
            if (!users.ok) {
                items.push_back(std::move(users));
            } else if (!registry.ok) {
                fs::remove(paths[0], ec); // half a pair restores nothing
                items.push_back(std::move(registry));
            } else {
                items.push_back(std::move(users));
                items.push_back(std::move(registry));
            }
        } catch (const std::exception &e) {
            items.push_back({false,
                             std::string("No se pudo copiar ") + users_path_ + ": " + e.what(),
                             std::nullopt});
        }
    }
    return items;
}

// Runs one complete backup; a second caller waits at the run mutex. with_job is declared after the
// lock and is therefore destroyed first, while the run mutex is still held.
BackupRun BackupService::ejecutar_backup_automatico(jobs::Trabajo *trabajo) {
    const std::lock_guard lock(run_mutex());
    const WithJob with_job(trabajo_mutex_, trabajo_, trabajo, cancel_);
    std::error_code ec;
    // The folder, not its parents: a data directory that is gone has nothing to back up.
    fs::create_directory(backup_dir_, ec);
    // Has to come before collecting, because it treats temporary files with our own process id as
    // leftovers.
    remove_stale_parts();

    const std::vector<Item> items = postgres_mode_ ? collect_postgres() : collect_sqlite();

    // The paths made in this run are kept from the clean-up, so the copies and uploads below still
    // find their files even with a small limit.
    std::set<std::string> made;
    for (const auto &i : items) {
        if (i.ok)
            made.insert(i.path_or_message);
    }
    try {
        // A failed clean-up is only logged: the new backups exist and still have to be copied and
        // uploaded.
        _limpiar_backups_antiguos(made);
    } catch (const std::exception &e) {
        std::cout << "Error limpiando backups: " << util::escape_control(e.what()) << std::endl;
    }

    BackupRun run;
    for (const auto &i : items) {
        if (!i.ok)
            run.avisos.push_back(i.path_or_message);
    }
    for (const auto &i : items) {
        if (!i.ok)
            continue;
        // Counted before the stop is checked, since the backup exists even if it is not passed on.
        ++run.cantidad;
        if (detenido())
            continue; // the backups stay; copies and uploads wait for the next run
        if (auto aviso = _copiar_a_destino_secundario(i.path_or_message))
            run.avisos.push_back(std::move(*aviso));
        if (i.clinica_id && !i.clinica_id->empty()) {
            if (auto aviso = _subir_a_nube(i.path_or_message, *i.clinica_id))
                run.avisos.push_back(std::move(*aviso));
        }
    }
    // The studies are mirrored in every run, whether or not a database was backed up.
    if (!detenido()) {
        if (auto aviso = _copiar_estudios_a_destino_secundario())
            run.avisos.push_back(std::move(*aviso));
    }
    return run;
}

// Returns nothing when the upload succeeded or is switched off, and a message otherwise. The last
// status is stored only after an attempt, so switching the upload off leaves the earlier status in
// place.
std::optional<std::string> BackupService::_subir_a_nube(const std::string &path,
                                                        const std::string &clinica_id) {
    try {
        const std::string nombre = "Subida de " + fs::path(path).filename().string();
        auto cifrado = avance("Cifrado de " + fs::path(path).filename().string());
        auto subida = avance(nombre);
        // One upload reports two stages, shown as separate steps: "cifrado" goes to the encryption
        // step, anything else to the upload step. A total of 0 or less is passed on as -1, for
        // unknown.
        const auto r = cloud_backup::subir_backup(
            nube_, clinica_id, path,
            [&](const std::string &etapa, long long hechos, long long total) {
                return etapa == "cifrado" ? cifrado(hechos, total)
                                          : subida(hechos, total > 0 ? total : -1);
            });
        if (!r)
            return std::nullopt; // cloud backup switched off
        settings::set(data_dir_, "cloud_backup_last_status", r->ok ? "ok" : "error");
        settings::set(data_dir_, "cloud_backup_last_at", util::local_timestamp());
        // A success stores an empty text, which clears the error of an earlier attempt.
        settings::set(data_dir_, "cloud_backup_last_error", r->ok ? "" : r->message);
        if (r->ok)
            return std::nullopt;
        return r->message;
    } catch (const std::exception &e) {
        return std::string("Error al subir backup a la nube: ") + e.what();
    }
}

// Thins each group of backups down to the configured number, oldest first, and leaves the paths in
// keep alone. Age comes from the stamp in the name, not from the file's time, which copying a file
// can change.
void BackupService::_limpiar_backups_antiguos(const std::set<std::string> &keep) {
    struct File {
        std::string stamp, name, path;
    };
    // Grouped by the part of the name before the stamp, so each database has its own allowance and
    // one with many backups does not push out those of another.
    std::map<std::string, std::vector<File>> groups;
    for (const auto &e : fs::directory_iterator(backup_dir_)) {
        if (!is_backup_file(e))
            continue;
        const std::string name = e.path().filename().string();
        std::smatch m;
        // A name without a time stamp has no age: it forms a group of its own and stays.
        if (!std::regex_match(name, m, kStampedName))
            continue;
        groups[m[1].str()].push_back({m[2].str(), name, e.path().string()});
    }
    // A negative setting would turn into a huge number as size_t and switch the clean-up off; it
    // counts as 0 instead, which leaves only the files in keep.
    const auto limit = static_cast<std::size_t>(std::max(max_backups_, 0));
    for (auto &[prefix, files] : groups) {
        // Oldest first; of equal stamps, the later name counts as newer.
        std::sort(files.begin(), files.end(), [](const File &a, const File &b) {
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
        });
        std::size_t remaining = files.size();
        // With five files and a limit of 3 the two oldest go and the loop ends at remaining 3. A
        // file in keep is skipped without lowering remaining, so a group can stay above the limit.
        for (const auto &f : files) {
            if (remaining <= limit)
                break;
            if (keep.count(f.path))
                continue;
            // Throws if the file cannot be removed; that ends the clean-up, and the caller logs
            // it.
            fs::remove(f.path);
            --remaining;
        }
    }
}

std::string BackupService::_etiqueta_amigable(const std::string &filename) {
    return lower_extension(filename) == ".sql" ? "Backup (Postgres)" : "Backup de la base de datos";
}

// Lists the backups newest first by modification time, and by name in descending order when the
// times are equal. An error while reading the folder is logged and gives an empty list, so the
// caller cannot tell it from a folder without backups.
std::vector<BackupEntry> BackupService::listar_backups() const {
    try {
        std::vector<BackupEntry> out;
        std::error_code ec;
        if (!fs::exists(backup_dir_, ec))
            return out;
        for (const auto &e : fs::directory_iterator(backup_dir_)) {
            if (!is_backup_file(e))
                continue;
            // One stat call supplies both size and time, so the two describe the same moment.
            struct stat st {};
            if (::stat(e.path().c_str(), &st) != 0)
                continue; // removed meanwhile
            const std::string name = e.path().filename().string();
            out.push_back({name, _etiqueta_amigable(name), static_cast<long long>(st.st_size),
                           st.st_mtime, e.path().string()});
        }
        std::sort(out.begin(), out.end(), [](const BackupEntry &a, const BackupEntry &b) {
            return a.date != b.date ? a.date > b.date : a.filename > b.filename;
        });
        return out;
    } catch (const std::exception &e) {
        std::cout << "Error listando backups: " << util::escape_control(e.what()) << std::endl;
        return {};
    }
}

// The constructor reads its settings once from the Config it is given, so changed settings take
// effect only through a newly built service; the lambda is how one is built.
BackupService &backup_service() {
    return instance_for_current_config<BackupService>(
        [](const Config &c) { return std::make_unique<BackupService>(c); });
}

} // namespace ostrevia
