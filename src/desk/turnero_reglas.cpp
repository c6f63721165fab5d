// The rules the whole `turnero` group shares: agenda scope, past dates, the doctor list with its
// fallbacks, the doctor of a booking, and the waiting-room feed's answer.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "accounts/auth.hpp"
#include "accounts/license_client.hpp"
#include "accounts/request_context.hpp"
#include "accounts/tenant_registry.hpp"
#include "desk/turnero_routes.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::turnero_routes {

namespace {

using util::text_of;

// `activo` as the central server sends it: missing counts as active; false, 0, null and empty
// text count as inactive.
bool activo(const Json &usuario) {
    const auto it = usuario.find("activo");
    // A record without the key is active; one with the key set to null, tested next, is not.
    if (it == usuario.end())
        return true;
    if (it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    // The number is read as a double, so a fraction such as 0.5 still counts as active and only
    // zero does not.
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_string())
        return !it->get<std::string>().empty();
    // Arrays and objects end here and count as active, even when they hold nothing.
    return true;
}

// Starting from an explicit array makes an empty vector come out as [] and not null, so the feed's
// `proximos` stays a list when nobody is waiting. The vector is taken by value so that its records
// can be moved out.
Json list_of(std::vector<Json> records) {
    Json out = Json::array();
    for (auto &r : records)
        out.push_back(std::move(r));
    return out;
}

// Doctors named by the central server for the clinic, cached as staff on the way; empty when
// the call fails or names no active doctor.
Json medicos_del_servidor(const std::string &token, const std::string &clinica_id) {
    Json out = Json::array();
    const auto lista = license_client::listar_usuarios(token, clinica_id);
    if (lista.error)
        return out;
    for (const auto &u : lista.usuarios) {
        // The object test has to come first: the field lookups after it, `find` in `activo` among
        // them, expect an object.
        if (!u.is_object() || text_of(u, "role") != "medico" || !activo(u))
            continue;
        const std::string email = text_of(u, "email");
        // The first text that is not empty wins: `display_name`, then `notas`, then the e-mail.
        // The result can only be empty when the e-mail is empty too.
        std::string nombre = text_of(u, "display_name");
        if (nombre.empty())
            nombre = text_of(u, "notas");
        if (nombre.empty())
            nombre = email;
        out.push_back({{"username", email}, {"display_name", nombre}});
        const std::string consultorio = text_of(u, "consultorio");
        // This write feeds the fallback in `_listar_medicos`: doctors stored now can still be
        // offered when a later call to the server fails. An empty room is passed as no value, not
        // as empty text.
        tenant_registry::guardar_staff(
            clinica_id, email, nombre,
            consultorio.empty() ? std::nullopt : std::optional<std::string>(consultorio),
            std::string("medico"));
    }
    return out;
}

} // namespace

std::optional<std::string> _medico_scope(const User &user) {
    if (user.role() == "medico")
        return user.username();
    // An assigned doctor stored as empty text is treated like none; otherwise the agenda would be
    // filtered by a doctor with no name.
    if (user.role() == "secretaria" && user.medico_asignado() && !user.medico_asignado()->empty()) {
        return user.medico_asignado();
    }
    return std::nullopt;
}

std::string fecha_local(int days) {
    return util::local_date(days);
}

bool _fecha_es_pasada(const std::string &fecha) {
    static const std::regex iso(R"((\d{4})-(\d{2})-(\d{2}))");
    std::smatch m;
    // The whole text has to match, so a date followed by an hour, or a day written with one digit,
    // is answered with false, the same as a date that is not past.
    if (!std::regex_match(fecha, m, iso))
        return false;
    // The pattern leaves four and two digits, so `stoi` can neither throw nor overflow here.
    const std::chrono::year_month_day ymd{
        std::chrono::year(std::stoi(m[1])),
        std::chrono::month(static_cast<unsigned>(std::stoi(m[2]))),
        std::chrono::day(static_cast<unsigned>(std::stoi(m[3])))};
    // Catches dates that have the right shape but do not exist, such as 2023-02-30.
    if (!ymd.ok())
        return false;
    // Comparing as text gives calendar order because both sides are zero-padded with the year
    // first: "2023-09-30" sorts before "2023-10-01" at the first digit of the month. Today's own
    // date is not past.
    return fecha < fecha_local();
}

Json _listar_medicos(const ClinicContext &contexto) {
    Json local = list_of(auth_service().listar_medicos());
    if (contexto.central_token.empty())
        return local;
    const std::string &clinica_id = contexto.clinica_id;
    Json del_servidor = medicos_del_servidor(contexto.central_token, clinica_id);
    // A failed call and an answer without active doctors both arrive as an empty list, so either
    // one falls through to the staff cache.
    if (!del_servidor.empty())
        return del_servidor;
    Json cache = list_of(tenant_registry::listar_medicos_clinica(clinica_id));
    return cache.empty() ? local : cache;
}

Result<std::string> _resolver_medico_del_turno(const web::Request &req) {
    using R = Result<std::string>;
    // The scope is settled before the form is read, so a doctor, or a secretary with an assigned
    // doctor, books for that doctor whatever the form sends.
    if (req.user) {
        if (const auto scope = _medico_scope(*user_of(req)))
            return R::success(*scope);
    }
    const std::string elegido = util::trim(req.form("medico"));
    if (elegido.empty())
        return R::failure("Elegí a qué médico corresponde el turno.");
    const Json medicos = _listar_medicos(request_context::of(req));
    if (!medicos.empty()) {
        const bool conocido = std::any_of(medicos.begin(), medicos.end(), [&](const Json &m) {
            return text_of(m, "username") == elegido;
        });
        if (!conocido)
            return R::failure("El médico seleccionado no pertenece a esta clínica.");
    }
    return R::success(elegido);
}

Json _procesar_turnos_estado(const Json &turnos, const BuscarMedico &buscar,
                             const std::optional<std::string> &rpi_nombre) {
    Json llamando = nullptr;
    std::vector<Json> proximos;
    // Remembers answers for this call only. Ten appointments of one doctor cost one `buscar`, and
    // the next call asks again.
    std::map<std::string, InfoMedico> medicos;
    for (const auto &turno : turnos) {
        const std::string estado = text_of(turno, "estado");
        if (estado != "confirmado" && estado != "pendiente")
            continue;
        const std::string medico = text_of(turno, "medico");
        // An appointment without a doctor keeps both values null and is never looked up.
        InfoMedico info{nullptr, nullptr};
        if (!medico.empty()) {
            auto it = medicos.find(medico);
            if (it == medicos.end())
                it = medicos.emplace(medico, buscar(medico)).first;
            info = it->second;
        }
        Json copia = turno;
        copia["medico_display"] = info.first;
        copia["consultorio"] = info.second;
        // Each confirmed appointment replaces the one before, so with several the last in store
        // order is the call shown; with none `llamando` stays null.
        if (estado == "confirmado") {
            llamando = std::move(copia);
        } else {
            proximos.push_back(std::move(copia));
        }
    }
    // Hours are compared as text, which is right for zero-padded ones: "09:30" comes before
    // "10:00". The stable sort keeps store order between equal hours, and cutting to five must
    // wait until after it, or an early hour stored late could be lost.
    std::stable_sort(proximos.begin(), proximos.end(), [](const Json &a, const Json &b) {
        return text_of(a, "hora") < text_of(b, "hora");
    });
    if (proximos.size() > 5)
        proximos.resize(5);
    Json out = {{"llamando", std::move(llamando)}, {"proximos", list_of(std::move(proximos))}};
    if (rpi_nombre && !rpi_nombre->empty())
        out["rpi_nombre"] = *rpi_nombre;
    return out;
}

Json _procesar_turnos_estado(const Json &turnos, const std::optional<std::string> &rpi_nombre,
                             const std::optional<std::string> &clinica_id) {
    BuscarMedico buscar;
    if (clinica_id) {
        // Captures `clinica_id` by reference, which holds because `buscar` is used up before this
        // function returns.
        buscar = [&](const std::string &username) -> InfoMedico {
            const auto staff = tenant_registry::obtener_staff(*clinica_id, username);
            if (!staff)
                return {username, nullptr};
            const std::string nombre = text_of(*staff, "display_name");
            return {nombre.empty() ? username : nombre, staff->value("consultorio", Json(nullptr))};
        };
    } else {
        buscar = [](const std::string &username) -> InfoMedico {
            const auto usuario = auth_service().obtener_usuario(username);
            if (!usuario)
                return {username, nullptr};
            // For a local account the shown name comes from `notas`, with the username behind it.
            std::string nombre = text_of(*usuario, "notas");
            if (nombre.empty())
                nombre = text_of(*usuario, "username");
            return {nombre, usuario->value("consultorio", Json(nullptr))};
        };
    }
    return _procesar_turnos_estado(turnos, buscar, rpi_nombre);
}

} // namespace ostrevia::turnero_routes
