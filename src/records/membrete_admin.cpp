/*
 * Draws the administrator's letterhead page and saves its two kinds of form: the clinic's own data
 * with an optional logo, and the professional data of one doctor. The page and the letterhead save
 * share one address, and the handler passes a POST on to the saving function. Each save, refused
 * or not, ends in a flash message and a redirect to the page, which then reads the stored values
 * again. The doctors listed and the doctors that may be edited come from the same merged map.
 */
#include "records/membrete_admin.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/cuenta_routes.hpp"
#include "accounts/request_context.hpp"
#include "accounts/tenant_registry.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "records/medico_common.hpp"
#include "records/pdf/layout.hpp"
#include "util/text.hpp"

namespace ostrevia::membrete_admin {

namespace {

using Json = nlohmann::ordered_json;
using medico_routes::detail::texto;
using web::Request;
using web::Response;

// The exact limit for the logo file; the route's body limit is derived from it, so both move
// together.
constexpr std::uintmax_t kMaxLogo = 1024 * 1024;
// Each name serves as form field, key of the stored letterhead and key given to the template, so
// all three must agree.
const char *const kCampos[] = {"nombre_impreso", "direccion", "localidad", "telefono", "email"};

// The clinic's doctors by username: the local accounts and the clinic's staff cache, which the
// desk fills from the central server's list.
std::map<std::string, Json> medicos_de_la_clinica(const Request &req) {
    std::map<std::string, Json> out;
    for (const auto &m : auth_service().listar_medicos())
        out[texto(m["username"])] = m;
    // Runs second, so for a username present in both sources the clinic's entry replaces the local
    // one. `user_of(req)` is dereferenced without a check, which requires a signed-in user.
    for (const auto &m : tenant_registry::listar_medicos_clinica(user_of(req)->clinica_id()))
        out[texto(m["username"])] = m;
    return out;
}

Response a_la_pagina(Request &req, const std::string &mensaje, const std::string &categoria) {
    req.flash(mensaje, categoria);
    return Response::redirect(req.url_for("admin.membrete"));
}

Response guardar_membrete(Request &req);

Response membrete(Request &req) {
    if (req.method == "POST")
        return guardar_membrete(req);
    Json actual = request_context::records(req).get_membrete();
    Json valores = Json::object();
    for (const char *c : kCampos)
        valores[c] = actual.is_object() ? texto(actual[c]) : "";
    // A blank printed name is prefilled with the place that documents would show. This fills only
    // the form; nothing is stored until the administrator saves.
    if (util::trim(texto(valores["nombre_impreso"])).empty())
        valores["nombre_impreso"] = medico_routes::detail::lugar_del_documento(req);
    const bool hay_logo = actual.is_object() && actual["logo_digest"].is_string();
    Json medicos = Json::array();
    for (const auto &[username, m] : medicos_de_la_clinica(req)) {
        // A doctor without saved data may yield something other than an object; the template then
        // gets an empty one and can treat every doctor alike.
        Json datos = request_context::records(req).get_datos_profesionales(username);
        medicos.push_back(
            {{"username", username},
             {"display_name", texto(m["display_name"])},
             {"datos", datos.is_object() ? datos : Json::object()},
             {"url", req.url_for("admin.profesional_usuario", {{"username", username}})}});
    }
    return req.app->render(req, "admin_membrete.html",
                           {{"page_title", "Membrete"},
                            {"membrete", valores},
                            {"hay_logo", hay_logo},
                            {"medicos", medicos},
                            {"hay_medicos", !medicos.empty()}});
}

Response guardar_membrete(Request &req) {
    if (const auto largo = field_limits::excedido(req.form_params))
        return a_la_pagina(req, *largo, "danger");
    Json datos = Json::object();
    for (const char *c : kCampos)
        datos[c] = util::trim(req.form(c));
    std::optional<Database::Logo> logo;
    const web::UploadedFile *archivo = req.file("logo");
    // Browsers send a file part with an empty name when no file was chosen, so that case counts as
    // no new logo.
    if (archivo && !archivo->filename.empty()) {
        // Checked before the image is read and decoded. A file of exactly 1,048,576 bytes passes;
        // one byte more is refused.
        if (archivo->size > kMaxLogo)
            return a_la_pagina(req, "El logo no puede superar 1 MiB", "danger");
        // Stored re-encoded and bounded, so that no document carries more than a logo needs.
        try {
            pdf::PreparedImage listo = pdf::prepare_logo(archivo->read());
            // The content type is that of the prepared image, not the one the browser declared, so
            // it matches the stored bytes.
            logo = Database::Logo{std::move(listo.bytes), std::move(listo.content_type)};
        } catch (const pdf::ImageTooLargeError &) {
            return a_la_pagina(req,
                               "El logo no puede medir más de " +
                                   std::to_string(pdf::kMaxImageSide) +
                                   " píxeles de ancho ni de alto",
                               "danger");
        } catch (const pdf::PdfError &) {
            return a_la_pagina(req, "El logo debe ser una imagen PNG o JPEG válida", "danger");
        }
    }
    // A new logo wins over the removal box: with both sent, `quitar` is false and the logo is
    // replaced. With neither, `logo` is empty and `quitar` false, so no logo change is requested.
    const bool quitar = !logo && !req.form("quitar_logo").empty();
    try {
        request_context::records(req).guardar_membrete(datos, logo, quitar,
                                                       user_of(req)->username());
    } catch (const std::exception &e) {
        return a_la_pagina(req, std::string("Error al guardar el membrete: ") + e.what(), "danger");
    }
    return a_la_pagina(req, "Membrete guardado", "success");
}

Response profesional_usuario(Request &req) {
    const std::string username = req.param("username");
    // The username comes from the address, so it is checked against the clinic's doctors before
    // anything is saved.
    if (medicos_de_la_clinica(req).count(username) == 0)
        return a_la_pagina(req, "Ese médico no pertenece a esta clínica", "danger");
    const auto r = cuenta_routes::guardar_profesional(req, username);
    return a_la_pagina(req, r.message, r.ok ? "success" : "danger");
}

} // namespace

void register_routes(web::RouteGroup &g) {
    // A logo a little over the limit still arrives, to be refused with its own message.
    g.route("/membrete", {"GET", "POST"}, "membrete", membrete).max_body(2 * kMaxLogo);
    // This form carries no logo, so its body is held to 8 KiB.
    g.route("/usuarios/{username}/profesional", {"POST"}, "profesional_usuario",
            profesional_usuario)
        .max_body(8 * 1024);
}

} // namespace ostrevia::membrete_admin
