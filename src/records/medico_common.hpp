#pragma once
// Steps shared by the medico route files (not for use elsewhere).

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::medico_routes::detail {

using Json = nlohmann::ordered_json;
using web::Request;
using web::Response;

void register_pacientes(web::RouteGroup &g);
void register_consultas(web::RouteGroup &g);
void register_estudios(web::RouteGroup &g);

// The signed-in doctor's username (the guard has made sure there is one).
const std::string &usuario(const Request &req);

// A record of the named form fields: each field's text ("" when missing), trimmed when its name
// is in `recortados`.
Json leer_formulario(const Request &req, const std::vector<const char *> &campos,
                     const std::vector<const char *> &recortados);

// The personal-data fields of a patient, in form order.
const std::vector<const char *> &campos_paciente();
// The 23 fields of a consultation form, in form order.
const std::vector<const char *> &campos_consulta();

// The choices of the sex field, marking the record's value (kept as a choice when it is not one
// of ours, so that editing never loses it).
Json opciones_sexo(const Json &registro);

// Loads a consultation and compares its owner with the signed-in doctor.
enum class Acceso { propia, inexistente, ajena };
struct ConsultaCargada {
    Acceso acceso;
    Json consulta;
};
ConsultaCargada cargar_consulta(const Request &req, long long consulta_id);
// The page answer for a consultation that is missing or someone else's: a danger flash and the
// dashboard.
Response rechazo_pagina(Request &req, Acceso acceso, const std::string &mensaje_ajena);
// The JSON answer: 404 "Consulta no encontrada" or 403 "No tiene permisos".
Response rechazo_json(Acceso acceso);

// A JSON value as text: "" for null, the text of a string, the digits of a number.
std::string texto(const Json &v);
using util::trim;
// Sends a written PDF as an attachment named `prefijo` + the patient's name + ".pdf", the name
// reduced as the PDF's own file name is (pdf_generator::nombre_para_archivo: no separator, so no
// path); throws when the file cannot be read.
Response enviar_pdf(const std::string &path, const std::string &prefijo,
                    const std::string &paciente);

} // namespace ostrevia::medico_routes::detail
