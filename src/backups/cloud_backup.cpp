/*
 * Encrypts one backup file of a clinic and uploads it to the central server as a multipart POST,
 * turning each outcome into a result with a message for the user. The upload goes ahead only when
 * the data directory's setting allows it and the clinic has both a stored token and a key. The
 * encrypted copy lives beside the backup for the length of the call, and a guard object deletes it
 * on every way out. Encryption and upload report to the same progress callback, which can stop
 * either one.
 */
#include "backups/cloud_backup.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "accounts/tenant_registry.hpp"
#include "core/cloud_backup_crypto.hpp"
#include "core/config.hpp"
#include "core/settings.hpp"
#include "util/http_client.hpp"
#include "util/json_text.hpp"
#include "web/http.hpp"

namespace fs = std::filesystem;

namespace ostrevia::cloud_backup {

using json = nlohmann::ordered_json;

namespace {

const char *const kNoCredentials =
    "No hay credenciales de backup en la nube cacheadas -- iniciá sesión de nuevo.";

const char *const kCancelled = "Subida cancelada";

using util::text_of;

// Removes the encrypted copy whatever happened to the upload.
class RemoveOnExit {
  public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        // The error code overload keeps the destructor from throwing. A missing file is normal
        // here, since the upload may end before anything was encrypted.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would delete the file when it went away, while the original still needed it.
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;

  private:
    std::string path_;
};

// Success takes both status 200 and a JSON object whose "success" is the boolean true; the string
// "true" does not count. Parsing without exceptions lets an HTML error page with status 502 end as
// "HTTP 502", while a "message" string in the reply replaces that text.
Result<void> judge(const util::HttpResponse &res) {
    const json reply = json::parse(res.body, nullptr, false);
    if (res.status == 200 && reply.is_object() &&
        reply.value("success", json(false)) == json(true)) {
        return Result<void>::success("");
    }
    std::string mensaje = "HTTP " + std::to_string(res.status);
    if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
        mensaje = reply["message"].get<std::string>();
    }
    return Result<void>::failure("Error del servidor de backups: " + mensaje);
}

} // namespace

Destino Destino::of(const Config &config) {
    // Filled by position, so the order must follow the fields of Destino.
    return {config.DATA_DIR, config.LICENSE_SERVER_URL, config.LICENSE_SERVER_CA_FILE,
            config.CLOUD_UPLOAD_STALL_SECONDS};
}

std::optional<Result<void>> subir_backup(const Destino &destino, const std::string &clinica_id,
                                         const std::string &backup_path, const Avance &avance) {
    const std::string enc_path = backup_path + ".enc";
    // Declared before the try block so that it also covers the returns from the handlers.
    const RemoveOnExit remove_enc(enc_path);
    try {
        const auto enabled = settings::get(destino.data_dir, "cloud_backup_enabled");
        // No value means uploads are off, which callers can tell from a failure. A missing setting
        // counts as off.
        if (!enabled || *enabled != json(true))
            return std::nullopt;

        const auto credenciales =
            tenant_registry::obtener_backup_token(destino.data_dir, clinica_id);
        const std::string token = credenciales ? text_of(*credenciales, "token") : "";
        const std::string clave = credenciales ? text_of(*credenciales, "clave_derivada") : "";
        // Checked before encrypting, so no work is spent on an upload that cannot be authorised.
        if (token.empty() || clave.empty())
            return Result<void>::failure(kNoCredentials);

        const auto [path, sha256] = cloud_backup_crypto::cifrar_archivo(
            backup_path, clave, [&](long long hechos, long long total) {
                return !avance || avance("cifrado", hechos, total);
            });
        util::HttpRequest req;
        req.method = "POST";
        req.url =
            destino.server_url + "/api/backups/" + web::percent_encode(clinica_id) + "/upload";
        req.headers = {{"Authorization", "Bearer " + token}};
        req.timeout_ms = 0;
        req.connect_timeout_ms = kConnectTimeoutMs;
        req.low_speed_seconds = static_cast<long>(destino.stall_seconds);
        req.low_speed_bytes = 1024;
        req.ca_file = destino.ca_file;
        if (avance) {
            req.on_upload = [&](long long sent, long long total) {
                return avance("subida", sent, total);
            };
        }
        const json meta = {{"sha256", sha256}, {"crypto_version", 1}, {"origen", "desktop"}};
        req.multipart = {
            {"file", "", fs::path(path).filename().string(), "application/octet-stream", path},
            {"meta", meta.dump(), "", "", ""}};
        util::HttpResponse res;
        try {
            res = util::http_request(req);
        } catch (const util::TransportError &e) {
            if (e.cancelled())
                return Result<void>::failure(kCancelled);
            std::string detail = e.what();
            // Only a stalled transfer gets this wording; other timeouts, such as one while
            // connecting, keep the library's own text.
            if (e.timed_out() && detail.find("too slow") != std::string::npos) {
                detail = "la subida estuvo detenida " + std::to_string(destino.stall_seconds) +
                         " segundos (menos de 1 KiB/s)";
            }
            return Result<void>::failure("No se pudo conectar con el servidor de backups: " +
                                         detail);
        }
        return judge(res);
    } catch (const Cancelado &) {
        return Result<void>::failure(kCancelled);
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al cifrar/subir el backup: ") + e.what());
    }
}

} // namespace ostrevia::cloud_backup
