#include "records/medico_common.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "accounts/decorators.hpp"
#include "clinical/database.hpp"
#include "records/medico_routes.hpp"
#include "records/pdf_generator.hpp"
#include "util/files.hpp"
#include "web/script_data.hpp"

namespace ostrevia::medico_routes {

namespace detail {

const std::string &usuario(const Request &req) {
    return user_of(req)->username();
}

std::string texto(const Json &v) {
    if (v.is_null())
        return "";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

Json leer_formulario(const Request &req, const std::vector<const char *> &campos,
                     const std::vector<const char *> &recortados) {
    Json out = Json::object();
    for (const char *c : campos) {
        const bool recortar = std::any_of(recortados.begin(), recortados.end(),
                                          [&](const char *r) { return std::string_view(r) == c; });
        out[c] = recortar ? trim(req.form(c)) : req.form(c);
    }
    return out;
}

const std::vector<const char *> &campos_paciente() {
    static const std::vector<const char *> c = [] {
        std::vector<const char *> out{"nombre"};
        out.insert(out.end(), kCamposPersonales.begin(), kCamposPersonales.end());
        return out;
    }();
    return c;
}

const std::vector<const char *> &campos_consulta() {
    static const std::vector<const char *> c = [] {
        std::vector<const char *> out = campos_paciente();
        out.insert(out.end(), kCamposClinicos.begin(), kCamposClinicos.end());
        return out;
    }();
    return c;
}

Json opciones_sexo(const Json &registro) {
    const std::string actual =
        registro.is_object() && registro.contains("sexo") ? texto(registro["sexo"]) : "";
    Json out = Json::array();
    bool encontrado = actual.empty();
    for (const char *v : {"Femenino", "Masculino", "Otro"}) {
        out.push_back({{"valor", v}, {"seleccionado", actual == v}});
        if (actual == v)
            encontrado = true;
    }
    if (!encontrado)
        out.push_back({{"valor", actual}, {"seleccionado", true}});
    return out;
}

ConsultaCargada cargar_consulta(const Request &req, long long consulta_id) {
    Json c = db().get_consulta_by_id(consulta_id);
    if (c.is_null())
        return {Acceso::inexistente, Json()};
    const bool propia = c.contains("usuario") && c["usuario"].is_string() &&
                        c["usuario"].get<std::string>() == usuario(req);
    return {propia ? Acceso::propia : Acceso::ajena, std::move(c)};
}

Response rechazo_pagina(Request &req, Acceso acceso, const std::string &mensaje_ajena) {
    req.flash(acceso == Acceso::inexistente ? "Consulta no encontrada" : mensaje_ajena, "danger");
    return Response::redirect(req.url_for("medico.dashboard"));
}

Response rechazo_json(Acceso acceso) {
    if (acceso == Acceso::inexistente) {
        return Response::json({{"success", false}, {"message", "Consulta no encontrada"}}, 404);
    }
    return Response::json({{"success", false}, {"message", "No tiene permisos"}}, 403);
}

Response enviar_pdf(const std::string &path, const std::string &prefijo,
                    const std::string &paciente) {
    // A clinical document never stays behind in the temporary folder, sent or not.
    std::string bytes;
    const bool read = util::read_file(path, bytes);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!read)
        throw std::runtime_error("No se pudo leer el PDF generado");
    return Response::file(std::move(bytes), "application/pdf",
                          prefijo + pdf_generator::nombre_para_archivo(paciente) + ".pdf", true);
}

} // namespace detail

namespace {

// Template filters: a rendered (HTML-escaped) value as one URL path segment, or as a path whose
// "/" stay. Percent-encoding leaves only characters that are safe in attributes.
std::string segmento_url(const std::string &rendered) {
    return web::percent_encode(web::html_unescape(rendered));
}
std::string ruta_url(const std::string &rendered) {
    return web::percent_encode(web::html_unescape(rendered), "/");
}

} // namespace

void register_routes(web::Application &app, web::RouteGroup &g) {
    app.templates().add_filter("segmento_url", segmento_url);
    app.templates().add_filter("ruta_url", ruta_url);
    detail::register_pacientes(g);
    detail::register_consultas(g);
    detail::register_estudios(g);
}

} // namespace ostrevia::medico_routes
