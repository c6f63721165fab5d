/*
 * Turns administrator requests into database calls and answers with a rendered page, a download,
 * or a redirect carrying a flash message. The audit page and its CSV parse the query string with
 * one function and pass the result to the same database listing, so both select rows alike; the
 * page adds paging, and the CSV asks for no limit. The deleted-records page gives each row its
 * restore address, and the restore handler redirects back there after success, refusal or a caught
 * error. The route names registered at the end are the ones the handlers build their links from.
 */
#include "records/registros_admin.hpp"

#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "records/medico_common.hpp"
#include "util/csv.hpp"
#include "util/text.hpp"

namespace ostrevia::registros_admin {

namespace {

using Json = nlohmann::ordered_json;
using medico_routes::detail::texto;
using web::Request;
using web::Response;

// Being a 64-bit type, it also makes the offset of a high page number a 64-bit product: page
// 999999999 times 50 is beyond 32 bits.
constexpr long long kFilasPorPagina = 50;

// A day as the filters take it: YYYY-MM-DD with digits in place.
bool es_dia(const std::string &s) {
    // The length is tested first so that positions 4 and 7 exist. This checks the shape of the
    // text, not the calendar.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9'))
            return false;
    }
    return true;
}

// `pagina` counts from 1 and is kept at 1 or more; `errores` holds messages ready to be shown, one
// for each malformed day.
struct Consulta {
    Database::FiltroAccesos filtro;
    long long pagina = 1;
    std::vector<std::string> errores;
};

// The filters of the page and of its export, as the query string gives them; a malformed day is
// reported and sets no filter.
Consulta leer_filtros(const Request &req) {
    Consulta out;
    out.filtro.usuario = util::trim(req.query("usuario"));
    out.filtro.paciente = util::trim(req.query("paciente"));
    // Each parameter name is paired with a pointer to the filter field it fills, so both days go
    // through the same check.
    for (auto [campo, destino] :
         {std::pair{"desde", &out.filtro.desde}, std::pair{"hasta", &out.filtro.hasta}}) {
        const std::string dia = util::trim(req.query(campo));
        // A blank day means no limit on that side and is not an error.
        if (dia.empty())
            continue;
        if (es_dia(dia)) {
            *destino = dia;
        } else {
            out.errores.push_back(std::string("La fecha \"") + campo +
                                  "\" no es válida: use el formato AAAA-MM-DD.");
        }
    }
    const std::string pagina = util::trim(req.query("pagina"));
    // Fewer than ten digits cannot overflow stoll, and the digit test keeps it from throwing. "0"
    // becomes 1, while "-3" or "12a" leaves the default page 1.
    if (!pagina.empty() && pagina.size() < 10 &&
        pagina.find_first_not_of("0123456789") == std::string::npos) {
        out.pagina = std::max(1LL, std::stoll(pagina));
    }
    return out;
}

// Empty filters are left out of the links. The page number is not included either; the caller adds
// it where it is wanted.
std::map<std::string, std::string> parametros(const Database::FiltroAccesos &f) {
    std::map<std::string, std::string> out;
    for (const auto &[k, v] : {std::pair{"usuario", &f.usuario}, std::pair{"paciente", &f.paciente},
                               std::pair{"desde", &f.desde}, std::pair{"hasta", &f.hasta}}) {
        if (!v->empty())
            out[k] = *v;
    }
    return out;
}

// A malformed day does not stop the page: it is shown as a warning and the list appears without
// that filter.
Response auditoria(Request &req) {
    Consulta consulta = leer_filtros(req);
    for (const auto &error : consulta.errores)
        req.flash(error, "warning");
    // One row past the page tells whether another page follows, without counting them all.
    Json filas = request_context::records(req).listar_accesos(
        consulta.filtro, kFilasPorPagina + 1, (consulta.pagina - 1) * kFilasPorPagina);
    // For page 3 the query asks for 51 rows from offset 100. If all 51 come back there is a page
    // 4, and the extra row is dropped before display.
    const bool hay_siguiente = filas.size() > static_cast<std::size_t>(kFilasPorPagina);
    if (hay_siguiente)
        filas.erase(filas.end() - 1);
    // The CSV link is built while this map holds the filters alone; afterwards `pagina` is added
    // for the previous link and overwritten for the next one.
    auto params = parametros(consulta.filtro);
    Json ctx = {{"page_title", "Auditoría de accesos"},
                {"accesos", filas},
                {"hay_accesos", !filas.empty()},
                {"filtro",
                 {{"usuario", consulta.filtro.usuario},
                  {"paciente", consulta.filtro.paciente},
                  {"desde", consulta.filtro.desde},
                  {"hasta", consulta.filtro.hasta}}},
                {"pagina", consulta.pagina},
                {"csv_url", req.url_for("admin.auditoria_csv", params)}};
    if (consulta.pagina > 1) {
        params["pagina"] = std::to_string(consulta.pagina - 1);
        ctx["anterior_url"] = req.url_for("admin.auditoria", params);
    }
    if (hay_siguiente) {
        params["pagina"] = std::to_string(consulta.pagina + 1);
        ctx["siguiente_url"] = req.url_for("admin.auditoria", params);
    }
    return req.app->render(req, "admin_auditoria.html", ctx);
}

// Unlike the page, a malformed day refuses the export: a file silently lacking that filter would
// hold more than was asked for.
Response auditoria_csv(Request &req) {
    const Consulta consulta = leer_filtros(req);
    if (!consulta.errores.empty()) {
        for (const auto &error : consulta.errores)
            req.flash(error, "danger");
        return Response::redirect(req.url_for("admin.auditoria"));
    }
    // These names serve both as the header line and as the keys looked up in each row, so a change
    // here alters both.
    static const std::vector<std::string> columnas = {"fecha",           "usuario", "accion",
                                                      "paciente_nombre", "medico",  "registro_id"};
    std::string csv = util::csv_line(columnas);
    for (const Json &fila : request_context::records(req).listar_accesos(consulta.filtro)) {
        std::vector<std::string> campos;
        for (const auto &c : columnas)
            campos.push_back(texto(fila.value(c, Json())));
        csv += util::csv_line(campos);
    }
    return Response::file(std::move(csv), "text/csv; charset=utf-8", "auditoria_accesos.csv", true);
}

// The address is written into each row in place, so the template needs no routing knowledge. A row
// whose `id` is not a number makes the conversion throw.
Response registros_eliminados(Request &req) {
    Json eliminados = request_context::records(req).listar_eliminados();
    for (Json &e : eliminados) {
        e["restaurar_url"] = req.url_for(
            "admin.restaurar_registro", {{"version_id", std::to_string(e["id"].get<long long>())}});
    }
    return req.app->render(req, "admin_registros_eliminados.html",
                           {{"page_title", "Registros eliminados"},
                            {"eliminados", eliminados},
                            {"hay_eliminados", !eliminados.empty()}});
}

// Errors thrown while reading the parameter, restoring the row or moving files are shown as a
// flash message.
Response restaurar_registro(Request &req) {
    const Response volver = Response::redirect(req.url_for("admin.registros_eliminados"));
    using Estado = Database::Restauracion::Estado;
    try {
        const auto r = request_context::records(req).restaurar_registro(req.param_int("version_id"),
                                                                        user_of(req)->username());
        // Each refusal returns with its own message; `restaurado` alone leaves the switch and goes
        // on to the study files.
        switch (r.estado) {
        case Estado::inexistente:
            req.flash("Registro eliminado no encontrado", "danger");
            return volver;
        case Estado::ya_restaurado:
            req.flash("Ese registro ya fue restaurado", "warning");
            return volver;
        case Estado::nombre_ocupado:
            req.flash("No se puede restaurar: el nombre \"" + r.paciente +
                          "\" ya corresponde a otro paciente de " + r.medico +
                          ". La consulta se uniría a la historia de esa persona; cambie antes el "
                          "nombre de ese paciente.",
                      "danger");
            return volver;
        case Estado::restaurado:
            break;
        }
        // The study files come back into place (a file kept aside is moved back).
        medico_routes::detail::reponer_estudios(r.estudios_path);
        // Reached only once the files step has returned; if that throws, the catch reports the
        // error in place of this message.
        req.flash("Registro de " + r.paciente + " restaurado (nuevo número " +
                      std::to_string(r.nuevo_id) + ")",
                  "success");
    } catch (const std::exception &e) {
        req.flash(std::string("Error al restaurar el registro: ") + e.what(), "danger");
    }
    return volver;
}

} // namespace

// Restoring changes data and so is bound to POST; the rest are GET. The `int` in the path matches
// the `param_int` call in its handler.
void register_routes(web::RouteGroup &g) {
    g.route("/auditoria", {"GET"}, "auditoria", auditoria);
    g.route("/auditoria.csv", {"GET"}, "auditoria_csv", auditoria_csv);
    g.route("/registros_eliminados", {"GET"}, "registros_eliminados", registros_eliminados);
    g.route("/registros_eliminados/{version_id:int}/restaurar", {"POST"}, "restaurar_registro",
            restaurar_registro);
}

} // namespace ostrevia::registros_admin
