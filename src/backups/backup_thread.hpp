#pragma once
// The automatic backup thread: one run `first_delay` after start, then one `interval` after each
// run ended, each reported with one "[backup automático] " line. The thread keeps the
// configuration it was started with: its service is made from it and passes it on. stop() wakes
// it, ends a running pg_dump or psql, waits for the run in progress and joins it; so does the
// destructor.

#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.hpp"

namespace ostrevia {

class BackupService;
struct BackupRun;

class BackupThread {
  public:
    BackupThread() = default;
    ~BackupThread();
    BackupThread(const BackupThread &) = delete;
    BackupThread &operator=(const BackupThread &) = delete;

    // Starts the thread unless this object has started one already; true when it started now.
    bool start(std::shared_ptr<const Config> config, std::ostream &out);
    void stop();
    // Runs finished so far.
    unsigned long runs() const;

    // The line printed after a run.
    static std::string report(const BackupRun &run);

  private:
    void loop(std::shared_ptr<const Config> config, std::ostream &out);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopping_ = false;
    unsigned long runs_ = 0;
    BackupService *service_ = nullptr; // the thread's own, while it runs
    std::thread thread_;
};

} // namespace ostrevia
