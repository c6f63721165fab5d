#include "devices/rpi_routes.hpp"

#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "core/config.hpp"
#include "devices/rpi_manager.hpp"
#include "devices/vpn_enrolment.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "web/form_limits.hpp"

namespace ostrevia::rpi_routes {

using json = nlohmann::ordered_json;
using Text = std::optional<std::string>;
using web::Request;
using web::Response;

namespace {

// Trimming first means that a field holding only blanks counts as empty in the required-field
// checks of the handlers.
std::string form(const Request &req, const char *name) {
    return trim(req.form(name));
}

using util::nonempty_text_of;

// A browser leaves an unticked box out of the form, so any non-empty value means ticked.
bool checked(const Request &req, const char *name) {
    return !req.form(name).empty();
}

// Used both as the normal end of a form and as the answer handed to refuse_overlong_fields, so a
// refused form lands on the same page as a finished one.
Response to_dashboard(Request &req) {
    return Response::redirect(req.url_for("admin.admin_dashboard"));
}

// The clinic database's connection string of the administrator's session, for the registry.
Text session_dsn(const Request &req) {
    return util::text_or_none(req.session.get_text("db_url").value_or(""));
}

// Searches the full device list and gives a copy of the first match. The type test comes before
// the conversion, so a record whose id is missing or not an integer is passed over instead of
// throwing.
std::optional<json> device_by_id(long long rpi_id) {
    for (auto &d : auth_service().listar_rpis()) {
        if (d.value("id", json()).is_number_integer() && d["id"].get<long long>() == rpi_id)
            return d;
    }
    return std::nullopt;
}

// Runs an SSH operation on the device's recorded address with its stored credentials and host
// key, and the address its own VPN enrolment gave it (the only one the configured default
// password may go to); the key presented at the first successful sign-in is stored with the
// record.
template <typename Op> auto with_device(const json &device, Op op) {
    RPiManager::HostKey key{nonempty_text_of(device, "ssh_host_key"), std::nullopt};
    auto result =
        op(*nonempty_text_of(device, "vpn_ip"), nonempty_text_of(device, "ssh_user"),
           nonempty_text_of(device, "ssh_pass"), &key,
           vpn_enrolment::enrolled_address(nonempty_text_of(device, "token").value_or("")));
    if (!key.known && key.presented)
        auth_service().actualizar_ssh_host_key(device["id"].get<long long>(), key.presented);
    return result;
}

// The device of a token that can be reached: it exists and has a VPN address.
std::optional<json> reachable_device(const std::string &token) {
    // The SSH handlers dereference the "vpn_ip" of the returned record without another test; this
    // check is what allows it.
    auto device = auth_service().get_rpi_by_token(token);
    if (!device || !nonempty_text_of(*device, "vpn_ip"))
        return std::nullopt;
    return device;
}

// --- Page --------------------------------------------------------------------------------------

Response admin_rpis(Request &req) {
    // Doctors and clinics are read once and reused for each device. The values computed for the
    // template get names starting with "_", which keeps them apart from the fields of the record.
    const auto medicos = auth_service().listar_medicos();
    json clinicas = json::array();
    for (const auto &c : auth_service().listar_clinicas())
        clinicas.push_back(c);
    // The VPN enrolment of each device, as this computer's registry holds it.
    const auto vpn = vpn_enrolment::states();
    json rpis = json::array();
    // Taken by value because the loop removes the password and adds keys before moving the record
    // into the page's list.
    for (auto d : auth_service().listar_rpis()) {
        const std::string token = nonempty_text_of(d, "token").value_or("");
        const std::string id = std::to_string(d["id"].get<long long>());
        // The SSH password never reaches a page: only whether one is stored.
        d["_tiene_ssh_pass"] = nonempty_text_of(d, "ssh_pass").has_value();
        d.erase("ssh_pass");
        // A device with no entry in this computer's registry gets neither of the two VPN keys, and
        // one with an entry but no address gets only the pending-code key, so the template has to
        // cope with their absence.
        if (const auto it = vpn.find(token); it != vpn.end()) {
            if (it->second.vpn_ip)
                d["_vpn_alta"] = *it->second.vpn_ip;
            d["_codigo_pendiente"] = it->second.code_pending;
        }
        const std::string medico = nonempty_text_of(d, "medico_asignado").value_or("");
        // Each device needs its own option list because the selected mark depends on the doctor
        // assigned to it.
        json opciones = json::array();
        for (const auto &m : medicos) {
            opciones.push_back({{"username", m["username"]},
                                {"display_name", m["display_name"]},
                                {"selected", m["username"] == medico}});
        }
        d["_medicos"] = opciones;
        // A clinic id that matches no listed clinic leaves "_clinica_nombre" unset.
        for (const auto &c : clinicas) {
            if (c["id"] == d["clinica_id"])
                d["_clinica_nombre"] = c["nombre"];
        }
        d["_url_editar"] = req.url_for("admin.editar_rpi", {{"rpi_id", id}});
        d["_url_eliminar"] = req.url_for("admin.eliminar_rpi", {{"rpi_id", id}});
        d["_url_reboot"] = req.url_for("admin.reboot_rpi", {{"token", token}});
        d["_url_ping"] = req.url_for("admin.ping_rpi", {{"token", token}});
        d["_url_info"] = req.url_for("admin.info_rpi", {{"token", token}});
        d["_url_codigo"] = req.url_for("admin.codigo_alta_rpi", {{"rpi_id", id}});
        d["_url_restablecer"] = req.url_for("admin.restablecer_vpn_rpi", {{"rpi_id", id}});
        // The turnero endpoint is looked up first because it may not be registered in this
        // application; the link is then an empty string.
        d["_url_tv"] = req.app->has_endpoint("turnero.tv_display_token")
                           ? req.url_for("turnero.tv_display_token", {{"token", token}})
                           : "";
        rpis.push_back(std::move(d));
    }
    json medicos_json = json::array();
    for (const auto &m : medicos)
        medicos_json.push_back(m);
    json ctx = {{"page_title", "Televisores"},
                {"rpis", std::move(rpis)},
                {"todas_clinicas", std::move(clinicas)},
                {"medicos", std::move(medicos_json)},
                {"url_crear", req.url_for("admin.crear_rpi")}};
    return req.app->render(req, "admin_rpis.html", std::move(ctx));
}

// --- Forms -------------------------------------------------------------------------------------

Response crear_rpi(Request &req) {
    // Runs before any field is used, so an overlong form changes nothing.
    if (auto refused = web::refuse_overlong_fields(req, to_dashboard))
        return std::move(*refused);
    const std::string nombre = form(req, "nombre");
    // A form that lacks the field altogether puts the device in the clinic "default".
    const std::string clinica_id =
        req.form_params.count("clinica_id") ? form(req, "clinica_id") : "default";
    const Text medico = util::text_or_none(form(req, "medico_asignado"));
    if (nombre.empty()) {
        req.flash("El nombre del dispositivo es obligatorio", "danger");
        return to_dashboard(req);
    }
    const auto made = auth_service().crear_rpi(
        nombre, clinica_id, medico, util::text_or_none(form(req, "vpn_ip")),
        util::text_or_none(form(req, "ssh_user")), util::text_or_none(form(req, "ssh_pass")));
    if (!made.ok) {
        req.flash("Error al crear el dispositivo: " + made.message, "danger");
        return to_dashboard(req);
    }
    // The registry entry is made only after the database accepted the device, because its key is
    // the token that the creation returns. The visible name starts out equal to the name and can
    // be changed later in the edit form.
    tenant_registry::guardar_rpi(*made.value, clinica_id, nombre, nombre, medico, session_dsn(req));
    req.flash("Dispositivo \"" + nombre + "\" registrado correctamente. Token generado.",
              "success");
    return to_dashboard(req);
}

Response eliminar_rpi(Request &req) {
    const long long rpi_id = req.param_int("rpi_id");
    const auto device = device_by_id(rpi_id);
    // Read before the deletion: the VPN reset and the registry removal both find the device by its
    // token.
    const std::string token = device ? nonempty_text_of(*device, "token").value_or("") : "";
    // Its peer leaves the VPN first: once the record is gone nothing would remove it, and its
    // address would be handed to another device.
    if (device) {
        const auto released = vpn_enrolment::reset(token, current_config());
        if (!released.ok) {
            req.flash(released.message + ". El dispositivo no se eliminó.", "danger");
            return to_dashboard(req);
        }
    }
    // An unknown id skips the deletion and gets the same message as a deletion that failed. The
    // registry entry is removed only once the record is gone.
    if (!device || !auth_service().eliminar_rpi(rpi_id)) {
        req.flash("Error al eliminar el dispositivo", "danger");
        return to_dashboard(req);
    }
    tenant_registry::eliminar_rpi_por_token(token);
    req.flash("Dispositivo eliminado correctamente", "success");
    return to_dashboard(req);
}

Response editar_rpi(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_dashboard))
        return std::move(*refused);
    const long long rpi_id = req.param_int("rpi_id");
    const std::string nombre = form(req, "nombre");
    const std::string nombre_visible = form(req, "nombre_visible");
    const Text medico = util::text_or_none(form(req, "medico_asignado"));
    const std::string token_wanted = form(req, "token");
    const Text vpn_ip = util::text_or_none(form(req, "vpn_ip"));
    const Text ssh_user = util::text_or_none(form(req, "ssh_user"));
    if (nombre.empty() || nombre_visible.empty()) {
        req.flash("Ambos nombres son obligatorios", "danger");
        return to_dashboard(req);
    }
    const auto device = device_by_id(rpi_id);
    if (!device) {
        req.flash("Dispositivo no encontrado", "danger");
        return to_dashboard(req);
    }
    const std::string current_token = nonempty_text_of(*device, "token").value_or("");
    // A typed token goes into a command line on the device: only the form the application makes.
    if (!token_wanted.empty() && token_wanted != current_token &&
        !AuthService::es_token_valido(token_wanted)) {
        req.flash(std::string("Token inválido: ") + AuthService::kFormaDelToken +
                      ". No se guardó ningún cambio.",
                  "danger");
        return to_dashboard(req);
    }
    // The page never shows the stored password: an empty field keeps it, the check box clears it.
    // Another address drops it as well, so that it never goes to an address it was not typed for.
    const Text stored_pass = nonempty_text_of(*device, "ssh_pass");
    const Text typed_pass = util::text_or_none(form(req, "ssh_pass"));
    const bool clear_pass = checked(req, "borrar_ssh_pass");
    const bool address_changed = vpn_ip != nonempty_text_of(*device, "vpn_ip");
    const Text ssh_pass = typed_pass                        ? typed_pass
                          : (clear_pass || address_changed) ? Text()
                                                            : stored_pass;
    const bool pass_dropped_by_address =
        !typed_pass && !clear_pass && address_changed && stored_pass;
    const bool forget_key = checked(req, "olvidar_clave_ssh");
    RPiManager::HostKey key{forget_key ? Text() : nonempty_text_of(*device, "ssh_host_key"),
                            std::nullopt};

    std::string final_token = current_token;
    if (!token_wanted.empty() && token_wanted != current_token) {
        if (vpn_ip) {
            // The credentials the record holds after this edit (the manager falls back to the
            // configured user for an empty one, and to the default password only at the address
            // the device's own enrolment gave it).
            const Result<void> r = rpi_manager().update_token(
                *vpn_ip, token_wanted, ssh_user, ssh_pass, current_config().RPI_TV_BASE_HOST, &key,
                vpn_enrolment::enrolled_address(current_token));
            if (r.ok) {
                req.flash("Token actualizado en la TV y reiniciando. " + r.message, "info");
            } else {
                req.flash("Error al conectar con la TV para cambiar el token: " + r.message,
                          "warning");
            }
        } else {
            req.flash("No hay IP asignada. Token actualizado en BD, deberá configurarse "
                      "manualmente en la TV.",
                      "info");
        }
        final_token = token_wanted;
    }

    if (!auth_service().actualizar_rpi_nombre(rpi_id, nombre, nombre_visible, medico, final_token,
                                              vpn_ip, ssh_user, ssh_pass)) {
        req.flash("Error al actualizar el dispositivo", "danger");
        return to_dashboard(req);
    }
    if (!key.known && key.presented) {
        auth_service().actualizar_ssh_host_key(rpi_id, key.presented);
    } else if (forget_key) {
        auth_service().actualizar_ssh_host_key(rpi_id, std::nullopt);
    }
    const std::string clinica_id = nonempty_text_of(*device, "clinica_id").value_or("default");
    // Re-keyed: the enrolment (address and WireGuard key) moves with the device, so that the pool
    // never hands its address to another one and a reset still finds its peer.
    tenant_registry::cambiar_token(current_token, final_token);
    tenant_registry::guardar_rpi(final_token, clinica_id, nombre, nombre_visible, medico,
                                 session_dsn(req));
    if (pass_dropped_by_address) {
        req.flash("La dirección VPN cambió: se borró la contraseña SSH guardada. Escribila de "
                  "nuevo para usarla con "
                  "la dirección nueva.",
                  "warning");
    }
    req.flash("Dispositivo actualizado correctamente", "success");
    return to_dashboard(req);
}

// --- VPN enrolment -----------------------------------------------------------------------------

// Shows a new enrolment code once, on a page of its own (never kept in the session).
Response codigo_alta_rpi(Request &req) {
    const auto device = device_by_id(req.param_int("rpi_id"));
    if (!device) {
        req.flash("Dispositivo no encontrado", "danger");
        return to_dashboard(req);
    }
    const std::string token = nonempty_text_of(*device, "token").value_or("");
    // The enrolment looks the code up in this computer's registry: a device registered on another
    // computer of the clinic gets its entry here first.
    if (!tenant_registry::obtener_rpi(token)) {
        // Absent names or doctor are passed on as absent; only the clinic has a fallback, the same
        // "default" as in the creation form.
        tenant_registry::guardar_rpi(
            token, nonempty_text_of(*device, "clinica_id").value_or("default"),
            nonempty_text_of(*device, "nombre"), nonempty_text_of(*device, "nombre_visible"),
            nonempty_text_of(*device, "medico_asignado"), session_dsn(req));
    }
    // Must follow the registry step above, because the code is made for the entry of this token.
    const auto code = vpn_enrolment::make_code(token);
    if (!code.ok) {
        req.flash(code.message, "danger");
        return to_dashboard(req);
    }
    json ctx = {{"page_title", "Código de alta"},
                {"nombre", (*device)["nombre"]},
                {"token", token},
                {"codigo", *code.value},
                {"url_volver", req.url_for("admin.admin_rpis")}};
    return req.app->render(req, "admin_rpi_codigo.html", std::move(ctx));
}

Response restablecer_vpn_rpi(Request &req) {
    const auto device = device_by_id(req.param_int("rpi_id"));
    if (!device) {
        req.flash("Dispositivo no encontrado", "danger");
        return to_dashboard(req);
    }
    const std::string token = nonempty_text_of(*device, "token").value_or("");
    // The peer is released before the record is touched: if that fails, the record still holds its
    // address and password, as the message says.
    const auto r = vpn_enrolment::reset(token, current_config());
    if (!r.ok) {
        req.flash(r.message + ". No se cambió nada.", "danger");
        return to_dashboard(req);
    }
    // The freed address may go to another device: the record forgets it, and with it the SSH
    // password (AuthService::mover_vpn_ip).
    auth_service().actualizar_vpn_ip(token, std::nullopt);
    // `device` is the copy read before the address was cleared, so the message can still tell
    // whether a password had been stored. Reading the record again here would lose that.
    const std::string nombre = nonempty_text_of(*device, "nombre").value_or("");
    req.flash("VPN de «" + nombre + "» restablecida: el televisor ya no tiene dirección VPN" +
                  (nonempty_text_of(*device, "ssh_pass") ? " y se borró su contraseña SSH guardada"
                                                         : "") +
                  ". Para volver a conectarlo, generá un código de alta nuevo.",
              "success");
    return to_dashboard(req);
}

Response reboot_rpi(Request &req) {
    const auto device = reachable_device(req.param("token"));
    if (!device) {
        req.flash("Dispositivo no encontrado o sin VPN IP", "danger");
        return to_dashboard(req);
    }
    const Result<void> r =
        with_device(*device, [](auto &&...ssh) { return rpi_manager().reboot(ssh...); });
    req.flash(r.message, r.ok ? "success" : "danger");
    return to_dashboard(req);
}

// --- JSON --------------------------------------------------------------------------------------

Response ping_rpi(Request &req) {
    const auto device = reachable_device(req.param("token"));
    bool online = false;
    if (device) {
        online = with_device(*device, [](auto &&...ssh) { return rpi_manager().ping(ssh...); });
    }
    return Response::json({{"status", online ? "online" : "offline"}});
}

Response info_rpi(Request &req) {
    const auto device = reachable_device(req.param("token"));
    if (!device)
        return Response::json(
            {{"status", "error"}, {"message", "Dispositivo no encontrado o sin VPN IP"}}, 404);
    const auto info =
        with_device(*device, [](auto &&...ssh) { return rpi_manager().get_info(ssh...); });
    const json data = {{"uptime", info.uptime}, {"logs", info.logs}};
    if (!info.ok)
        return Response::json({{"status", "error"}, {"data", data}}, 500);
    return Response::json({{"status", "success"}, {"data", data}});
}

Response auto_join_vpn(Request &req) {
    // The enrolment decides the status as well: 200 brings the address, server key and endpoint
    // the device needs, and any other status is passed on with its error text.
    const auto answer = vpn_enrolment::enrol(req.json(), current_config());
    if (answer.status != 200)
        return Response::json({{"error", answer.error}}, answer.status);
    return Response::json({{"vpn_ip", answer.vpn_ip},
                           {"server_pubkey", answer.server_pubkey},
                           {"endpoint", answer.endpoint}});
}

} // namespace

// The third argument of a route is the endpoint name that url_for uses with the "admin." prefix,
// so renaming one here breaks the links built in admin_rpis and the redirects. The ":int" in a
// path goes with the handlers that read the id through param_int, while the token routes read
// plain text.
void register_routes(web::RouteGroup &admin) {
    admin.route("/rpis", {"GET"}, "admin_rpis", admin_rpis);
    admin.route("/rpis/crear", {"POST"}, "crear_rpi", crear_rpi);
    admin.route("/rpis/{rpi_id:int}/eliminar", {"POST"}, "eliminar_rpi", eliminar_rpi);
    admin.route("/rpis/{rpi_id:int}/editar", {"POST"}, "editar_rpi", editar_rpi);
    admin.route("/rpis/{rpi_id:int}/codigo_alta", {"POST"}, "codigo_alta_rpi", codigo_alta_rpi);
    admin.route("/rpis/{rpi_id:int}/restablecer_vpn", {"POST"}, "restablecer_vpn_rpi",
                restablecer_vpn_rpi);
    admin.route("/rpis/{token}/reboot", {"POST"}, "reboot_rpi", reboot_rpi);
    admin.route("/rpis/{token}/ping", {"GET"}, "ping_rpi", ping_rpi);
    admin.route("/rpis/{token}/info", {"GET"}, "info_rpi", info_rpi);
    // Public: a device being installed has no session, only the enrolment code an administrator
    // gave for it.
    admin.route("/api/rpi/join_vpn", {"POST"}, "auto_join_vpn", auto_join_vpn)
        .limit("10 per minute")
        .guard({});
}

} // namespace ostrevia::rpi_routes
