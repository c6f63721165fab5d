// The statistics pages and their JSON and CSV routes. The administrator's and the doctor's share
// one implementation and differ only in whose figures they read: the administrator's any doctor
// of the active clinic (`medico`) or all of them; the doctor's always his or her own, whatever the
// request says.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "desk/estadisticas.hpp"
#include "desk/turnero_routes.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::estadisticas {

namespace {

using web::Request;
using web::Response;

enum class Vista { admin, medico };

Response error_json(const std::string &message, int status) {
    return Response::json({{"success", false}, {"message", message}}, status);
}

// The doctors the page names: {username, display_name} entries.
Json medicos_de(const Request &req, Vista vista) {
    if (vista == Vista::admin)
        return turnero_routes::_listar_medicos(request_context::of(req));
    const User *u = user_of(req);
    const std::string nombre = u->display_name().empty() ? u->username() : u->display_name();
    return Json::array({{{"username", u->username()}, {"display_name", nombre}}});
}

// Whose figures the request reads, or the answer that refuses it: a doctor naming another
// doctor in `medico` is refused, never given the other's figures.
std::variant<Alcance, Response> alcance_de(const Request &req, Vista vista, const Json &medicos) {
    const std::string pedido = util::trim(req.query("medico"));
    Alcance a;
    if (vista == Vista::medico) {
        const std::string propio = user_of(req)->username();
        if (!pedido.empty() && pedido != propio)
            return error_json("Solo puede ver sus propias estadísticas.", 403);
        a.medico = propio;
        return a;
    }
    if (!pedido.empty())
        a.medico = pedido;
    for (const auto &m : medicos)
        a.medicos.push_back(util::text_of(m, "username"));
    return a;
}

// The figures the request asks for, or the answer that refuses it.
std::variant<Json, Response> figuras(const Request &req, Vista vista) {
    const auto periodo = leer_periodo(req.query("desde"), req.query("hasta"), util::local_date());
    if (const auto *mensaje = std::get_if<std::string>(&periodo))
        return error_json(*mensaje, 400);
    const Json medicos = medicos_de(req, vista);
    auto alcance = alcance_de(req, vista, medicos);
    if (auto *refused = std::get_if<Response>(&alcance))
        return std::move(*refused);
    Json datos = calcular(request_context::records(req), std::get<Periodo>(periodo),
                          std::get<Alcance>(alcance));
    Json nombres = Json::object();
    for (const auto &m : medicos)
        nombres[util::text_of(m, "username")] = util::text_of(m, "display_name");
    datos["medicos"] = std::move(nombres);
    return datos;
}

Response api(Request &req, Vista vista) {
    auto r = figuras(req, vista);
    if (auto *refused = std::get_if<Response>(&r))
        return std::move(*refused);
    return Response::json(std::get<Json>(r));
}

Response api_csv(Request &req, Vista vista) {
    const std::string grafico = util::trim(req.query("grafico"));
    const auto &lista = graficos();
    if (std::find(lista.begin(), lista.end(), grafico) == lista.end()) {
        std::string nombres;
        for (const auto &g : lista)
            nombres += (nombres.empty() ? "" : ", ") + g;
        return error_json("Gráfico desconocido. Elija uno de: " + nombres + ".", 400);
    }
    auto r = figuras(req, vista);
    if (auto *refused = std::get_if<Response>(&r))
        return std::move(*refused);
    const Json &datos = std::get<Json>(r);
    const std::string nombre = "estadisticas_" + grafico + "_" + util::text_of(datos, "desde") +
                               "_" + util::text_of(datos, "hasta") + ".csv";
    return Response::file(*csv(datos, grafico), "text/csv; charset=utf-8", nombre, true);
}

// The page's charts, in order: the element ids (t-, g-, d-), the chart of the CSV link, the
// title, whether the administrator's is per doctor, an explanation under it, and the
// description of its canvas (none: an HTML table).
struct GraficoDePagina {
    const char *id;
    const char *grafico;
    const char *titulo;
    bool por_medico;
    const char *nota;
    const char *lienzo;
};
constexpr GraficoDePagina kGraficosDePagina[] = {
    {"turnos", "turnos_por_semana", "Turnos por semana, según su estado", false, nullptr,
     "Gráfico de barras apiladas: turnos por semana según su estado. Los números están en «Ver "
     "datos»."},
    {"consultas", "consultas_por_mes", "Consultas por mes", true, nullptr,
     "Gráfico de líneas: consultas por mes. Los números están en «Ver datos»."},
    {"nuevos", "pacientes_nuevos_por_mes", "Pacientes nuevos por mes", false, nullptr,
     "Gráfico de barras: pacientes nuevos por mes. Los números están en «Ver datos»."},
    {"ocupacion", "ocupacion", "Ocupación por día y hora", false,
     "Turnos reservados (no cancelados) sobre los turnos disponibles de la grilla, de lunes a "
     "sábado, por cada médico y día del período. Cuanto más oscura la celda, más ocupado el "
     "horario.",
     nullptr},
    {"obras", "obras_sociales", "Pacientes por obra social", false,
     "Pacientes activos según la obra social de su último registro; las distintas formas de "
     "escribir una misma obra social se cuentan juntas.",
     "Gráfico de barras: pacientes por obra social, las diez principales y «Otras». Los números "
     "están en «Ver datos»."},
};

// The charts as the page's template lists them; the administrator's consultations are per doctor.
Json graficos_de_pagina(bool admin) {
    Json out = Json::array();
    for (const auto &g : kGraficosDePagina) {
        Json item = {{"id", g.id}, {"grafico", g.grafico}, {"titulo", g.titulo}};
        if (admin && g.por_medico)
            item["titulo"] = std::string(g.titulo) + ", por médico";
        if (g.nota)
            item["nota"] = g.nota;
        if (g.lienzo)
            item["lienzo"] = g.lienzo;
        out.push_back(std::move(item));
    }
    return out;
}

Response pagina(Request &req, Vista vista) {
    const bool admin = vista == Vista::admin;
    const Json medicos = medicos_de(req, vista);
    const char *grupo = admin ? "admin." : "medico.";
    Json ctx = {
        {"page_title", "Estadísticas"},
        {"es_admin", admin},
        {"medicos", medicos},
        {"graficos", graficos_de_pagina(admin)},
        {"hoy", util::local_date()},
        {"datos_json",
         web::script_json({{"api", req.url_for(std::string(grupo) + "api_estadisticas")},
                           {"csv", req.url_for(std::string(grupo) + "api_estadisticas_csv")},
                           {"hoy", util::local_date()}})}};
    return req.app->render(req, "estadisticas.html", std::move(ctx));
}

void registrar(web::RouteGroup &group, Vista vista) {
    group.route("/estadisticas", {"GET"}, "estadisticas",
                [vista](Request &req) { return pagina(req, vista); });
    group.route("/api/estadisticas", {"GET"}, "api_estadisticas",
                [vista](Request &req) { return api(req, vista); });
    group.route("/api/estadisticas.csv", {"GET"}, "api_estadisticas_csv",
                [vista](Request &req) { return api_csv(req, vista); });
}

} // namespace

void register_routes(web::RouteGroup &admin, web::RouteGroup &medico) {
    // The admin group puts its "/admin" before each path.
    registrar(admin, Vista::admin);
    registrar(medico, Vista::medico);
}

} // namespace ostrevia::estadisticas
