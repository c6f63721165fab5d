// Restore, the backup of the main database alone, and the copies to the secondary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "backups/backup_internal.hpp"
#include "backups/backup_service.hpp"
#include "backups/pg_conninfo.hpp"
#include "backups/sqlite_copy.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

using namespace backups_internal;

namespace {

const char *const kNotFound = "Backup no encontrado";
const char *const kNotValid = "El archivo no es una copia de seguridad válida";

// The database a SQLite backup belongs to, by its name: the main database or one clinic's file.
#define OSTREVIA_STAMP R"(_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.[dD][bB]$)"
const std::regex kMainBackup("^(historia_clinica_backup|pre_restore)" OSTREVIA_STAMP);
const std::regex kClinicBackup("^tenant_([^./\\\\]+)_backup" OSTREVIA_STAMP);
const std::regex kClinicPreRestore("^pre_restore_tenant_([^./\\\\]+)" OSTREVIA_STAMP);
#undef OSTREVIA_STAMP

// A bare file name: no folder part, no parent or current folder reference.
bool is_bare_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Copies `from` to `to` through a temporary file beside `to`, keeping modification time and
// permission bits; `to` is replaced in one step.
void copy_file_safely(const fs::path &from, const fs::path &to) {
    const fs::path temp = to.parent_path() / ("." + to.filename().string() + "." +
                                              std::to_string(::getpid()) + ".part");
    std::error_code ec;
    try {
        fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0)
            throw std::runtime_error(std::string(from) + ": " + std::strerror(errno));
        ::chmod(temp.c_str(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
        backups::sync_file(temp.string());
        install_file(temp.string(), to.string());
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
}

// The folder of the secondary copy: absent when switched off (or unreadable).
std::optional<std::string> secondary_folder() {
    try {
        const auto value = settings::get("backup_secondary_dir");
        if (!value || !value->is_string() || value->get<std::string>().empty())
            return std::nullopt;
        return value->get<std::string>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> BackupService::_copiar_a_destino_secundario(const std::string &path) {
    const auto destino = secondary_folder();
    if (!destino)
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*destino, ec))
        return "Destino secundario no disponible: " + *destino;
    try {
        copy_file_safely(path, fs::path(*destino) / fs::path(path).filename());
    } catch (const std::exception &e) {
        return "No se pudo copiar a " + *destino + ": " + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> BackupService::_copiar_estudios_a_destino_secundario() {
    const auto destino = secondary_folder();
    std::error_code ec;
    const fs::path source = fs::path(upload_folder_) / "estudios";
    if (!destino || !fs::is_directory(*destino, ec) || !fs::is_directory(source, ec))
        return std::nullopt;
    const fs::path target = fs::path(*destino) / "estudios";
    int failed = 0;
    std::string first_error;
    try {
        fs::create_directories(target);
        for (const auto &e : fs::directory_iterator(source)) {
            std::error_code fe;
            if (!e.is_regular_file(fe) || e.is_symlink(fe))
                continue;
            const std::string name = e.path().filename().string();
            if (!name.empty() && name[0] == '.')
                continue; // our own temporary files
            const fs::path copy = target / name;
            struct stat a {
            }, b{};
            if (::stat(e.path().c_str(), &a) != 0)
                continue;
            if (::stat(copy.c_str(), &b) == 0 && a.st_size == b.st_size &&
                a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec) {
                continue;
            }
            try {
                copy_file_safely(e.path(), copy);
            } catch (const std::exception &err) {
                if (failed++ == 0)
                    first_error = err.what();
            }
        }
    } catch (const std::exception &e) {
        return "No se pudieron copiar los estudios a " + *destino + ": " + e.what();
    }
    if (failed == 0)
        return std::nullopt;
    return "No se pudieron copiar " + std::to_string(failed) + " estudio(s) a " + *destino + ": " +
           first_error;
}

Result<void> BackupService::restaurar_backup(const std::string &backup_filename) {
    const std::lock_guard lock(run_mutex());
    try {
        if (!is_bare_name(backup_filename))
            return Result<void>::failure(kNotFound);
        const fs::path path = fs::path(backup_dir_) / backup_filename;
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status))
            return Result<void>::failure(kNotFound);
        if (lower_extension(backup_filename) == ".sql")
            return restore_postgres(backup_filename, path.string());
        return restore_sqlite(backup_filename, path.string());
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al restaurar backup: ") + e.what());
    }
}

Result<void> BackupService::restore_postgres(const std::string &name, const std::string &path) {
    if (name.rfind("clinica_", 0) == 0) {
        return Result<void>::failure("Este backup es de la base PostgreSQL de una clínica: "
                                     "restauralo fuera de la aplicación con psql.");
    }
    if (postgres_dsn_.empty())
        return Result<void>::failure("POSTGRES_DSN no está configurado");
    const auto bin = _psql_bin();
    if (!bin)
        return Result<void>::failure("psql no está disponible en el sistema");
    const auto conn = backups::split_password(postgres_dsn_);
    std::vector<std::pair<std::string, std::string>> env;
    if (conn.password)
        env.emplace_back("PGPASSWORD", *conn.password);
    // --no-psqlrc: a user's ~/.psqlrc must not change how the script runs.
    const auto r = util::run_program({*bin, "--no-psqlrc", "--dbname", conn.conninfo, "--set",
                                      "ON_ERROR_STOP=1", "--file", path},
                                     env, std::chrono::seconds(pg_timeout_), &cancel_);
    const std::string failed = "Error al restaurar backup PostgreSQL: ";
    if (!r.started)
        return Result<void>::failure(failed + r.error);
    if (r.timed_out)
        return Result<void>::failure(failed + "tiempo agotado");
    if (r.cancelled)
        return Result<void>::failure(failed + "cancelado");
    if (r.exit_status != 0)
        return Result<void>::failure(failed + program_detail(r));
    return Result<void>::success("Backup PostgreSQL restaurado exitosamente");
}

Result<void> BackupService::restore_sqlite(const std::string &name, const std::string &path) {
    std::smatch m;
    std::string target;
    std::string pre_restore_prefix;
    if (std::regex_search(name, m, kMainBackup)) {
        target = database_path_;
        pre_restore_prefix = "pre_restore";
    } else if (std::regex_search(name, m, kClinicBackup) ||
               std::regex_search(name, m, kClinicPreRestore)) {
        target = (fs::path(data_dir_) / "data" / ("tenant_" + m[1].str() + ".db")).string();
        pre_restore_prefix = "pre_restore_tenant_" + m[1].str();
    } else {
        return Result<void>::failure(kNotValid);
    }
    if (!backups::is_sound_database(path))
        return Result<void>::failure(kNotValid);

    std::error_code ec;
    if (fs::exists(target, ec)) {
        const Item copy = _copy_sqlite(target, pre_restore_prefix);
        if (!copy.ok)
            return Result<void>::failure("Error al restaurar backup: " + copy.path_or_message);
    } else {
        fs::create_directories(fs::path(target).parent_path());
    }
    backups::restore_database(path, target);
    return Result<void>::success("Backup restaurado exitosamente");
}

Result<void> BackupService::backup_local() {
    const std::lock_guard lock(run_mutex());
    try {
        Item item;
        if (postgres_mode_) {
            if (postgres_dsn_.empty())
                return Result<void>::failure("POSTGRES_DSN no está configurado");
            item = _dump_postgres(postgres_dsn_, "postgres_backup");
        } else {
            item = _copy_sqlite(database_path_, "historia_clinica_backup");
        }
        if (item.ok) {
            try {
                _limpiar_backups_antiguos({item.path_or_message});
            } catch (const std::exception &e) {
                std::cout << "Error limpiando backups: " << util::escape_control(e.what())
                          << std::endl;
            }
        }
        return {item.ok, item.path_or_message};
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error en backup: ") + e.what());
    }
}

} // namespace ostrevia
