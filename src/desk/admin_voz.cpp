// The administrator's page for the spoken call of the waiting-room screens: on or off and the
// volume for each TV device (kept in its entry of the tenant registry, which the public feed
// reads) and for the screen opened with a signed-in session (an installation setting).

#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "desk/voz.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::voz {

namespace {

using Json = nlohmann::ordered_json;
using web::Request;
using web::Response;

Response volver(Request &req, const std::string &message, const std::string &category) {
    return req.flash_and_redirect(message, category, "admin.sala_voz");
}

// The form's volume (0 to 100), or nothing when it is not a whole number in that range.
std::optional<int> volumen_del_formulario(const Request &req) {
    const std::string texto = util::trim(req.form("voz_volumen"));
    if (texto.empty() || texto.size() > 3 ||
        texto.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int v = std::stoi(texto);
    if (v > 100)
        return std::nullopt;
    return v;
}

Response pagina(Request &req) {
    Json dispositivos = Json::array();
    for (const auto &d : auth_service().listar_rpis()) {
        const std::string token = util::text_of(d, "token");
        const auto entrada = tenant_registry::obtener_rpi(token);
        const Json ajuste = ajuste_dispositivo(entrada ? *entrada : Json::object());
        dispositivos.push_back(
            {{"id", d.value("id", Json(nullptr))},
             {"nombre", util::text_of(d, "nombre")},
             {"activa", ajuste["activa"]},
             {"volumen", ajuste["volumen"]},
             {"registrado", entrada.has_value()},
             {"url", req.url_for("admin.guardar_voz_rpi",
                                 {{"rpi_id", std::to_string(d.value("id", 0LL))}})}});
    }
    const Json sala = ajuste_sala();
    return req.app->render(req, "admin_sala_voz.html",
                           {{"page_title", "Voz de la sala de espera"},
                            {"dispositivos", std::move(dispositivos)},
                            {"sala_activa", sala["activa"]},
                            {"sala_volumen", sala["volumen"]}});
}

Response guardar_sala(Request &req) {
    const auto volumen = volumen_del_formulario(req);
    if (!volumen)
        return volver(req, "El volumen debe ser un número de 0 a 100.", "warning");
    guardar_ajuste_sala(req.form("voz_activa") == "1", *volumen);
    return volver(req, "Ajuste de voz de la pantalla con sesión guardado.", "success");
}

Response guardar_dispositivo(Request &req) {
    const auto volumen = volumen_del_formulario(req);
    if (!volumen)
        return volver(req, "El volumen debe ser un número de 0 a 100.", "warning");
    const long long rpi_id = req.param_int("rpi_id");
    for (const auto &d : auth_service().listar_rpis()) {
        if (d.value("id", 0LL) != rpi_id)
            continue;
        if (!tenant_registry::guardar_voz_rpi(util::text_of(d, "token"),
                                              req.form("voz_activa") == "1", *volumen))
            break;
        return volver(req, "Ajuste de voz de «" + util::text_of(d, "nombre") + "» guardado.",
                      "success");
    }
    return volver(req, "Dispositivo no encontrado", "danger");
}

} // namespace

void register_admin_routes(web::RouteGroup &admin) {
    // /admin/sala/voz, /admin/rpis/{rpi_id}/voz
    admin.route("/sala/voz", {"GET"}, "sala_voz", pagina);
    admin.route("/sala/voz", {"POST"}, "guardar_sala_voz", guardar_sala);
    admin.route("/rpis/{rpi_id:int}/voz", {"POST"}, "guardar_voz_rpi", guardar_dispositivo);
}

} // namespace ostrevia::voz
