/*
 * Serves the administrator's backup page, its form posts and the JSON calls of its script. Form
 * handlers change a setting or run a job to its end, flash texts and redirect to the page; the API
 * handlers start the same jobs on the runner's thread and answer at once with an id that the
 * script polls. Both ways go through backup_jobs, so a start during a running job gets that job.
 * The page and the list call build their rows with the same functions. Settings, the session's
 * active clinic and the job runner are read afresh in each request.
 */
#include "backups/backup_routes.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "accounts/license_client.hpp"
#include "accounts/request_context.hpp"
#include "accounts/tenant_registry.hpp"
#include "backups/backup_jobs.hpp"
#include "backups/backup_service.hpp"
#include "core/config.hpp"
#include "core/field_limits.hpp"
#include "core/settings.hpp"
#include "core/template_filters.hpp"
#include "db/jobs.hpp"

namespace ostrevia::backup_routes {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

// Below 1024 the count is printed whole; from there it is divided by 1024 until it fits a unit.
// 1536 gives 1.5 and so "1,5 KB"; 5242880 gives 5120 KB, then 5.0, so "5,0 MB".
std::string tamano_legible(long long bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The bound on the unit stops at TB, the last name in the table, so larger sizes stay in TB
    // with a number above 1024 instead of reading past the array.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    // "%.1f" writes no thousands separators, so the only point there can be is the decimal one,
    // which the Spanish page shows as a comma.
    for (auto &c : out) {
        if (c == '.')
            c = ',';
    }
    return out + " " + units[unit];
}

// Uses the computer's local time zone. localtime_r fills the caller's struct, so requests on
// several threads do not share a static buffer.
std::string fecha_legible(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
    return text;
}

namespace {

// A missing setting and one of another type both read as "", so callers need only one test for
// "not set".
std::string setting_text(const char *key) {
    const auto v = settings::get(key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Only a stored JSON true counts: the text "true" or the number 1 reads as off.
// configurar_backup_nube stores a real boolean to match.
bool setting_true(const char *key) {
    const auto v = settings::get(key);
    return v && v->is_boolean() && v->get<bool>();
}

// Gives "" when the session has no active clinic; callers must take that as "no clinic" and not as
// an id.
std::string active_clinic(const Request &req) {
    return req.session.get_text("active_clinica_id").value_or("");
}

// The token and the derived key are needed together: a row with one of them missing, null or empty
// counts as no credentials.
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

// Answering a post with a redirect means that reloading the page repeats the GET and not the
// backup or restore.
Response to_page(Request &req) {
    return Response::redirect(req.url_for("admin.admin_backups"));
}

// Looked up on each call and not kept, so it follows the data directory of the configuration
// installed at that moment.
jobs::Runner &runner() {
    return jobs::runner_for(current_config().DATA_DIR);
}

// "YYYY-MM-DD HH:MM:SS" as the pages show it: DD/MM/YYYY HH:MM.
std::string momento_legible(const std::string &momento) {
    if (momento.empty())
        return "";
    // For "2024-03-05 14:07:09", positions 0 to 9 are the date and 11 to 15 give "14:07". The
    // length test keeps substr(11) from throwing on a text that holds just a date, which is then
    // shown without a time.
    return template_filters::formatear_fecha_corta(momento.substr(0, 10)) +
           (momento.size() >= 16 ? " " + momento.substr(11, 5) : "");
}

std::string estado_legible(const std::string &estado) {
    if (estado == jobs::EN_CURSO)
        return "en curso";
    if (estado == jobs::TERMINADO)
        return "terminado";
    if (estado == jobs::CON_AVISOS)
        return "con avisos";
    if (estado == jobs::FALLIDO)
        return "fallido";
    if (estado == jobs::INTERRUMPIDO)
        return "interrumpido";
    // A state not listed above is shown as stored, so the row still says something.
    return estado;
}

// Who started a job, as the list of jobs shows it.
std::string quien(const Request &req) {
    const std::string name = req.session.get_text("display_name").value_or("");
    return name.empty() ? "administrador" : name;
}

// The form posts wait for their job and flash its result texts; a start that found a job running
// waited for that one instead and shows its result.
Response flash_job(Request &req, const jobs::Runner::Inicio &inicio) {
    if (!inicio.nuevo) {
        req.flash("Ya había un backup o una restauración en curso: no se inició otro trabajo. "
                  "Este es su resultado.",
                  "info");
    }
    // The job has ended by now, so its result texts are complete. If the runner no longer knows
    // the id, the user is just sent back to the page.
    if (const auto vista = runner().consultar(inicio.id)) {
        for (const auto &r : (*vista)["resultado"])
            req.flash(r.value("texto", ""), r.value("categoria", "info"));
    }
    return to_page(req);
}

// The page's two lists, as the page draws them and as its script draws them again after a job
// (api_listas_backups).
json filas_backups(const Request &req) {
    json backups = json::array();
    for (const auto &b : backup_service().listar_backups()) {
        backups.push_back(
            {{"filename", b.filename},
             {"label", b.label},
             {"size", b.size},
             {"size_legible", tamano_legible(b.size)},
             {"date", fecha_legible(b.date)},
             {"url_restaurar", req.url_for("admin.restaurar_backup", {{"filename", b.filename}})},
             {"confirmar", "¿Restaurar la copia " + b.filename +
                               "? Los datos actuales de esa base se reemplazan (antes se guarda "
                               "una copia pre_restore)."}});
    }
    return backups;
}

json filas_trabajos() {
    json trabajos = json::array();
    for (const auto &t : runner().recientes()) {
        const std::string tipo = t.value("tipo", "");
        const std::string estado = t.value("estado", "");
        // "fin" is tested for its type first because value() with a text default throws when the
        // key holds null; a job without an end time gets an empty cell. The key itself must exist,
        // since operator[] on a const object does not add it.
        trabajos.push_back(
            {{"id", t.value("id", "")},
             {"tipo_legible", tipo == "restaurar" ? "Restauración" : "Backup"},
             {"iniciado_por", t.value("iniciado_por", "")},
             {"inicio", momento_legible(t.value("inicio", ""))},
             {"fin", momento_legible(t["fin"].is_string() ? t["fin"].get<std::string>() : "")},
             {"estado_legible", estado_legible(estado)}});
    }
    return trabajos;
}

Response admin_backups(Request &req) {
    json backups = filas_backups(req);
    json trabajos = filas_trabajos();
    // The folder is tested with an error code, so an unplugged disk shows as not available instead
    // of making the page fail.
    const std::string secondary = setting_text("backup_secondary_dir");
    std::error_code ec;
    const std::string last_at = setting_text("cloud_backup_last_at");
    json ctx = {{"page_title", "Copias de seguridad"},
                {"backups", std::move(backups)},
                {"trabajos", std::move(trabajos)},
                {"trabajo_en_curso", runner().en_curso(backup_jobs::kGrupo).value_or("")},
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
                {"cloud_backup_last_at_legible", momento_legible(last_at)},
                {"cloud_backup_last_error", setting_text("cloud_backup_last_error")},
                {"cloud_backup_last_error_set", !setting_text("cloud_backup_last_error").empty()},
                {"cloud_backup_token_listo", has_cloud_credentials(active_clinic(req))}};
    return req.app->render(req, "admin_backups.html", std::move(ctx));
}

Response configurar_backup_secundario(Request &req) {
    // Checked before anything is stored, so a form with an overlong field leaves the setting as it
    // was.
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
    // An empty text is the off switch: the copy steps read this key when they run and skip the
    // secondary copy when it is empty.
    settings::set("backup_secondary_dir", ruta);
    req.flash(ruta.empty() ? "Backup secundario desactivado"
                           : "Destino de backup secundario actualizado",
              "success");
    return to_page(req);
}

Response configurar_backup_nube(Request &req) {
    // Browsers leave an unticked checkbox out of the form, so a missing field means off.
    const bool on = trim(req.form("cloud_backup_enabled")) == "on";
    // Stored before the credentials are looked at: the switch stays on even when the warning below
    // is shown.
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
    // The central service goes first and the local token is deleted only after it agrees. In the
    // other order, a failed call would leave the access valid there while this device had already
    // forgotten it.
    const auto r =
        license_client::revocar_backup_token(request_context::of(req).central_token, clinica_id);
    if (r.ok) {
        tenant_registry::eliminar_backup_token(clinica_id);
        req.flash("Acceso de este dispositivo revocado.", "success");
    } else {
        req.flash("No se pudo revocar: " + r.message, "danger");
    }
    return to_page(req);
}

// Runs on the request's own thread, so the response waits for the whole backup and flash_job finds
// a finished result.
Response ejecutar_backup_manual(Request &req) {
    return flash_job(req, backup_jobs::backup(backup_service(), current_config(), quien(req),
                                              /*en_este_hilo=*/true));
}

Response restaurar_backup(Request &req) {
    return flash_job(req, backup_jobs::restaurar(backup_service(), current_config(),
                                                 req.param("filename"), quien(req),
                                                 /*en_este_hilo=*/true));
}

// When "nuevo" is false the id is that of the job already running, so the script can follow it in
// the same way.
Response started(const jobs::Runner::Inicio &inicio) {
    return Response::json({{"id", inicio.id}, {"nuevo", inicio.nuevo}});
}

Response api_iniciar_backup(Request &req) {
    return started(backup_jobs::backup(backup_service(), current_config(), quien(req), false));
}

Response api_iniciar_restauracion(Request &req) {
    // The form field wins; the JSON body is read only when that field is missing or blank.
    std::string filename = trim(req.form("filename"));
    if (filename.empty()) {
        const json body = req.json();
        // The type is tested before get, which would throw on a number or null; such a body ends
        // in the 400 below.
        if (body.is_object() && body.contains("filename") && body["filename"].is_string())
            filename = trim(body["filename"].get<std::string>());
    }
    if (filename.empty())
        return Response::json({{"success", false}, {"message", "Falta el nombre del backup"}}, 400);
    return started(
        backup_jobs::restaurar(backup_service(), current_config(), filename, quien(req), false));
}

Response api_trabajo(Request &req) {
    const auto vista = runner().consultar(req.param("id"));
    if (!vista)
        return Response::json({{"success", false}, {"message", "Trabajo no encontrado"}}, 404);
    return Response::json(*vista);
}

Response api_listas_backups(Request &req) {
    return Response::json({{"backups", filas_backups(req)}, {"trabajos", filas_trabajos()}});
}

// Gives the runner's records unformatted, unlike filas_trabajos, which turns states and times into
// page texts.
Response api_trabajos(Request &) {
    json list = json::array();
    for (auto &t : runner().recientes())
        list.push_back(std::move(t));
    return Response::json({{"trabajos", std::move(list)}});
}

} // namespace

// The third argument is the name that url_for looks up after "admin.", as in to_page and
// filas_backups; renaming a route here breaks those links.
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
    // The same work as jobs that the page follows: start, then poll about once a second.
    admin.route("/api/trabajos", {"GET"}, "api_trabajos", api_trabajos);
    // Only the method keeps this path apart from GET /api/trabajos/{id}, whose pattern also fits
    // "backup".
    admin.route("/api/trabajos/backup", {"POST"}, "api_iniciar_backup", api_iniciar_backup);
    admin.route("/api/trabajos/restaurar", {"POST"}, "api_iniciar_restauracion",
                api_iniciar_restauracion);
    admin.route("/api/trabajos/{id}", {"GET"}, "api_trabajo", api_trabajo);
    // The page's lists, drawn again by its script when a job ends.
    admin.route("/api/backups/listas", {"GET"}, "api_listas_backups", api_listas_backups);
}

} // namespace ostrevia::backup_routes
