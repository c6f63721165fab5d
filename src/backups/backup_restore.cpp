// Restore, the backup of the main database alone, and the copies to the secondary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "backups/backup_internal.hpp"
#include "backups/backup_schema.hpp"
#include "backups/backup_service.hpp"
#include "backups/dump_seal.hpp"
#include "backups/pg_conninfo.hpp"
#include "backups/sqlite_copy.hpp"
#include "backups/sqlite_handle.hpp"
#include "clinical/database.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "db/db_backend.hpp"
#include "db/jobs.hpp"
#include "util/private_files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

using namespace backups_internal;

namespace {

const char *const kNotFound = "Backup no encontrado";
const char *const kNotValid = "El archivo no es una copia de seguridad válida";
const char *const kNotSealed =
    "Esta copia de PostgreSQL no lleva el sello de esta instalación (la hizo otra instalación o "
    "una versión anterior, o se modificó después): no se restauró. Si confía en ella, "
    "restáurela fuera de la aplicación con psql.";

// The database a SQLite backup belongs to, by its name: the main database or one clinic's file.
#define OSTREVIA_STAMP R"(_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.[dD][bB]$)"
// A pre_restore copy counts as a backup of the main database, so a restore can itself be undone.
// The stamp must follow the prefix directly, so pre_restore_tenant_7 plus a stamp does not match
// here.
const std::regex kMainBackup("^(historia_clinica_backup|pre_restore)" OSTREVIA_STAMP);
// Group 1 is the clinic part: tenant_7_backup plus a stamp gives 7. It admits no dot or slash,
// which keeps the path later built from it inside the data folder.
const std::regex kClinicBackup("^tenant_([^./\\\\]+)_backup" OSTREVIA_STAMP);
const std::regex kClinicPreRestore("^pre_restore_tenant_([^./\\\\]+)" OSTREVIA_STAMP);
// The accounts and the local registry: a pair of one time stamp, restored together.
const std::regex kAccountPair(
    R"(^(usuarios_backup|registro_local_backup|pre_restore_usuarios|pre_restore_registro_local)_)"
    R"((\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})\.[dD][bB]$)");
#undef OSTREVIA_STAMP

// A bare file name: no folder part, no parent or current folder reference.
bool is_bare_name(const std::string &name) {
    // A std::string can hold a NUL, but the system's file calls would end the path there and open
    // another name than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The stores whose files a restore writes, each with its own schema code.
enum class Esquema { clinica, usuarios, registro };

// Brings the SQLite file at `path` (created when missing) to this version's schema of `esquema`
// with the store's own code, and leaves it one self-contained file (the store's connection put
// it in WAL mode), ready to be read through a read-only connection.
void preparar(Esquema esquema, const std::string &path) {
    switch (esquema) {
    case Esquema::clinica:
        Database::preparar_archivo(path);
        break;
    case Esquema::usuarios:
        AuthService::preparar_archivo(path);
        break;
    case Esquema::registro:
        tenant_registry::preparar_archivo(path);
        break;
    }
    const auto db = backups::open_database(path, SQLITE_OPEN_READWRITE);
    backups::exec(db.get(), "PRAGMA journal_mode=DELETE");
}

// A folder of DATA_DIR that only this user can enter, for one restore's copies, removed with
// everything in it when the object ends (or, after a crash, by the next run).
class CarpetaPrivada {
  public:
    explicit CarpetaPrivada(const std::string &data_dir)
        : path_((fs::path(data_dir) / (kRestoreFolder + util::to_hex(util::random_bytes(8)) + "." +
                                       std::to_string(::getpid()) + ".part"))
                    .string()) {
        util::ensure_private_dir(path_);
    }
    ~CarpetaPrivada() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    CarpetaPrivada(const CarpetaPrivada &) = delete;
    CarpetaPrivada &operator=(const CarpetaPrivada &) = delete;
    std::string archivo(const std::string &nombre) const {
        return (fs::path(path_) / nombre).string();
    }

  private:
    std::string path_;
};

std::string ajenos_text(const std::vector<std::string> &objetos) {
    return "La copia contiene objetos que esta versión no crea (" + backups::enumerar(objetos) +
           "): no se restauró.";
}

// The backup at `backup` copied into `carpeta` (what is checked is what is restored, whatever
// happens to the backups folder meanwhile), its schema compared with the one this version makes
// of `esquema`, then brought up to date by the store's own code as its next connection would.
// Gives the copy's path, or why it cannot be restored; throws Cancelado.
Result<std::string> copia_verificada(const std::string &backup, Esquema esquema,
                                     const CarpetaPrivada &carpeta, const std::string &nombre,
                                     const backups::Avance &avance) {
    const std::string copia = carpeta.archivo(nombre + ".db");
    const std::string referencia = carpeta.archivo(nombre + "_referencia.db");
    try {
        backups::restore_database(backup, copia, avance);
    } catch (const Cancelado &) {
        throw;
    } catch (const std::exception &) {
        return Result<std::string>::failure(kNotValid);
    }
    if (!backups::is_sound_database(copia))
        return Result<std::string>::failure(kNotValid);
    preparar(esquema, referencia);
    if (const auto ajenos = backups::objetos_ajenos(copia, referencia); !ajenos.empty())
        return Result<std::string>::failure(ajenos_text(ajenos));
    // Only this version's own objects are left: bringing the copy up to date runs nothing else.
    try {
        preparar(esquema, copia);
    } catch (const std::exception &e) {
        return Result<std::string>::failure("La copia no se pudo poner al día para esta versión (" +
                                            util::escape_control(e.what()) + "): no se restauró.");
    }
    if (const auto faltan = backups::tablas_incompletas(copia, referencia); !faltan.empty()) {
        return Result<std::string>::failure(
            "La copia tiene una forma que esta versión no sabe poner al día (" +
            backups::enumerar(faltan) + "): no se restauró.");
    }
    if (const auto ajenos = backups::objetos_ajenos(copia, referencia); !ajenos.empty())
        return Result<std::string>::failure(ajenos_text(ajenos));
    return Result<std::string>::success(copia);
}

// The folder of the secondary copy: absent when switched off (or unreadable).
std::optional<std::string> secondary_folder(const std::string &data_dir) {
    try {
        const auto value = settings::get(data_dir, "backup_secondary_dir");
        if (!value || !value->is_string() || value->get<std::string>().empty())
            return std::nullopt;
        return value->get<std::string>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> BackupService::_copiar_a_destino_secundario(const std::string &path) {
    const auto destino = secondary_folder(data_dir_);
    if (!destino)
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*destino, ec))
        return "Destino secundario no disponible: " + *destino;
    try {
        backups::copy_file(path, (fs::path(*destino) / fs::path(path).filename()).string(),
                           avance("Copia secundaria"));
    } catch (const Cancelado &) {
        return "Copia a " + *destino + " cancelada";
    } catch (const std::exception &e) {
        return "No se pudo copiar a " + *destino + ": " + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> BackupService::_copiar_estudios_a_destino_secundario() {
    const auto destino = secondary_folder(data_dir_);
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
            // Same size and times within 2 s: the same file. External disks formatted FAT or
            // exFAT keep modification times to 2 s, so an exact comparison would copy every
            // study again on every run.
            if (::stat(copy.c_str(), &b) == 0 && a.st_size == b.st_size &&
                std::llabs(static_cast<long long>(a.st_mtim.tv_sec) -
                           static_cast<long long>(b.st_mtim.tv_sec)) <= 2) {
                continue;
            }
            if (detenido())
                break;
            try {
                backups::copy_file(e.path().string(), copy.string(), avance("Estudios"));
            } catch (const Cancelado &) {
                break;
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

// Checks the name and the file, then chooses the restore by name: .sql goes to psql, a stamped
// accounts or registry name to the pair, and the rest to a single SQLite database. Refusals and
// errors come back as a failed Result with a text for the user.
Result<void> BackupService::restaurar_backup(const std::string &backup_filename,
                                             jobs::Trabajo *trabajo) {
    const std::lock_guard lock(run_mutex());
    // Declared after the lock, so it is destroyed before the lock is released: the next run cannot
    // have its job slot cleared by this one.
    const WithJob with_job(trabajo_mutex_, trabajo_, trabajo, cancel_);
    try {
        if (!is_bare_name(backup_filename))
            return Result<void>::failure(kNotFound);
        const fs::path path = fs::path(backup_dir_) / backup_filename;
        std::error_code ec;
        // symlink_status does not follow links, so a link in the backup folder is refused like a
        // missing file.
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status))
            return Result<void>::failure(kNotFound);
        if (lower_extension(backup_filename) == ".sql")
            return restore_postgres(backup_filename, path.string());
        // Must come before restore_sqlite, whose patterns do not include these names and would
        // refuse them.
        if (std::regex_match(backup_filename, kAccountPair))
            return restore_account_pair(backup_filename);
        return restore_sqlite(backup_filename, path.string());
    } catch (const Cancelado &) {
        return Result<void>::failure("Restauración cancelada: la base quedó como estaba");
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
    // psql runs the script whole, its own commands included: only a dump this installation
    // wrote, and the copy that was checked, not the file of the backups folder.
    const CarpetaPrivada carpeta(data_dir_);
    const std::string copia = carpeta.archivo("volcado.sql");
    backups::copy_file(path, copia, avance("Verificación de " + name));
    if (!backups::volcado_sellado(copia))
        return Result<void>::failure(kNotSealed);
    const auto conn = backups::split_password(postgres_dsn_);
    std::vector<std::pair<std::string, std::string>> env;
    if (conn.password)
        env.emplace_back("PGPASSWORD", *conn.password);
    // --no-psqlrc: a user's ~/.psqlrc must not change how the script runs.
    const auto r = util::run_program({*bin, "--no-psqlrc", "--dbname", conn.conninfo, "--set",
                                      "ON_ERROR_STOP=1", "--file", copia},
                                     env, std::chrono::seconds(pg_timeout_), cancel_flag());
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
    const CarpetaPrivada carpeta(data_dir_);
    const auto copia = copia_verificada(path, Esquema::clinica, carpeta, "copia",
                                        avance("Verificación de " + name));
    if (!copia.ok)
        return Result<void>::failure(copia.message);

    std::error_code ec;
    std::string kept;
    if (fs::exists(target, ec)) {
        const Item copy = _copy_sqlite(target, pre_restore_prefix);
        if (!copy.ok)
            return Result<void>::failure("Error al restaurar backup: " + copy.path_or_message);
        kept = fs::path(copy.path_or_message).filename().string();
    } else {
        fs::create_directories(fs::path(target).parent_path());
    }
    backups::restore_database(*copia.value, target,
                              avance("Restauración de " + fs::path(target).filename().string()));
    // The clinic database's schema is checked again at its next connection.
    Database::olvidar_esquemas();
    informar("info", "Se reemplazó " + target +
                         (kept.empty() ? "" : "; la copia anterior quedó en " + kept));
    return Result<void>::success("Backup restaurado exitosamente");
}

namespace {

// One kind of stored secret: where it is and how the administrator knows it.
struct SecretColumn {
    const char *table;
    // Names the row for the administrator; the update goes by rowid, so this value need not be
    // unique.
    const char *key;
    const char *column;
    const char *what; // "{what} {key}"
};

// The secrets the account store and the registry keep encrypted under the installation key.
const SecretColumn kUsersSecrets[] = {
    {"rpis", "nombre", "ssh_pass", "la contraseña SSH del televisor"},
};
// backup_tokens is listed twice because each of its two secrets is tested and cleared on its own.
const SecretColumn kRegistrySecrets[] = {
    {"clinica_dsn", "clinica_id", "dsn", "la cadena de conexión de la clínica"},
    {"rpi_registry", "token", "dsn", "la cadena de conexión del televisor"},
    {"backup_tokens", "clinica_id", "token", "el token de backup en la nube de la clínica"},
    {"backup_tokens", "clinica_id", "clave_derivada",
     "la clave de backup en la nube de la clínica"},
};

// Clears the secrets of `path` that this installation's key cannot open (the backup came from
// another computer, or the key was lost) and names them.
template <std::size_t N>
void clear_unreadable(const std::string &path, const SecretColumn (&columns)[N],
                      std::vector<std::string> &cleared) {
    db_backend::with_driver(db_backend::open_sqlite(path), [&](db_backend::CompatConnection &c) {
        for (const auto &col : columns) {
            auto cursor = c.cursor();
            const auto existing = db_backend::get_existing_columns(cursor, col.table);
            // A database without the secret's column or its key is skipped, because the SELECT
            // below would fail on it.
            if (existing.count(col.column) == 0 || existing.count(col.key) == 0)
                continue;
            // Fixed names of this list only, never input.
            const std::string select = std::string("SELECT rowid, ") + col.key + ", " + col.column +
                                       " FROM " + col.table + " WHERE " + col.column +
                                       " IS NOT NULL AND " + col.column + " <> ''";
            // NULL is what the SELECT leaves out, so a secret once cleared is not reported again
            // by a later restore step.
            const std::string clear = std::string("UPDATE ") + col.table + " SET " + col.column +
                                      " = NULL WHERE rowid = ?";
            // The rows are all fetched before the first UPDATE, so the table does not change under
            // a running SELECT.
            for (const auto &row : c.execute(select).fetchall()) {
                if (crypto_utils::secret_readable(row[2].as_text()))
                    continue;
                // Only the secret that cannot be read is lost; the row and its other columns stay.
                c.execute(clear, {row[0]});
                // A row of rpis named Sala is listed as: la contraseña SSH del televisor «Sala».
                cleared.push_back(std::string(col.what) + " «" + row[1].as_text() + "»");
            }
        }
    });
}

} // namespace

Result<void> BackupService::restore_account_pair(const std::string &name) {
    std::smatch m;
    std::regex_match(name, m, kAccountPair);
    const std::string stamp = m[2].str();
    const bool pre = m[1].str().rfind("pre_restore", 0) == 0;
    const fs::path folder(backup_dir_);
    const fs::path users_backup =
        folder / ((pre ? "pre_restore_usuarios_" : "usuarios_backup_") + stamp + ".db");
    const fs::path registry_backup =
        folder / ((pre ? "pre_restore_registro_local_" : "registro_local_backup_") + stamp + ".db");
    std::error_code ec;
    for (const auto &p : {users_backup, registry_backup}) {
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) {
            return Result<void>::failure(
                "Falta " + p.filename().string() +
                ": las cuentas y el registro local se restauran juntos, con las copias de la "
                "misma ejecución");
        }
    }
    // Both checked before either is touched.
    const CarpetaPrivada carpeta(data_dir_);
    const auto users =
        copia_verificada(users_backup.string(), Esquema::usuarios, carpeta, "usuarios",
                         avance("Verificación de " + users_backup.filename().string()));
    if (!users.ok)
        return Result<void>::failure(users.message);
    const auto registry =
        copia_verificada(registry_backup.string(), Esquema::registro, carpeta, "registro",
                         avance("Verificación de " + registry_backup.filename().string()));
    if (!registry.ok)
        return Result<void>::failure(registry.message);

    // The current pair is kept first, under one time stamp, so that it can be restored back.
    std::vector<std::string> kept;
    if (fs::exists(users_path_, ec) || fs::exists(registry_path_, ec)) {
        const auto paths =
            fresh_paths({"pre_restore_usuarios", "pre_restore_registro_local"}, ".db");
        const std::string sources[2] = {users_path_, registry_path_};
        for (int i = 0; i < 2; ++i) {
            if (!fs::exists(sources[i], ec))
                continue;
            const Item copy = copy_sqlite_to(sources[i], paths[static_cast<std::size_t>(i)]);
            if (!copy.ok) {
                for (const auto &k : kept)
                    fs::remove(folder / k, ec);
                return Result<void>::failure("Error al restaurar backup: " + copy.path_or_message);
            }
            kept.push_back(fs::path(copy.path_or_message).filename().string());
        }
    }
    backups::restore_database(
        *users.value, users_path_,
        avance("Restauración de " + fs::path(users_path_).filename().string()));
    backups::restore_database(
        *registry.value, registry_path_,
        avance("Restauración de " + fs::path(registry_path_).filename().string()));

    std::vector<std::string> cleared;
    clear_unreadable(users_path_, kUsersSecrets, cleared);
    clear_unreadable(registry_path_, kRegistrySecrets, cleared);

    std::string replaced = "Se reemplazaron " + users_path_ + " y " + registry_path_;
    if (!kept.empty()) {
        replaced += "; la copia anterior quedó en " + kept[0];
        if (kept.size() > 1)
            replaced += " y " + kept[1];
    }
    informar("info", replaced);
    if (!cleared.empty()) {
        std::string text = "Estos datos guardados no se pudieron leer con la clave de esta "
                           "instalación (.fernet_key) y se borraron; hay que volver a "
                           "escribirlos: ";
        for (std::size_t i = 0; i < cleared.size(); ++i)
            text += (i ? ", " : "") + cleared[i];
        informar("warning", text);
    }
    return Result<void>::success("Backup restaurado exitosamente");
}

// Backs up the main database alone, in PostgreSQL or SQLite form, and attaches no job. On success
// the result's message is the path of the new backup, otherwise the error text.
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
            // The backup is complete by now, so an error while removing old ones is printed and
            // does not change the result.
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
