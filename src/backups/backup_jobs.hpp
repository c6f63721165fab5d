#pragma once
// Backups and restores as jobs of the data folder's job runner (db/jobs.hpp): the manual run,
// the automatic one and a restore exclude each other, so a start while one runs gives the running
// one. A job ends with the same texts the backup page flashes, as its result.

#include <string>

#include "core/config.hpp"
#include "db/jobs.hpp"

namespace ostrevia {

class BackupService;
struct BackupRun;

namespace backup_jobs {

// The group of every backup and restore job.
inline constexpr const char *kGrupo = "copias";

// The page's texts of a run, in order, as (category, text).
std::vector<std::pair<std::string, std::string>> textos(const BackupRun &run);

// A backup run of `service` on a thread of the runner (`en_este_hilo` false) or on the calling
// thread, which then returns at the end; then `resultado` gets the run, or `error` the text of
// an error that ended it. `service` must outlive the job.
jobs::Runner::Inicio backup(BackupService &service, const Config &config,
                            const std::string &usuario, bool en_este_hilo,
                            BackupRun *resultado = nullptr, std::string *error = nullptr);
// A restore of `filename` (a bare name of the backup folder), likewise.
jobs::Runner::Inicio restaurar(BackupService &service, const Config &config,
                               const std::string &filename, const std::string &usuario,
                               bool en_este_hilo);

} // namespace backup_jobs
} // namespace ostrevia
