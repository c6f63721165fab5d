#include "backups/backup_thread.hpp"

#include <chrono>
#include <iostream>
#include <sstream>

#include "backups/backup_jobs.hpp"
#include "backups/backup_service.hpp"
#include "util/text.hpp"

namespace ostrevia {

BackupThread::~BackupThread() {
    stop();
}

bool BackupThread::start(std::shared_ptr<const Config> config, std::ostream &out) {
    std::lock_guard lock(mutex_);
    if (started_)
        return false;
    started_ = true;
    thread_ = std::thread([this, config = std::move(config), &out] { loop(config, out); });
    return true;
}

void BackupThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (service_)
            service_->cancelar();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

unsigned long BackupThread::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::string BackupThread::report(const BackupRun &run) {
    std::string line =
        "[backup automático] " + std::to_string(run.cantidad) + " base(s) respaldada(s)";
    if (!run.avisos.empty()) {
        line += " -- avisos: [";
        for (std::size_t i = 0; i < run.avisos.size(); ++i) {
            if (i)
                line += ", ";
            line += "'" + run.avisos[i] + "'";
        }
        line += "]";
    }
    return line;
}

void BackupThread::loop(std::shared_ptr<const Config> config, std::ostream &out) {
    // The service takes what it needs of this configuration (its data directory's settings and
    // registry, the central server), whatever configuration the process installs later.
    BackupService service(*config);
    std::unique_lock lock(mutex_);
    service_ = &service;
    auto wait = std::chrono::seconds(std::max<long long>(config->BACKUP_FIRST_DELAY, 0));
    while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
        lock.unlock();
        // A job like a manual run: one at a time, shown on the backup page. When a manual run
        // or a restore is going, this run waits for it and counts as done.
        std::string line;
        try {
            BackupRun run;
            std::string error;
            const auto inicio =
                backup_jobs::backup(service, *config, "automático", true, &run, &error);
            if (!inicio.nuevo)
                line = "[backup automático] había otro backup o restauración en curso";
            else if (!error.empty())
                line = "[backup automático] error: " + error;
            else
                line = report(run);
        } catch (const std::exception &e) {
            line = std::string("[backup automático] error: ") + e.what();
        }
        out << util::escape_control(line) << std::endl;
        lock.lock();
        ++runs_;
        wait = std::chrono::seconds(std::max<long long>(config->BACKUP_INTERVAL, 1));
    }
    service_ = nullptr;
}

namespace {

BackupThread &process_thread() {
    // Made on first use, so it is destroyed (stopped and joined) before the process-wide state
    // the runs use, which exists from the start.
    static BackupThread thread;
    return thread;
}

} // namespace

void _iniciar_backup_automatico(const Config &config) {
    process_thread().start(std::make_shared<const Config>(config), std::cout);
}

void detener_backup_automatico() {
    process_thread().stop();
}

} // namespace ostrevia
