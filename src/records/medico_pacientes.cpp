// Patient pages and the patient JSON endpoints of the medico group.

#include <ctime>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "records/medico_common.hpp"
#include "records/pdf_generator.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::medico_routes::detail {

namespace {

// Create and edit both pass this same list to leer_formulario, so a patient field gets the same
// treatment whichever form it was typed in.
const std::vector<const char *> kRecortadosPaciente = {
    "nombre",       "nro_id",      "contacto",     "email",    "direccion", "contacto_familiar",
    "num_afiliado", "obra_social", "nacionalidad", "profesion"};

std::string hoy() {
    return util::local_date();
}

// Shared answer for a name the store does not find for this doctor. The flash is set before the
// redirect, so the patient list, not this response, shows the message.
Response volver_a_lista(Request &req) {
    req.flash("Paciente no encontrado", "danger");
    return Response::redirect(req.url_for("medico.pacientes_medico"));
}

// The first rows of a patient list, drawn by the server (all a browser without JavaScript
// shows), and the page data with which the page's script fetches and draws the whole list.
void primeras_filas(Request &req, Json &ctx, const std::string &estado) {
    // Asks for one row more than the page shows, so that a list that just fits can be told from a
    // longer one. With a limit of 50, 51 rows back mean the list is cut, while 50 mean it is
    // whole.
    Json pacientes = request_context::records(req).get_all_pacientes(usuario(req), false, estado,
                                                                     web::kFirstRows + 1);
    // Has to run before the move below, which leaves `pacientes` with no rows to count.
    ctx["lista_recortada"] = web::keep_first_rows(pacientes, web::kFirstRows);
    ctx["pacientes"] = std::move(pacientes);
    // The address carries the same `estado` as the rows above, so the script's full list replaces
    // them with patients of the same state.
    ctx["lista_json"] = web::script_json(
        {{"url", req.url_for("medico.api_lista_pacientes", {{"estado", estado}})},
         {"distingue_mayusculas", request_context::records(req).busqueda_distingue_mayusculas()}});
}

Response dashboard(Request &req) {
    const std::string fecha = hoy();
    const Json turnos =
        request_context::records(req).get_turnos(fecha, fecha, std::nullopt, usuario(req));
    // Stays null when the day has no pending appointment, and the template then receives a null
    // `proximo_turno`.
    Json proximo;
    // Takes the first row still "pendiente" in the order the store returns them. The hour is not
    // compared with the clock, so which appointment counts as next rests on the order of
    // get_turnos.
    for (const Json &t : turnos) {
        if (t.contains("estado") && t["estado"] == "pendiente") {
            proximo = t;
            break;
        }
    }
    // The lookup needs the DNI and name of a real appointment, so it is skipped when none was
    // found. The store takes a list of patients; one goes in, so its count is element 0.
    if (!proximo.is_null()) {
        // The patient's missed visits of the last twelve months, beside the appointment.
        const auto cantidad = request_context::records(req).ausencias_del_ultimo_anio(
            {{util::trim(util::text_of(proximo, "paciente_dni")),
              util::text_of(proximo, "paciente_nombre"), usuario(req)}});
        proximo["ausencias_texto"] = texto_ausencias(cantidad.at(0));
    }
    Json ctx = Json::object();
    primeras_filas(req, ctx, "activo");
    ctx["proximo_turno"] = std::move(proximo);
    ctx["is_admin"] = false;
    return req.app->render(req, "dashboard.html", std::move(ctx));
}

Response pacientes_medico(Request &req) {
    // The state comes straight from the address and goes to the store as it is. Only "activo" and
    // "exportado" raise a flag: `?estado=otro` queries for "otro" and leaves both flags false.
    std::string estado = req.query("estado");
    if (estado.empty())
        estado = "activo";
    Json ctx = {{"estado", estado},
                {"es_activo", estado == "activo"},
                {"es_exportado", estado == "exportado"}};
    primeras_filas(req, ctx, estado);
    return req.app->render(req, "pacientes.html", std::move(ctx));
}

// The whole list of the doctor's patients in a state (default "activo") for the pages' scripts:
// compact rows of what the lists show and the search matches, by name, and how the patient
// search treats letter case here.
Response api_lista_pacientes(Request &req) {
    std::string estado = req.query("estado");
    if (estado.empty())
        estado = "activo";
    // The column list has to describe the rows of listar_pacientes_breve in the same order, so a
    // change to one needs the other. The result must be an object, because another key is added to
    // it below.
    Json out = web::compact_rows(
        request_context::records(req).listar_pacientes_breve(usuario(req), false, estado),
        Database::campos_pacientes_breve());
    out["distingue_mayusculas"] = request_context::records(req).busqueda_distingue_mayusculas();
    return Response::json(out);
}

// Draws the form for create and edit, both the first time and after a refused save. `actual` is
// the name the patient is stored under, while `paciente` may hold unsaved input. If "Ana" is being
// renamed "Ana Paz" and the save is refused, the field shows "Ana Paz" but the form still posts to
// the address of "Ana".
Response formulario(Request &req, const Json &paciente, bool edicion, const std::string &actual) {
    Json ctx = {{"paciente", paciente}, {"sexo_opciones", opciones_sexo(paciente)}};
    if (edicion) {
        ctx["modo_edicion"] = true;
        ctx["paciente_actual_nombre"] = actual;
        ctx["form_action"] = req.url_for("medico.editar_paciente", {{"nombre", actual}});
        ctx["cancelar_url"] = req.url_for("medico.ver_paciente", {{"nombre", actual}});
    } else {
        ctx["form_action"] = req.url_for("medico.nuevo_paciente");
        ctx["cancelar_url"] = req.url_for("medico.pacientes_medico");
    }
    return req.app->render(req, "paciente_form.html", ctx);
}

// A refused POST draws the form again with `datos`, so nothing typed is lost. Only a successful
// one redirects, which keeps a page reload from registering the patient twice.
Response nuevo_paciente(Request &req) {
    if (req.method != "POST")
        return formulario(req, Json(), false, "");
    Json datos = leer_formulario(req, campos_paciente(), kRecortadosPaciente);
    // Set after the form is read, so the owner is the signed-in doctor whatever the form
    // contained.
    datos["usuario"] = usuario(req);
    if (datos["nombre"].get<std::string>().empty()) {
        req.flash("El nombre del paciente es requerido", "danger");
        return formulario(req, datos, false, "");
    }
    // Checks the parameters as they were sent, not `datos`, so the limits apply to the raw text. A
    // value here is the message to show; an empty optional means every limit is met.
    if (const auto largo = field_limits::excedido(req.form_params)) {
        req.flash(*largo, "danger");
        return formulario(req, datos, false, "");
    }
    try {
        request_context::records(req).crear_paciente(datos);
    } catch (const std::exception &e) {
        req.flash(std::string("Error al registrar paciente: ") + e.what(), "danger");
        return formulario(req, datos, false, "");
    }
    req.flash("Paciente registrado exitosamente", "success");
    return Response::redirect(req.url_for("medico.pacientes_medico"));
}

Response editar_paciente(Request &req) {
    const std::string nombre = req.param("nombre");
    // Looked up before the method is examined, so GET and POST alike turn away a name that this
    // doctor does not have.
    const Json paciente = request_context::records(req).get_paciente_info(nombre, usuario(req));
    if (paciente.is_null())
        return volver_a_lista(req);
    if (req.method != "POST")
        return formulario(req, paciente, true, nombre);
    const Json datos = leer_formulario(req, campos_paciente(), kRecortadosPaciente);
    // `datos` is const here, and a const JSON object cannot create a missing key on access.
    // leer_formulario therefore has to deliver `nombre` as a string, even when the field was left
    // blank.
    if (datos["nombre"].get<std::string>().empty()) {
        req.flash("El nombre del paciente es requerido", "danger");
        return formulario(req, datos, true, nombre);
    }
    if (const auto largo = field_limits::excedido(req.form_params)) {
        req.flash(*largo, "danger");
        return formulario(req, datos, true, nombre);
    }
    try {
        request_context::records(req).actualizar_paciente(nombre, usuario(req), datos,
                                                          usuario(req));
    } catch (const std::exception &e) {
        req.flash(std::string("Error al actualizar paciente: ") + e.what(), "danger");
        return formulario(req, datos, true, nombre);
    }
    req.flash("Paciente actualizado exitosamente", "success");
    // Patient pages are addressed by name, so this uses the submitted one: after a rename, the
    // name in the request's own address no longer leads to the patient.
    return Response::redirect(
        req.url_for("medico.ver_paciente", {{"nombre", datos["nombre"].get<std::string>()}}));
}

Response exportar_paciente(Request &req) {
    const std::string nombre = req.param("nombre");
    try {
        // Archiving is complete before any PDF is built; the redirect makes the browser fetch that
        // in a second request. The download route does not archive, so it can be repeated by
        // itself. A false result is treated as an unknown patient.
        if (!request_context::records(req).archivar_paciente(nombre, usuario(req), usuario(req)))
            return volver_a_lista(req);
        req.flash("Paciente " + nombre + " exportado y archivado correctamente.", "success");
        return Response::redirect(
            req.url_for("medico.descargar_historia_completa", {{"nombre", nombre}}));
    } catch (const std::exception &e) {
        req.flash(std::string("Error al exportar paciente: ") + e.what(), "danger");
        return Response::redirect(req.url_for("medico.pacientes_medico"));
    }
}

Response descargar_historia_completa(Request &req) {
    const std::string nombre = req.param("nombre");
    const Json paciente = request_context::records(req).get_paciente_info(nombre, usuario(req));
    if (paciente.is_null())
        return volver_a_lista(req);
    const Json consultas =
        request_context::records(req).get_consultas_completas_paciente(nombre, usuario(req));
    std::string path;
    try {
        path = pdf_generator::generar_pdf_historia_completa(paciente, consultas);
        Response pdf = enviar_pdf(path, "Historia_Clinica_Completa_", nombre);
        // Recorded only once the PDF response exists, so a failed generation leaves no read entry.
        // It sits inside the `try`: if recording throws, the document is not sent and the doctor
        // sees the error message.
        registrar_lectura(req, "pdf_historia_completa", nombre);
        return pdf;
    } catch (const std::exception &e) {
        req.flash(std::string("Error al generar el PDF: ") + e.what(), "danger");
        return Response::redirect(req.url_for("medico.ver_paciente", {{"nombre", nombre}}));
    }
}

Response api_buscar_pacientes(Request &req) {
    // The store's rows carry exactly the columns the answer lists, in its order.
    const std::string q = trim(req.query("q"));
    if (!q.empty())
        return Response::json(
            request_context::records(req).search_pacientes(q, usuario(req), false));
    // A missing query and one of blanks only both end here, since `q` is trimmed first, and get
    // the doctor's list without a search.
    return Response::json(request_context::records(req).get_all_pacientes(usuario(req), false));
}

Response api_datos_paciente(Request &req) {
    const Json p =
        request_context::records(req).get_paciente_info(req.param("nombre"), usuario(req));
    // An unknown name is a normal answer for the script, `found: false` and no error status, and
    // it records no read.
    if (p.is_null())
        return Response::json({{"found", false}});
    registrar_lectura(req, "datos_paciente", req.param("nombre"));
    Json out = {{"found", true}};
    // Sends only the form's fields, and all of them: a key the record lacks becomes "". A key that
    // is present with a null value passes through as null.
    for (const char *k : campos_paciente())
        out[k] = p.contains(k) ? p[k] : Json("");
    return Response::json(out);
}

Response ver_paciente(Request &req) {
    const std::string nombre = req.param("nombre");
    // The latest accesses are those before this one, which is recorded next.
    Json pagina = request_context::records(req).get_pagina_paciente(nombre, usuario(req), 20);
    // A reference into `pagina`, not a copy, so `pagina` has to outlive the render call. The moves
    // below take out only `consultas` and `accesos` and leave this member intact.
    const Json &paciente = pagina["paciente"];
    if (paciente.is_null())
        return volver_a_lista(req);
    // The version count and the flag below are taken from this converted history, so they agree
    // with what the page lists.
    const Json historial = historial_para_pagina(pagina["historial"]);
    registrar_lectura(req, "paciente", nombre);
    return req.app->render(
        req, "paciente.html",
        {{"paciente", paciente},
         {"consultas", std::move(pagina["consultas"])},
         {"historial", historial},
         {"total_versiones", historial.size()},
         {"hay_historial", !historial.empty()},
         {"accesos", std::move(pagina["accesos"])},
         {"archivado", paciente.value("estado", "") == "exportado"},
         {"editar_url", req.url_for("medico.editar_paciente", {{"nombre", nombre}})},
         {"exportar_url", req.url_for("medico.exportar_paciente", {{"nombre", nombre}})},
         {"descargar_url", req.url_for("medico.descargar_historia_completa", {{"nombre", nombre}})},
         {"nueva_consulta_url", req.url_for("medico.nueva_consulta", {{"paciente", nombre}})}});
}

} // namespace

// The third argument is the name that url_for looks up with the prefix "medico.", as in
// "medico.ver_paciente". Renaming one means changing each url_for call and template that uses it.
void register_pacientes(web::RouteGroup &g) {
    g.route("/dashboard", {"GET"}, "dashboard", dashboard);
    g.route("/pacientes", {"GET"}, "pacientes_medico", pacientes_medico);
    g.route("/pacientes/nuevo", {"GET", "POST"}, "nuevo_paciente", nuevo_paciente);
    g.route("/pacientes/{nombre:path}/editar", {"GET", "POST"}, "editar_paciente", editar_paciente);
    // POST only, because it changes the patient's state: following a plain link must not archive
    // anyone.
    g.route("/pacientes/{nombre:path}/exportar", {"POST"}, "exportar_paciente", exportar_paciente);
    g.route("/pacientes/{nombre:path}/descargar_historia", {"GET"}, "descargar_historia_completa",
            descargar_historia_completa);
    g.route("/api/pacientes/buscar", {"GET"}, "api_buscar_pacientes", api_buscar_pacientes);
    g.route("/api/pacientes/lista", {"GET"}, "api_lista_pacientes", api_lista_pacientes);
    g.route("/api/pacientes/datos/{nombre}", {"GET"}, "api_datos_paciente", api_datos_paciente);
    g.route("/paciente/{nombre}", {"GET"}, "ver_paciente", ver_paciente);
}

} // namespace ostrevia::medico_routes::detail
