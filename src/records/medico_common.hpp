#pragma once
// Steps shared by the medico route files (not for use elsewhere).

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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
void register_documentos(web::RouteGroup &g);

// The documents issued from a consultation, newest first, as the consultation page lists them:
// each row with its `titulo` and the `reimprimir_url` and `anular_url` of its routes.
Json lista_documentos(const Request &req, long long consulta_id);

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
// The same, with the row's versions (Database::get_versiones) read in the same unit of work into
// `versiones`, left empty unless the consultation is the doctor's own.
ConsultaCargada cargar_consulta(const Request &req, long long consulta_id, Json &versiones);
// The page answer for a consultation that is missing or someone else's: a danger flash and the
// dashboard.
Response rechazo_pagina(Request &req, Acceso acceso, const std::string &mensaje_ajena);
// The JSON answer: 404 "Consulta no encontrada" or 403 "No tiene permisos".
Response rechazo_json(Acceso acceso);

// Records one read of the signed-in doctor's own record in the access log: what was read
// (`accion`), the patient, and the row when there is one.
void registrar_lectura(const Request &req, const std::string &accion, const std::string &paciente,
                       std::optional<long long> registro_id = std::nullopt);

// The place a document handed to a patient names: the clinic by its name, the main clinic as
// "Clínica Principal", the clinic's id only when no name is known.
std::string lugar_del_documento(const Request &req);

// The label a page shows for a field of `historia_clinica`.
std::string etiqueta_campo(const std::string &campo);
// The versions of a record as the pages list them: each with its `accion` in words and its
// changed fields labelled, old and new text side by side.
Json historial_para_pagina(const Json &versiones);

// The studies folder, `{UPLOAD_FOLDER}/estudios`, and the folder beside it where files removed
// from a consultation are kept, `{UPLOAD_FOLDER}/estudios/eliminados`.
std::string carpeta_estudios();
std::string carpeta_estudios_eliminados();
// Moves a stored study file (a name of a consultation's list, never a path) aside into the kept
// folder; nothing when it is not on disk. Throws when it cannot be moved.
void apartar_estudio(const std::string &nombre);
// Puts back into the studies folder every file of a list (names joined by ",") that is missing
// there and was kept aside.
void reponer_estudios(const std::string &lista);
// The entries of a comma-separated study list, without empty ones.
std::vector<std::string> entradas_estudios(const std::string &lista);

// A JSON value as text: "" for null, the text of a string, the digits of a number.
std::string texto(const Json &v);
using util::trim;
// Sends a written PDF as an attachment named `prefijo` + the patient's name + ".pdf", the name
// reduced as the PDF's own file name is (pdf_generator::nombre_para_archivo: no separator, so no
// path); throws when the file cannot be read.
Response enviar_pdf(const std::string &path, const std::string &prefijo,
                    const std::string &paciente);

} // namespace ostrevia::medico_routes::detail
