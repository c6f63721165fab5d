// Documents issued from a consultation: issue (stored, then downloaded), reprint as issued, and
// void. Only the doctor who owns the consultation reaches them; every issue and reprint goes to
// the download audit and the access log.

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "records/documentos.hpp"
#include "records/medico_common.hpp"

namespace ostrevia::medico_routes::detail {

namespace {

// The common way back to the consultation page: the message is left as a flash and appears after
// the redirect. Failures and a completed voiding both end here.
Response a_la_consulta(Request &req, long long consulta_id, const std::string &mensaje,
                       const std::string &categoria) {
    req.flash(mensaje, categoria);
    return Response::redirect(
        req.url_for("medico.ver_consulta", {{"consulta_id", std::to_string(consulta_id)}}));
}

// The issue or reprint sent to the browser, written first to the audit and the access log.
Response enviar_documento(Request &req, const Json &documento, const std::string &pdf,
                          bool reimpresion) {
    // The pointer is null for a type that buscar_tipo does not know. The audit then uses a general
    // label, so reprinting such a document is recorded as "Documento PDF (reimpresión)".
    const documentos::Tipo *tipo = documentos::buscar_tipo(texto(documento["tipo"]));
    const long long consulta_id = documento["consulta_id"].get<long long>();
    request_context::records(req).registrar_descarga(
        usuario(req), consulta_id,
        std::string(tipo ? tipo->auditoria : "Documento PDF") +
            (reimpresion ? " (reimpresión)" : ""));
    registrar_lectura(req, reimpresion ? "documento_reimpreso" : "documento_emitido",
                      texto(documento["paciente_nombre"]), consulta_id);
    return Response::file(pdf, "application/pdf", documentos::nombre_descarga(documento), true);
}

// The consultation's own document named in the path, or the page answer that refuses it.
struct DocumentoCargado {
    // Set when the request is refused, and then `documento` is null; callers must test it before
    // using the document.
    std::optional<Response> rechazo;
    Json documento;
};
// Checks the consultation first and the document second, so reprinting and voiding share the same
// ownership rule.
DocumentoCargado cargar_documento(Request &req) {
    const long long consulta_id = req.param_int("consulta_id");
    const auto [acceso, consulta] = cargar_consulta(req, consulta_id);
    if (acceso != Acceso::propia)
        return {rechazo_pagina(req, acceso, "No tiene permisos para ver esta consulta"), Json()};
    Json documento = request_context::records(req).get_documento(req.param_int("documento_id"));
    // The document must belong to the consultation in the path. If document 12 was issued from
    // consultation 7, asking for it under consultation 5 gives the same answer as a document that
    // does not exist.
    if (documento.is_null() || documento["consulta_id"] != consulta["id"]) {
        return {a_la_consulta(req, consulta_id, "Documento no encontrado", "danger"), Json()};
    }
    return {std::nullopt, std::move(documento)};
}

// Runs in a fixed order: ownership, preparing the record from the consultation and the form,
// issuing it, then logging and sending.
Response emitir_documento(Request &req) {
    const long long consulta_id = req.param_int("consulta_id");
    const auto [acceso, consulta] = cargar_consulta(req, consulta_id);
    if (acceso != Acceso::propia)
        return rechazo_pagina(req, acceso, "No tiene permisos para ver esta consulta");
    Json formulario = Json::object();
    for (const char *campo :
         {"tipo", "acompanante", "texto", "dias_reposo", "desde", "incluir_diagnostico"})
        formulario[campo] = req.form(campo);
    // Used without a null test, which relies on the guard having let in only a signed-in doctor.
    const User *user = user_of(req);
    const auto registro = documentos::preparar(consulta, formulario, usuario(req),
                                               lugar_del_documento(req), user->display_name());
    // `value` may be read only once `ok` is true; otherwise `message` tells the doctor why the
    // document was not prepared.
    if (!registro.ok)
        return a_la_consulta(req, consulta_id, registro.message, "danger");
    documentos::Emitido emitido;
    try {
        emitido = documentos::emitir(request_context::records(req), *registro.value);
    } catch (const std::exception &e) {
        return a_la_consulta(req, consulta_id,
                             std::string("Error al generar el documento: ") + e.what(), "danger");
    }
    // Outside the try block, so a failure while logging or sending is not reported as a failure to
    // generate the document.
    return enviar_documento(req, emitido.documento, emitido.pdf, false);
}

Response reimprimir_documento(Request &req) {
    // The binding is not const so that the refusal can be moved out of it.
    auto [rechazo, documento] = cargar_documento(req);
    if (rechazo)
        return std::move(*rechazo);
    std::string pdf;
    try {
        pdf = documentos::reimprimir(request_context::records(req), documento);
    } catch (const std::exception &e) {
        return a_la_consulta(req, req.param_int("consulta_id"),
                             std::string("Error al generar el documento: ") + e.what(), "danger");
    }
    return enviar_documento(req, documento, pdf, true);
}

Response anular_documento(Request &req) {
    auto [rechazo, documento] = cargar_documento(req);
    if (rechazo)
        return std::move(*rechazo);
    // Uses the id of the loaded document, which has already been matched to the doctor's own
    // consultation.
    request_context::records(req).anular_documento(documento["id"].get<long long>(), usuario(req));
    return a_la_consulta(req, req.param_int("consulta_id"), "Documento anulado", "success");
}

} // namespace

// Adds what the page needs to each stored row and keeps the order of listar_documentos. The loop
// takes each row by value, so it can be extended and then moved into the result.
Json lista_documentos(const Request &req, long long consulta_id) {
    Json out = Json::array();
    const std::string id = std::to_string(consulta_id);
    for (Json d : request_context::records(req).listar_documentos(consulta_id)) {
        const documentos::Tipo *tipo = documentos::buscar_tipo(texto(d["tipo"]));
        const std::string doc_id = texto(d["id"]);
        // A type that is not known shows its stored code as the title, so the document still
        // appears in the list.
        d["titulo"] = tipo ? tipo->titulo : texto(d["tipo"]);
        d["reimprimir_url"] = req.url_for("medico.reimprimir_documento",
                                          {{"consulta_id", id}, {"documento_id", doc_id}});
        d["anular_url"] =
            req.url_for("medico.anular_documento", {{"consulta_id", id}, {"documento_id", doc_id}});
        out.push_back(std::move(d));
    }
    return out;
}

void register_documentos(web::RouteGroup &g) {
    // The body is limited to 64 * 1024 = 65,536 bytes, since this form carries free text.
    g.route("/consulta/{consulta_id:int}/documentos", {"POST"}, "emitir_documento",
            emitir_documento)
        .max_body(64 * 1024);
    g.route("/consulta/{consulta_id:int}/documentos/{documento_id:int}/pdf", {"GET"},
            "reimprimir_documento", reimprimir_documento);
    // Voiding reads no form fields, only the ids in the path, so 4 * 1024 = 4,096 bytes are
    // enough.
    g.route("/consulta/{consulta_id:int}/documentos/{documento_id:int}/anular", {"POST"},
            "anular_documento", anular_documento)
        .max_body(4 * 1024);
}

} // namespace ostrevia::medico_routes::detail
