#pragma once
// Local backups of every database this installation knows: the main database and the clinics'
// SQLite files, or in PostgreSQL mode POSTGRES_DSN and the clinics' connection strings of the
// tenant registry. Each new backup is copied to the optional secondary folder and, for a clinic,
// uploaded encrypted to the central server; the backup folder keeps MAX_BACKUPS files per
// database. Backups are restored onto the database they came from.
//
// In SQLite mode the account store (users.db) and the local registry (.rpi_registry.db) are
// backed up in every run as a pair with one time stamp, and restored only together. The
// installation key (.fernet_key) is never copied beside them.
//
// PostgreSQL dumps end with this installation's seal (dump_seal.hpp).
//
// Every backup is written under a temporary name (".<name>.<pid>.part") and renamed when
// complete, so the listing and the trim never see a partial file; leftovers of a program that
// was killed (temporary files, ".enc" copies of an upload) are removed by the next run. One
// run, restore or backup_local at a time per process: a call made during another waits for it.
// Safe to call from any thread. A run or restore given a job (db/jobs.hpp) reports its steps to
// it and stops soon after the job is asked to stop, removing what it was writing.

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backups/cloud_backup.hpp"
#include "backups/sqlite_copy.hpp"
#include "core/config.hpp"
#include "core/result.hpp"

namespace ostrevia {

namespace jobs {
class Trabajo;
}

struct BackupEntry {
    std::string filename; // bare file name
    std::string label;    // "Backup (Postgres)" or "Backup de la base de datos"
    long long size = 0;   // bytes
    std::time_t date = 0; // modification time
    std::string path;     // full path
};

// Result of a run: number of databases backed up, warnings in order.
struct BackupRun {
    int cantidad = 0;
    std::vector<std::string> avisos;
};

class BackupService {
  public:
    // Keeps the configuration's paths and settings; creates the backup folder when missing.
    explicit BackupService(const Config &config);

    // Backs up every known database, trims the folder, copies the new files to the secondary
    // folder and uploads the clinics' files. Failed items become warnings. Throws only on an
    // error none of these steps can turn into a warning.
    BackupRun ejecutar_backup_automatico(jobs::Trabajo *trabajo = nullptr);
    // Every backup file of the folder (".sql" and ".db", any case), newest first. Never throws.
    std::vector<BackupEntry> listar_backups() const;
    // Restores a bare file name of the backup folder onto its own database. Never throws. With a
    // job, its result also lists what was replaced and where the pre_restore copy is, and the
    // stored secrets that had to be cleared. What is restored is a private copy of the file,
    // checked first: a SQLite backup whose schema holds anything this version does not make
    // (backup_schema.hpp) and a PostgreSQL dump without this installation's seal (dump_seal.hpp)
    // are refused with a message, and nothing changes.
    Result<void> restaurar_backup(const std::string &backup_filename,
                                  jobs::Trabajo *trabajo = nullptr);
    // A backup of the main database alone, then the trim: (ok, path or message). Never throws.
    Result<void> backup_local();

    // Ends a running copy, dump, restore or upload soon (its item fails and leaves no file) and
    // makes later ones fail; for shutdown.
    void cancelar();

    // Internal steps, public for the tests.
    struct Item {
        bool ok = false;
        std::string path_or_message;
        std::optional<std::string> clinica_id;
    };
    Item _dump_postgres(const std::string &dsn, const std::string &nombre);
    Item _copy_sqlite(const std::string &sqlite_path, const std::string &nombre);
    std::optional<std::string> _copiar_a_destino_secundario(const std::string &path);
    // Mirrors uploads/estudios into <secondary folder>/estudios: new and changed files only. A
    // file counts as unchanged when the size is the same and the modification times differ by
    // at most 2 seconds (external disks with FAT or exFAT keep times to 2 seconds).
    std::optional<std::string> _copiar_estudios_a_destino_secundario();
    std::optional<std::string> _subir_a_nube(const std::string &path,
                                             const std::string &clinica_id);
    // Keeps MAX_BACKUPS files per database (the prefix of the name) and never a file of `keep`.
    void _limpiar_backups_antiguos(const std::set<std::string> &keep = {});
    static std::string _etiqueta_amigable(const std::string &filename);
    std::optional<std::string> _pg_dump_bin() const;
    std::optional<std::string> _psql_bin() const;
    static const std::vector<std::string> &_extensions_validas();

  private:
    std::string timestamp() const;
    std::string temp_name(const std::string &final_path) const;
    std::string fresh_path(const std::string &nombre, const std::string &extension) const;
    // Paths for several backups that share one time stamp (a pair restored together).
    std::vector<std::string> fresh_paths(const std::vector<std::string> &nombres,
                                         const std::string &extension) const;
    Item copy_sqlite_to(const std::string &sqlite_path, const std::string &final_path);
    void remove_stale_parts() const;
    Result<void> restore_account_pair(const std::string &name);
    // A text for the job's result and messages (nothing without a job).
    void informar(const std::string &categoria, const std::string &texto);
    // True once a stop was asked for (cancelar, or the job's stop).
    bool detenido() const;
    // The job's step `nombre`, as a progress callback that also tells whether to go on.
    backups::Avance avance(const std::string &nombre);
    const std::atomic<bool> *cancel_flag() const;
    std::vector<Item> collect_postgres();
    std::vector<Item> collect_sqlite();
    Result<void> restore_postgres(const std::string &name, const std::string &path);
    Result<void> restore_sqlite(const std::string &name, const std::string &path);

    std::string database_path_;
    std::string backup_dir_;
    std::string data_dir_;
    std::string upload_folder_;
    int max_backups_;
    bool postgres_mode_;
    std::string postgres_dsn_;
    std::string pg_dump_path_;
    std::string psql_path_;
    long long pg_timeout_;
    std::string users_path_;
    std::string registry_path_;
    cloud_backup::Destino nube_;
    std::atomic<bool> cancel_{false};
    // The job of the run or restore in progress (under the run mutex), or none.
    mutable std::mutex trabajo_mutex_;
    jobs::Trabajo *trabajo_ = nullptr;
};

// The shared instance for the installed configuration (a new one when another configuration is
// installed; earlier ones stay valid).
BackupService &backup_service();

// Starts the automatic backup thread, at most once per process: first run BACKUP_FIRST_DELAY
// seconds after the call, then BACKUP_INTERVAL seconds after each run ended. The thread keeps
// `config` for its whole life. It is stopped (and waited for) by detener_backup_automatico and
// at the end of the process.
void _iniciar_backup_automatico(const Config &config);
void detener_backup_automatico();

} // namespace ostrevia
