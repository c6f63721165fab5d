#pragma once
// Upload of one local backup, encrypted, to the central account server's backup store. Runs
// without a signed-in session: the clinic's upload token and derived key come from the tenant
// registry. Never throws; the encrypted copy is removed on every path and the local backup file
// is never touched. Writes no setting: the caller records the outcome.

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace ostrevia {
struct Config;
}

namespace ostrevia::cloud_backup {

// Time to connect to the central server. The transfer itself has no overall limit: a large
// backup on a slow line takes as long as it takes, while an upload that stalls (less than
// 1 KiB/s for CLOUD_UPLOAD_STALL_SECONDS) fails.
inline constexpr long kConnectTimeoutMs = 60000;

// Told the stage ("cifrado" or "subida"), the bytes done and the total; false stops the work
// (the upload then fails with "Subida cancelada").
using Avance = std::function<bool(const std::string &etapa, long long hechos, long long total)>;

// Nothing when cloud backup is switched off (nothing was tried); otherwise the outcome, with the
// Spanish reason of a failure. The file is encrypted and sent from disk a block at a time.
// Where an upload goes and with what: the installation's data directory (its settings and
// registry), the central server and how long a stalled upload may wait.
struct Destino {
    std::string data_dir;
    std::string server_url;
    std::string ca_file;
    long long stall_seconds = 60;
    static Destino of(const Config &config);
};
std::optional<Result<void>> subir_backup(const Destino &destino, const std::string &clinica_id,
                                         const std::string &backup_path, const Avance &avance = {});

} // namespace ostrevia::cloud_backup
