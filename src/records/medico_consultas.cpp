// Consultation pages, deletion, comparison and the consultation PDF of the medico group.

#include <filesystem>

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "records/medico_common.hpp"
#include "records/pdf_generator.hpp"
#include "web/script_data.hpp"

namespace ostrevia::medico_routes::detail {

namespace {

// The clinical fields as the pages show them, in the order of the form, each with its label
// (etiqueta_campo's, the one the history of changes shows too).
const std::vector<std::pair<const char *, std::string>> &campos_clinicos() {
    // The list is built on the first call and kept for the life of the program, so the returned
    // reference stays valid and etiqueta_campo runs once per field. The form, the detail page and
    // the comparison all loop over it. A field added here appears in all three, but it is saved
    // only if campos_consulta names it too.
    static const std::vector<std::pair<const char *, std::string>> c = [] {
        std::vector<std::pair<const char *, std::string>> campos;
        for (const char *key :
             {"motivo", "historia_actual", "antecedentes_personales", "antecedentes_familiares",
              "revision_sistemas", "exploracion_fisica", "estudios_complementarios",
              "resultados_pruebas", "diagnostico", "plan_tratamiento", "evolucion"})
            campos.emplace_back(key, etiqueta_campo(key));
        return campos;
    }();
    return c;
}

// Reads a field without failing: a missing key, a null value and a row that is not an object (such
// as the null Json of a new consultation) all give "". The contains test has to come first,
// because indexing a const Json with an absent key is undefined.
std::string campo(const Json &row, const char *key) {
    return row.is_object() && row.contains(key) ? texto(row[key]) : "";
}

// The form page. `consulta` is the stored row being edited, or null for a new consultation
// (which offers the patient list); `valores` fills the fields: the stored row, or what was
// typed when a post is refused.
Response formulario(Request &req, const Json &consulta, const Json &valores) {
    // `consulta` and `valores` travel separately: the first decides whether the page creates or
    // edits, the second only fills the fields. A null `valores` becomes an empty object, so the
    // template can look names up in it.
    Json ctx = {{"consulta", consulta},
                {"valores", valores.is_object() ? valores : Json::object()},
                {"sexo_opciones", opciones_sexo(valores)}};
    Json clinicos = Json::array();
    for (const auto &[key, label] : campos_clinicos()) {
        // Blank fields get an entry too, since the form needs an input for every one of them. The
        // detail page, by contrast, drops them.
        clinicos.push_back({{"campo", key}, {"etiqueta", label}, {"valor", campo(valores, key)}});
    }
    ctx["campos_clinicos"] = clinicos;
    // The test is on `consulta`, not on `valores`: a refused creation arrives with typed values
    // but no row, and must still post to nueva_consulta.
    if (consulta.is_null()) {
        // On a first visit this is the `paciente` value of the query string; after a refused post
        // it is the name that was typed.
        const std::string nombre_paciente = campo(valores, "nombre");
        const Json pacientes = request_context::records(req).get_all_pacientes(usuario(req), false);
        ctx["nombre_paciente"] = nombre_paciente;
        ctx["pacientes"] = pacientes;
        ctx["form_action"] = req.url_for("medico.nueva_consulta");
        // The patient's name is not known while the page is rendered, so the address carries the
        // marker __NOMBRE__ in its place for the page's script.
        ctx["datos_json"] = web::script_json(
            {{"nombre_paciente", nombre_paciente},
             {"api_datos", req.url_for("medico.api_datos_paciente", {{"nombre", "__NOMBRE__"}})}});
        ctx["cancelar_url"] = req.url_for("medico.dashboard");
    } else {
        // The row's id is turned into text because the route parameters are passed as strings.
        const std::string id = texto(consulta["id"]);
        ctx["form_action"] = req.url_for("medico.editar_consulta", {{"consulta_id", id}});
        ctx["cancelar_url"] = req.url_for("medico.ver_consulta", {{"consulta_id", id}});
    }
    return req.app->render(req, "consulta_form.html", ctx);
}

// Serves both the empty form and its submission. A post passes the name check, then the length
// check, then the write; a failure at any step flashes a message and shows the creation form
// again.
Response nueva_consulta(Request &req) {
    if (req.method != "POST")
        return formulario(req, Json(), {{"nombre", req.query("paciente")}});
    Json datos = leer_formulario(req, campos_consulta(), {"nombre"});
    // Set after the form has been read, so the owner is the signed-in doctor whatever the post
    // contained.
    datos["usuario"] = usuario(req);
    // The name was trimmed by leer_formulario, so a name of only spaces is refused here as well.
    if (datos["nombre"].get<std::string>().empty()) {
        req.flash("El nombre del paciente es requerido", "danger");
        return formulario(req, Json(), Json());
    }
    // Still the creation form, with what was typed: the consultation does not exist yet.
    if (const auto largo = field_limits::excedido(req.form_params)) {
        req.flash(*largo, "danger");
        return formulario(req, Json(), datos);
    }
    try {
        request_context::records(req).crear_consulta(datos);
    } catch (const std::exception &e) {
        req.flash(std::string("Error al crear consulta: ") + e.what(), "danger");
        return formulario(req, Json(), Json());
    }
    req.flash("Consulta creada exitosamente", "success");
    // Answers with a redirect, so that reloading the page does not send the form again and create
    // a second consultation.
    return Response::redirect(
        req.url_for("medico.ver_paciente", {{"nombre", datos["nombre"].get<std::string>()}}));
}

// Splits the comma-separated `estudios_path` into one entry per file, each with its view and
// delete addresses. For "a.pdf,,b.jpg" the first pass takes positions 0 to 4, the second finds an
// empty name and skips it, and the third takes "b.jpg" up to the end. An empty list gives an empty
// array. The comma is the separator, so a stored name must not contain one.
Json lista_estudios(const Request &req, const Json &consulta) {
    Json out = Json::array();
    const std::string lista = campo(consulta, "estudios_path");
    const std::string id = texto(consulta["id"]);
    std::size_t start = 0;
    while (start < lista.size()) {
        std::size_t end = lista.find(',', start);
        if (end == std::string::npos)
            end = lista.size();
        const std::string nombre = lista.substr(start, end - start);
        if (!nombre.empty()) {
            out.push_back(
                {{"nombre", nombre},
                 {"ver_url",
                  req.url_for("medico.ver_estudio", {{"consulta_id", id}, {"filename", nombre}})},
                 {"eliminar_url", req.url_for("medico.eliminar_estudio",
                                              {{"consulta_id", id}, {"filename", nombre}})}});
        }
        // After the last name `end` equals the size, so `start` passes it and the loop stops.
        start = end + 1;
    }
    return out;
}

// Loads the row together with its versions, prepares the lists the template loops over, logs the
// read and renders. The versions come from the same unit of work as the row, so the history shown
// matches the fields shown.
Response ver_consulta(Request &req) {
    Json versiones;
    const auto [acceso, consulta] = cargar_consulta(req, req.param_int("consulta_id"), versiones);
    if (acceso != Acceso::propia)
        return rechazo_pagina(req, acceso, "No tiene permisos para ver esta consulta");
    const std::string id = texto(consulta["id"]);
    const std::string nombre = campo(consulta, "nombre");
    Json clinicos = Json::array();
    for (const auto &[key, label] : campos_clinicos()) {
        const std::string v = campo(consulta, key);
        // Trimming only decides whether the field is shown; the text itself goes to the page as
        // stored, with its line breaks and spacing.
        if (!trim(v).empty())
            clinicos.push_back({{"etiqueta", label}, {"valor", v}});
    }
    const Json estudios = lista_estudios(req, consulta);
    const Json historial = historial_para_pagina(versiones);
    const Json documentos = lista_documentos(req, consulta["id"].get<long long>());
    // Logged after the ownership check, so a refused request leaves no entry here for a record
    // that was not shown.
    registrar_lectura(req, "consulta", nombre, consulta["id"].get<long long>());
    // Each list goes with a flag saying whether it has entries. `fecha_consulta_dia` is the first
    // ten characters of `fecha_registro`, and stays blank when there is no date. The two addresses
    // made with url_pattern leave `filename` open, since it differs for each study.
    return req.app->render(
        req, "consulta_detalle.html",
        {{"consulta", consulta},
         {"historial", historial},
         {"total_versiones", historial.size()},
         {"hay_historial", !historial.empty()},
         {"campos_clinicos", clinicos},
         {"sin_campos_clinicos", clinicos.empty()},
         {"estudios", estudios},
         {"hay_estudios", !estudios.empty()},
         {"paciente_url", req.url_for("medico.ver_paciente", {{"nombre", nombre}})},
         {"editar_url", req.url_for("medico.editar_consulta", {{"consulta_id", id}})},
         {"comparar_url", req.url_for("medico.comparar_consultas", {{"consulta_id", id}})},
         {"pdf_url", req.url_for("medico.exportar_pdf_medicacion", {{"consulta_id", id}})},
         {"documentos", documentos},
         {"hay_documentos", !documentos.empty()},
         {"documentos_url", req.url_for("medico.emitir_documento", {{"consulta_id", id}})},
         {"fecha_consulta_dia", campo(consulta, "fecha_registro").substr(0, 10)},
         {"datos_json",
          web::script_json(
              {{"subir_url", req.url_for("medico.subir_estudio", {{"consulta_id", id}})},
               {"estudio_url",
                req.url_pattern("medico.ver_estudio", {{"consulta_id", id}}, {"filename"})},
               {"eliminar_estudio_url",
                req.url_pattern("medico.eliminar_estudio", {{"consulta_id", id}}, {"filename"})},
               {"eliminar_url",
                req.url_for("medico.eliminar_consulta", {{"consulta_id", id}})}})}});
}

// A GET fills the form from the stored row. A post is checked in the same order as a creation, but
// a refusal keeps the edit form, because the stored row is passed on as `consulta`.
Response editar_consulta(Request &req) {
    const auto [acceso, consulta] = cargar_consulta(req, req.param_int("consulta_id"));
    if (acceso != Acceso::propia) {
        return rechazo_pagina(req, acceso, "No tiene permisos para editar esta consulta");
    }
    if (req.method != "POST")
        return formulario(req, consulta, consulta);
    const Json datos = leer_formulario(req, campos_consulta(), {"nombre"});
    // The stored row overlaid with the typed fields, used only to show the form again. With a
    // stored `motivo` of "Tos" and a typed "Fiebre", the page shows "Fiebre", while columns that
    // are not in the form keep their stored values.
    Json como_escrita = consulta;
    como_escrita.update(datos);
    // A consultation without a name would belong to a patient no page can reach.
    if (datos["nombre"].get<std::string>().empty()) {
        req.flash("El nombre del paciente es requerido", "danger");
        return formulario(req, consulta, como_escrita);
    }
    if (const auto largo = field_limits::excedido(req.form_params)) {
        req.flash(*largo, "danger");
        return formulario(req, consulta, como_escrita);
    }
    try {
        // Only the form's fields are passed for writing, not the merged row; the doctor goes as a
        // separate argument.
        request_context::records(req).actualizar_consulta(req.param_int("consulta_id"), datos,
                                                          usuario(req));
    } catch (const std::exception &e) {
        req.flash(std::string("Error al actualizar consulta: ") + e.what(), "danger");
        return formulario(req, consulta, consulta);
    }
    req.flash("Consulta actualizada exitosamente", "success");
    return Response::redirect(
        req.url_for("medico.ver_consulta", {{"consulta_id", texto(consulta["id"])}}));
}

// Answers in JSON in every case, refusals included, and gives the next page as `redirect` instead
// of sending an HTTP redirect.
Response eliminar_consulta(Request &req) {
    const auto [acceso, consulta] = cargar_consulta(req, req.param_int("consulta_id"));
    if (acceso != Acceso::propia)
        return rechazo_json(acceso);
    // Taken before the deletion, because the answer needs the patient's name afterwards.
    const std::string nombre = campo(consulta, "nombre");
    if (!request_context::records(req).eliminar_consulta(req.param_int("consulta_id"),
                                                         usuario(req))) {
        return Response::json({{"success", false}, {"message", "Error al eliminar"}}, 500);
    }
    return Response::json({{"success", true},
                           {"redirect", req.url_for("medico.ver_paciente", {{"nombre", nombre}})}});
}

// Compares the consultation in the path, the earlier side, with the first one in the patient's
// list, the current side. It therefore relies on the order in which get_consultas_paciente returns
// the rows.
Response comparar_consultas(Request &req) {
    const auto [acceso, anterior] = cargar_consulta(req, req.param_int("consulta_id"));
    if (acceso != Acceso::propia)
        return rechazo_pagina(req, acceso, "No tiene permisos");
    const Json lista = request_context::records(req).get_consultas_paciente(
        campo(anterior, "nombre"), usuario(req));
    Json actual;
    // With a list of ids 9, 7 and 4, opening 4 compares it with 9. Opening 9 itself leaves
    // `actual` null, as does an empty list, and the page is told so through `hay_actual`.
    if (!lista.empty() && lista[0]["id"] != anterior["id"]) {
        actual = request_context::records(req).get_consulta_by_id(lista[0]["id"].get<long long>());
    }
    registrar_lectura(req, "comparacion", campo(anterior, "nombre"),
                      anterior["id"].get<long long>());
    Json filas = Json::array();
    // When there is no current consultation, campo returns "" for the null row, so every line
    // still has both sides.
    for (const auto &[key, label] : campos_clinicos()) {
        filas.push_back({{"etiqueta", label},
                         {"anterior", campo(anterior, key)},
                         {"actual", campo(actual, key)}});
    }
    // `actual_url` tests for null before reading the id, because indexing a non-const null Json
    // would turn it into an object.
    return req.app->render(
        req, "comparacion.html",
        {{"consulta_anterior", anterior},
         {"consulta_actual", actual},
         {"filas", filas},
         {"hay_actual", !actual.is_null()},
         {"anterior_url",
          req.url_for("medico.ver_consulta", {{"consulta_id", texto(anterior["id"])}})},
         {"actual_url", actual.is_null() ? ""
                                         : req.url_for("medico.ver_consulta",
                                                       {{"consulta_id", texto(actual["id"])}})},
         {"paciente_url",
          req.url_for("medico.ver_paciente", {{"nombre", campo(anterior, "nombre")}})}});
}

// The versions of the doctor's own consultation, newest first, with their changed fields.
Response api_versiones(Request &req) {
    Json versiones;
    const auto [acceso, consulta] = cargar_consulta(req, req.param_int("consulta_id"), versiones);
    if (acceso != Acceso::propia)
        return rechazo_json(acceso);
    registrar_lectura(req, "versiones", campo(consulta, "nombre"), consulta["id"].get<long long>());
    // The versions go out as loaded, without the labels and wording that historial_para_pagina
    // adds for the detail page.
    return Response::json({{"versiones", versiones}});
}

// Generates the PDF, confirms that it exists, records the download and sends it. Failures in
// generating it return to the consultation with a message.
Response exportar_pdf_medicacion(Request &req) {
    const auto [acceso, consulta] = cargar_consulta(req, req.param_int("consulta_id"));
    // Handled here rather than by rechazo_pagina, because this route sends the doctor to the
    // patient list and not to the dashboard.
    if (acceso == Acceso::inexistente) {
        req.flash("Consulta no encontrada", "danger");
        return Response::redirect(req.url_for("medico.pacientes_medico"));
    }
    if (acceso == Acceso::ajena)
        return rechazo_pagina(req, acceso, "No tiene permisos para ver esta consulta");
    const std::string id = texto(consulta["id"]);
    const std::string lugar = lugar_del_documento(req);
    std::string path;
    try {
        path = pdf_generator::generar_pdf_medicacion(consulta, lugar);
    } catch (const std::exception &e) {
        req.flash(std::string("Error al generar el PDF: ") + e.what(), "danger");
        return Response::redirect(req.url_for("medico.ver_consulta", {{"consulta_id", id}}));
    }
    // With the error_code form, a file system error makes the test false instead of throwing, and
    // so ends in the same message as a missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        req.flash("Error al generar el PDF", "danger");
        return Response::redirect(req.url_for("medico.ver_consulta", {{"consulta_id", id}}));
    }
    // Placed after the file check, so a PDF that could not be generated is not counted as a
    // download.
    request_context::records(req).registrar_descarga(usuario(req), consulta["id"].get<long long>(),
                                                     "Historia Clínica PDF");
    registrar_lectura(req, "pdf_consulta", campo(consulta, "nombre"),
                      consulta["id"].get<long long>());
    return enviar_pdf(path, "Historia_Clinica_", campo(consulta, "nombre"));
}

} // namespace

// The third argument is the name that url_for uses after "medico.", so renaming a route means
// changing those calls too. The placeholder must stay `consulta_id`, which the handlers read with
// param_int. Deletion accepts POST only, so following a link cannot trigger it.
void register_consultas(web::RouteGroup &g) {
    g.route("/consulta/nueva", {"GET", "POST"}, "nueva_consulta", nueva_consulta);
    g.route("/consulta/{consulta_id:int}", {"GET"}, "ver_consulta", ver_consulta);
    g.route("/consulta/{consulta_id:int}/editar", {"GET", "POST"}, "editar_consulta",
            editar_consulta);
    g.route("/consulta/{consulta_id:int}/eliminar", {"POST"}, "eliminar_consulta",
            eliminar_consulta);
    g.route("/comparar/{consulta_id:int}", {"GET"}, "comparar_consultas", comparar_consultas);
    g.route("/consulta/{consulta_id:int}/pdf", {"GET"}, "exportar_pdf_medicacion",
            exportar_pdf_medicacion);
    g.route("/api/consultas/{consulta_id:int}/versiones", {"GET"}, "api_versiones", api_versiones);
}

} // namespace ostrevia::medico_routes::detail
