#include "backups/backup_routes.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "accounts/license_client.hpp"
#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "core/config.hpp"
#include "core/field_limits.hpp"
#include "core/settings.hpp"
#include "core/template_filters.hpp"

namespace ostrevia::backup_routes {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

std::string tamano_legible(long long bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    for (auto &c : out) {
        if (c == '.')
            c = ',';
    }
    return out + " " + units[unit];
}

std::string fecha_legible(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
    return text;
}

namespace {

std::string setting_text(const char *key) {
    const auto v = settings::get(key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

bool setting_true(const char *key) {
    const auto v = settings::get(key);
    return v && v->is_boolean() && v->get<bool>();
}

std::string active_clinic(const Request &req) {
    return req.session.get_text("active_clinica_id").value_or("");
}

bool has_cloud_credentials(const std::string &clinica_id) {
    if (clinica_id.empty())
        return false;
    const auto r = tenant_registry::obtener_backup_token(clinica_id);
    if (!r)
        return false;
    const auto token = r->find("token");
    const auto clave = r->find("clave_derivada");
    return token != r->end() && token->is_string() && !token->get<std::string>().empty() &&
           clave != r->end() && clave->is_string() && !clave->get<std::string>().empty();
}

Response to_page(Request &req) {
    return Response::redirect(req.url_for("admin.admin_backups"));
}

Response admin_backups(Request &req) {
    json backups = json::array();
    for (const auto &b : backup_service().listar_backups()) {
        backups.push_back(
            {{"filename", b.filename},
             {"label", b.label},
             {"size", b.size},
             {"size_legible", tamano_legible(b.size)},
             {"date", fecha_legible(b.date)},
             {"path", b.path},
             {"url_restaurar", req.url_for("admin.restaurar_backup", {{"filename", b.filename}})}});
    }
    const std::string secondary = setting_text("backup_secondary_dir");
    std::error_code ec;
    const std::string last_at = setting_text("cloud_backup_last_at");
    json ctx = {{"page_title", "Copias de seguridad"},
                {"backups", std::move(backups)},
                {"secondary_dir", secondary},
                {"secondary_dir_set", !secondary.empty()},
                {"secondary_dir_disponible",
                 !secondary.empty() && std::filesystem::is_directory(secondary, ec)},
                {"backup_interval_min", current_config().BACKUP_INTERVAL / 60},
                {"cloud_backup_enabled", setting_true("cloud_backup_enabled")},
                {"cloud_backup_last_status", setting_text("cloud_backup_last_status")},
                {"cloud_backup_last_ok", setting_text("cloud_backup_last_status") == "ok"},
                {"cloud_backup_last_at", last_at},
                {"cloud_backup_last_at_set", !last_at.empty()},
                {"cloud_backup_last_at_legible",
                 template_filters::formatear_fecha_corta(last_at.substr(0, 10)) +
                     (last_at.size() >= 16 ? " " + last_at.substr(11, 5) : "")},
                {"cloud_backup_last_error", setting_text("cloud_backup_last_error")},
                {"cloud_backup_last_error_set", !setting_text("cloud_backup_last_error").empty()},
                {"cloud_backup_token_listo", has_cloud_credentials(active_clinic(req))}};
    return req.app->render(req, "admin_backups.html", std::move(ctx));
}

Response configurar_backup_secundario(Request &req) {
    if (const auto largo = field_limits::excedido(req.form_params)) {
        req.flash(*largo, "danger");
        return to_page(req);
    }
    const std::string ruta = trim(req.form("secondary_dir"));
    std::error_code ec;
    if (!ruta.empty() && !std::filesystem::is_directory(ruta, ec)) {
        req.flash("La carpeta \"" + ruta +
                      "\" no existe o no es accesible ahora mismo. Se guardó igual -- si es un "
                      "disco externo, "
                      "conectalo y probá \"Backup ahora\".",
                  "warning");
    }
    settings::set("backup_secondary_dir", ruta);
    req.flash(ruta.empty() ? "Backup secundario desactivado"
                           : "Destino de backup secundario actualizado",
              "success");
    return to_page(req);
}

Response configurar_backup_nube(Request &req) {
    const bool on = trim(req.form("cloud_backup_enabled")) == "on";
    settings::set("cloud_backup_enabled", on);
    if (!on) {
        req.flash("Backup en la nube desactivado.", "success");
    } else if (!has_cloud_credentials(active_clinic(req))) {
        req.flash("Backup en la nube activado. Todavía no hay credenciales para este dispositivo "
                  "-- cerrá sesión y "
                  "volvé a entrar para terminar de activarlo.",
                  "warning");
    } else {
        req.flash("Backup en la nube activado.", "success");
    }
    return to_page(req);
}

Response revocar_backup_nube(Request &req) {
    const std::string clinica_id = active_clinic(req);
    if (clinica_id.empty()) {
        req.flash("No se pudo determinar la clínica activa.", "danger");
        return to_page(req);
    }
    const auto r = license_client::revocar_backup_token(clinica_id);
    if (r.ok) {
        tenant_registry::eliminar_backup_token(clinica_id);
        req.flash("Acceso de este dispositivo revocado.", "success");
    } else {
        req.flash("No se pudo revocar: " + r.message, "danger");
    }
    return to_page(req);
}

Response ejecutar_backup_manual(Request &req) {
    const BackupRun run = backup_service().ejecutar_backup_automatico();
    if (run.cantidad != 0) {
        req.flash("Backup completado: " + std::to_string(run.cantidad) + " base(s) respaldada(s).",
                  "success");
    }
    if (!run.avisos.empty()) {
        std::string text;
        for (std::size_t i = 0; i < run.avisos.size(); ++i)
            text += (i ? "; " : "") + run.avisos[i];
        req.flash("Avisos durante el backup: " + text, "warning");
    }
    if (run.cantidad == 0 && run.avisos.empty())
        req.flash("No se encontró ninguna base para respaldar.", "warning");
    return to_page(req);
}

Response restaurar_backup(Request &req) {
    const Result<void> r = backup_service().restaurar_backup(req.param("filename"));
    req.flash(r.message, r.ok ? "success" : "danger");
    return to_page(req);
}

} // namespace

void register_routes(web::RouteGroup &admin) {
    admin.route("/backups", {"GET"}, "admin_backups", admin_backups);
    admin.route("/backups/configurar", {"POST"}, "configurar_backup_secundario",
                configurar_backup_secundario);
    admin.route("/backups/nube/configurar", {"POST"}, "configurar_backup_nube",
                configurar_backup_nube);
    admin.route("/backups/nube/revocar", {"POST"}, "revocar_backup_nube", revocar_backup_nube);
    admin.route("/backups/ejecutar", {"POST"}, "ejecutar_backup_manual", ejecutar_backup_manual);
    // The name may hold "/": the service refuses anything but a bare name of the folder.
    admin.route("/backups/{filename:path}/restaurar", {"POST"}, "restaurar_backup",
                restaurar_backup);
}

} // namespace ostrevia::backup_routes
