// The administrator's page for the reminder message: the template with its placeholders, a
// preview with example data, saving and restoring the default.

#include <nlohmann/json.hpp>

#include "core/field_limits.hpp"
#include "core/settings.hpp"
#include "desk/agenda.hpp"
#include "desk/recordatorios.hpp"
#include "util/text.hpp"

namespace ostrevia::agenda {

namespace {

using Json = nlohmann::ordered_json;
using web::Request;
using web::Response;

// The endpoint name is the one `register_admin_recordatorios` gives to the GET route,
// "recordatorios" in the `admin` group; renaming that route without changing it here breaks the
// return from every save.
Response volver(Request &req, const std::string &message, const std::string &category) {
    return req.flash_and_redirect(message, category, "admin.recordatorios");
}

// Why a template cannot be stored, or "" when it can.
std::string problema(const std::string &plantilla) {
    if (util::trim(plantilla).empty())
        return "La plantilla no puede estar vacía.";
    // The length is counted in characters, not bytes, so "á" counts as one although UTF-8 stores
    // it in two. A text of exactly `kLargoMaximo` characters is accepted.
    if (util::utf8_length(plantilla) > recordatorios::kLargoMaximo) {
        return "La plantilla es demasiado larga (máximo " +
               std::to_string(recordatorios::kLargoMaximo) + " caracteres).";
    }
    return "";
}

Response pagina(Request &req) {
    const std::string plantilla = recordatorios::plantilla();
    Json marcadores = Json::array();
    // This list only tells the page which markers to show. The replacement itself happens in
    // `recordatorios::aplicar_plantilla`, so adding a marker here does not make it work in a
    // message.
    for (const char *m :
         {"{paciente}", "{fecha}", "{hora}", "{medico}", "{consultorio}", "{clinica}"}) {
        marcadores.push_back(m);
    }
    // `es_por_defecto` compares the texts and no flag is kept, so a saved template identical to
    // the default also counts as the default.
    return req.app->render(req, "admin_recordatorios.html",
                           {{"page_title", "Recordatorios"},
                            {"plantilla", plantilla},
                            {"plantilla_por_defecto", recordatorios::plantilla_por_defecto()},
                            {"es_por_defecto", plantilla == recordatorios::plantilla_por_defecto()},
                            {"vista_previa", recordatorios::aplicar_plantilla(
                                                 plantilla, recordatorios::datos_de_ejemplo())},
                            {"marcadores", std::move(marcadores)},
                            {"largo_maximo", recordatorios::kLargoMaximo}});
}

Response guardar(Request &req) {
    // Restoring comes before the checks because it ignores the submitted text: an empty or
    // overlong field in the form cannot block it.
    if (req.form("accion") == "restablecer") {
        settings::set(recordatorios::kClavePlantilla, recordatorios::plantilla_por_defecto());
        return volver(req, "Se restableció la plantilla predeterminada.", "success");
    }
    if (const auto largo = field_limits::excedido(req.form_params))
        return volver(req, *largo, "warning");
    // Trimming comes first so that the text checked by `problema` is exactly the text stored.
    const std::string plantilla = util::trim(req.form("plantilla"));
    if (const std::string error = problema(plantilla); !error.empty())
        return volver(req, error, "warning");
    settings::set(recordatorios::kClavePlantilla, plantilla);
    return volver(req, "Plantilla de recordatorio guardada.", "success");
}

// Renders the submitted text with the example data and stores nothing, so the template in use
// stays as it was until `guardar` runs.
Response vista_previa(Request &req) {
    if (const auto largo = field_limits::excedido(req.form_params))
        return volver(req, *largo, "warning");
    const std::string plantilla = util::trim(req.form("plantilla"));
    if (const std::string error = problema(plantilla); !error.empty()) {
        return Response::json({{"success", false}, {"message", error}}, 400);
    }
    return Response::json({{"success", true},
                           {"vista_previa", recordatorios::aplicar_plantilla(
                                                plantilla, recordatorios::datos_de_ejemplo())}});
}

} // namespace

void register_admin_recordatorios(web::RouteGroup &admin) {
    admin.route("/recordatorios", {"GET"}, "recordatorios", pagina);
    admin.route("/recordatorios", {"POST"}, "guardar_recordatorios", guardar);
    admin.route("/recordatorios/vista_previa", {"POST"}, "vista_previa_recordatorio", vista_previa);
}

} // namespace ostrevia::agenda
