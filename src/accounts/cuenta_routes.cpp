#include "accounts/cuenta_routes.hpp"

#include <nlohmann/json.hpp>

#include "accounts/decorators.hpp"
#include "accounts/license_client.hpp"
#include "accounts/qr_svg.hpp"
#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "core/totp.hpp"
#include "util/json_text.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace ostrevia::cuenta_routes {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

namespace {

const char *const kSinServidorCentral =
    "La verificación en dos pasos se administra en el servidor central: esta sesión no tiene "
    "conexión con él. Cierre la sesión e inicie de nuevo.";

// A secret as the central server hands it out: base32 letters and digits only.
bool plain_secret(const std::string &s) {
    // Lower case, padding, blanks and the digits 0, 1, 8 and 9 are refused. "ABCD2345" passes but
    // its grouped form "ABCD 2345" does not, so forms must post the plain one. The check covers
    // both the server's answer and the value a browser sends back.
    if (s.empty() || s.size() > 64)
        return false;
    for (const char c : s) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    }
    return true;
}

// The secret in groups of four, easier to type into the phone by hand.
std::string grouped(const std::string &secret) {
    std::string out;
    // "ABCDEFGHIJ" becomes "ABCD EFGH IJ"; the test for i > 0 avoids a leading blank.
    for (std::size_t i = 0; i < secret.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out.push_back(' ');
        out.push_back(secret[i]);
    }
    return out;
}

// Section "Verificación en dos pasos": its state as the central server tells it.
json seccion_dos_pasos(Request &req) {
    json s = {{"url_iniciar", req.url_for("cuenta.iniciar_dos_pasos")},
              {"url_confirmar", req.url_for("cuenta.confirmar_dos_pasos")},
              {"url_desactivar", req.url_for("cuenta.desactivar_dos_pasos")}};
    const auto estado = license_client::estado_cuenta(request_context::of(req).central_token);
    if (!estado.ok) {
        s["error"] = req.session.get_text("license_token") ? estado.message : kSinServidorCentral;
        return s;
    }
    s["disponible"] = true;
    s["activa"] = estado.value->value("dos_pasos", json(false)) == true;
    return s;
}

// Section "Datos profesionales", for doctors only: what documents print under the signature.
json seccion_profesional(Request &req) {
    const User *user = user_of(req);
    if (user->role() != "medico")
        return json();
    json datos = request_context::records(req).get_datos_profesionales(user->username());
    return {{"datos", datos.is_object() ? datos : json::object()},
            {"url_guardar", req.url_for("cuenta.guardar_profesional")}};
}

// The page with every section; `dos_pasos` may carry what a post adds (the enrolment's QR code,
// the recovery codes).
Response page(Request &req, json dos_pasos) {
    const User *user = user_of(req);
    json ctx = {{"page_title", "Mi cuenta"},
                {"cuenta",
                 {{"email", user->username()},
                  {"display_name", user->display_name()},
                  {"role", user->role()}}},
                {"dos_pasos", std::move(dos_pasos)},
                {"profesional", seccion_profesional(req)}};
    const auto &data = req.session.data();
    // confirmar_dos_pasos removes this key once enrolment succeeds; until then each view of the
    // page repeats the requirement.
    if (const auto it = data.find("requiere_enrolamiento"); it != data.end() && *it == true)
        ctx["requiere_enrolamiento"] = true;
    return req.app->render(req, "cuenta.html", std::move(ctx));
}

// Redirecting after a post keeps a browser reload from sending the form again.
Response to_page(Request &req) {
    return Response::redirect(req.url_for("cuenta.cuenta"));
}

// The enrolment's part of the section: the QR code of the address and the secret for typing.
json enrolment(const std::string &email, const std::string &secret) {
    // The grouped text is for reading; the plain one can be posted back and pass plain_secret.
    json e = {{"secreto", grouped(secret)}, {"secreto_plano", secret}};
    try {
        e["qr_svg"] = qr_svg::svg(totp::otpauth_uri(email, secret));
    } catch (const std::exception &) {
        // The secret typed by hand works as well.
    }
    return e;
}

Response cuenta(Request &req) {
    return page(req, seccion_dos_pasos(req));
}

// Starting takes the password, as turning it off does: a stolen session alone must not bind the
// account to another phone. The central server checks it under its sign-in throttle.
Response iniciar_dos_pasos(Request &req) {
    const util::Secret password(util::trim(req.form("password")));
    if (password.empty()) {
        req.flash("Ingrese su contraseña para activar la verificación en dos pasos", "warning");
        return to_page(req);
    }
    const auto r =
        license_client::iniciar_2fa(request_context::of(req).central_token, password.str());
    const auto secret = r.ok ? util::scalar_text(*r.value, "secreto") : std::nullopt;
    if (!r.ok || !secret || !plain_secret(*secret)) {
        req.flash(r.ok ? "El servidor central respondió de forma inesperada" : r.message, "danger");
        return to_page(req);
    }
    json s = seccion_dos_pasos(req);
    s["enrolamiento"] = enrolment(user_of(req)->username(), *secret);
    return page(req, std::move(s));
}

Response confirmar_dos_pasos(Request &req) {
    const std::string codigo = util::trim(req.form("codigo"));
    // Only to draw the same QR code again after a wrong code: the central server keeps the
    // pending secret and checks the code against its own copy.
    const std::string secret = util::trim(req.form("secreto"));
    const auto again = [&](const std::string &message) {
        req.flash(message, "danger");
        if (!plain_secret(secret))
            return to_page(req);
        json s = seccion_dos_pasos(req);
        s["enrolamiento"] = enrolment(user_of(req)->username(), secret);
        return page(req, std::move(s));
    };
    if (codigo.empty() || codigo.size() > 16)
        return again("Ingrese el código de 6 dígitos que muestra la aplicación del teléfono");
    const auto r = license_client::confirmar_2fa(request_context::of(req).central_token, codigo);
    if (!r.ok)
        return again(r.message);
    json codigos = json::array();
    if (const auto it = r.value->find("codigos_recuperacion");
        it != r.value->end() && it->is_array()) {
        for (const auto &c : *it) {
            if (c.is_string())
                codigos.push_back(c);
        }
    }
    req.session.remove("requiere_enrolamiento");
    req.flash("Verificación en dos pasos activada", "success");
    json s = seccion_dos_pasos(req);
    // Shown in this answer only: no route can serve them again.
    s["hay_codigos"] = !codigos.empty();
    s["codigos"] = std::move(codigos);
    return page(req, std::move(s));
}

Response desactivar_dos_pasos(Request &req) {
    const std::string password = util::trim(req.form("password"));
    const std::string codigo = util::trim(req.form("codigo"));
    if (password.empty() || codigo.empty()) {
        req.flash("Ingrese su contraseña y un código de verificación", "warning");
        return to_page(req);
    }
    const auto r =
        license_client::desactivar_2fa(request_context::of(req).central_token, password, codigo);
    req.flash(r.ok ? "Verificación en dos pasos desactivada" : r.message,
              r.ok ? "success" : "danger");
    return to_page(req);
}

// The name comes from the session and not from the form, so doctors can save only their own data
// through this route.
Response guardar_profesional_propio(Request &req) {
    const auto r = guardar_profesional(req, user_of(req)->username());
    req.flash(r.message, r.ok ? "success" : "danger");
    return to_page(req);
}

} // namespace

Result<void> guardar_profesional(const web::Request &req, const std::string &usuario) {
    if (const auto largo = field_limits::excedido(req.form_params))
        return Result<void>::failure(*largo);
    json datos = json::object();
    for (const char *campo : {"nombre_impreso", "especialidad", "matriculas"})
        datos[campo] = util::trim(req.form(campo));
    try {
        request_context::records(req).guardar_datos_profesionales(usuario, datos,
                                                                  user_of(req)->username());
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al guardar los datos profesionales: ") +
                                     e.what());
    }
    return Result<void>::success("Datos profesionales guardados");
}

void register_routes(web::RouteGroup &group) {
    group.route("/cuenta", {"GET"}, "cuenta", cuenta);
    group.route("/cuenta/dos-pasos/iniciar", {"POST"}, "iniciar_dos_pasos", iniciar_dos_pasos)
        .max_body(4 * 1024)
        .limit("10 per minute", {"POST"});
    group.route("/cuenta/dos-pasos/confirmar", {"POST"}, "confirmar_dos_pasos", confirmar_dos_pasos)
        .max_body(4 * 1024);
    group
        .route("/cuenta/dos-pasos/desactivar", {"POST"}, "desactivar_dos_pasos",
               desactivar_dos_pasos)
        .max_body(4 * 1024)
        .limit("10 per minute", {"POST"});
    group.route("/cuenta/profesional", {"POST"}, "guardar_profesional", guardar_profesional_propio)
        .guard([signed_in = group.guard()](web::Handler handler) {
            return decorators::role_required({"medico"}, signed_in(std::move(handler)));
        })
        .max_body(8 * 1024);
}

} // namespace ostrevia::cuenta_routes
