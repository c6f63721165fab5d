#pragma once
// Steps shared by the files of the backup service.

#include <atomic>
#include <mutex>
#include <string>

#include "db/jobs.hpp"
#include "util/process.hpp"

namespace ostrevia::backups_internal {

// Held by every run, restore and backup_local of the process.
std::mutex &run_mutex();
// The start of the name of a restore's private folder in DATA_DIR:
// ".restauracion-<random>.<pid>.part".
inline constexpr const char *kRestoreFolder = ".restauracion-";
std::string lower(std::string s);
// The file name's extension in lower case, dot included.
std::string lower_extension(const std::string &filename);
// Renames a complete temporary file to its final name and makes the rename durable; removes the
// temporary file and throws std::runtime_error when the rename fails.
void install_file(const std::string &temp, const std::string &final_path);
// The program's standard error, else its standard output, else "sin detalle", trimmed.
std::string program_detail(const util::ProgramResult &r);

// Hands the job to the service for one run or restore (made under the run mutex).
class WithJob {
  public:
    WithJob(std::mutex &m, jobs::Trabajo *&slot, jobs::Trabajo *t, const std::atomic<bool> &cancel)
        : mutex_(m), slot_(slot) {
        const std::lock_guard lock(mutex_);
        slot_ = t;
        if (t && cancel)
            t->pedir_detencion();
    }
    ~WithJob() {
        const std::lock_guard lock(mutex_);
        slot_ = nullptr;
    }
    WithJob(const WithJob &) = delete;
    WithJob &operator=(const WithJob &) = delete;

  private:
    std::mutex &mutex_;
    jobs::Trabajo *&slot_;
};

} // namespace ostrevia::backups_internal
