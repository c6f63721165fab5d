#pragma once
// Upload of one local backup, encrypted, to the central account server's backup store. Runs
// without a signed-in session: the clinic's upload token and derived key come from the tenant
// registry. Never throws; the encrypted copy is removed on every path and the local backup file
// is never touched. Writes no setting: the caller records the outcome.

#include <optional>
#include <string>

#include "core/result.hpp"

namespace ostrevia::cloud_backup {

inline constexpr long kUploadTimeoutMs = 60000;

// Nothing when cloud backup is switched off (nothing was tried); otherwise the outcome, with the
// Spanish reason of a failure.
std::optional<Result<void>> subir_backup(const std::string &clinica_id,
                                         const std::string &backup_path);

} // namespace ostrevia::cloud_backup
