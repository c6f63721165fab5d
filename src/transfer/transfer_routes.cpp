/*
 * Handles the web side of bringing patients and appointments in from CSV and of taking records out
 * as CSV or ZIP. An upload handler builds a Quien from the request, hands the temporary file to
 * importacion::subir and redirects to the page of the new import, where the user checks the
 * mapping, confirms, fetches refused lines or undoes. The handlers keep no state between requests:
 * each one rebuilds the Quien and finds the import again by the id in the URL. Changes made by
 * form answer with a flash message and a redirect, so reloading the resulting page doesn't send
 * the form again. Exports build their content first, then record the access, and only then return
 * the file.
 */
#include "transfer/transfer_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "clinical/lecturas_en_bloque.hpp"
#include "core/config.hpp"
#include "desk/turnero_routes.hpp"
#include "transfer/exportacion.hpp"
#include "transfer/importacion.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::transfer_routes {

namespace {

using Json = nlohmann::ordered_json;
using web::Request;
using web::Response;

// Who asks, and where the clinic's records live (for the background work too).
importacion::Quien quien_de(const Request &req) {
    // The user is dereferenced without a check, so this may only be called on routes whose group
    // guard has already required a signed-in user.
    const User *u = user_of(req);
    const ClinicContext &contexto = request_context::of(req);
    // `medico` and `medicos` stay empty here, because their meaning depends on the route; callers
    // that need them fill them in afterwards.
    importacion::Quien q;
    q.usuario = u->username();
    q.admin = u->is_admin();
    q.clinica_id = contexto.clinica_id;
    q.registros = contexto.registros;
    return q;
}

// Gives (username, display name) pairs in the order the desk's list has them. A key missing from
// an entry becomes an empty string instead of an error.
std::vector<std::pair<std::string, std::string>> medicos_de_la_clinica(const Request &req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &m : turnero_routes::_listar_medicos(request_context::of(req)))
        out.emplace_back(m.value("username", ""), m.value("display_name", ""));
    return out;
}

// Takes the text by value so that callers can move a large export in without copying it.
Response csv(std::string contenido, const std::string &nombre) {
    return Response::file(std::move(contenido), "text/csv; charset=utf-8", nombre, true);
}

// ---- upload pages ---------------------------------------------------------------------------

struct Pagina {
    const char *titulo;
    // Serves both as the form's target and as the place to return to after a refused upload, so it
    // must equal the group's name plus the name given at registration below.
    const char *endpoint; // of the page itself
    bool elegir_medico;
    bool turnos;
};

// Shows the upload form shared by the three import pages. The doctors are looked up only when the
// page lets the user choose one; otherwise `medicos` is absent from the template's context.
Response pagina_subida(Request &req, const Pagina &p) {
    Json ctx = {{"titulo", p.titulo},
                {"accion", req.url_for(p.endpoint)},
                {"elegir_medico", p.elegir_medico},
                {"turnos", p.turnos}};
    if (p.elegir_medico) {
        Json medicos = Json::array();
        for (const auto &[u, d] : medicos_de_la_clinica(req))
            medicos.push_back({{"username", u}, {"display_name", d}});
        ctx["medicos"] = std::move(medicos);
    }
    return req.app->render(req, "importar.html", std::move(ctx));
}

// Common end of the three upload routes; `quien` must already carry the doctor that suits the
// type. Each failure goes through `volver`, which flashes the message and returns to the same
// upload page.
Response subir(Request &req, const Pagina &p, importacion::Tipo tipo, importacion::Quien quien) {
    auto volver = [&](const std::string &mensaje) {
        req.flash(mensaje, "danger");
        return Response::redirect(req.url_for(p.endpoint));
    };
    const web::UploadedFile *archivo = req.file("archivo");
    // A browser that submits the form with no file chosen still sends the field, with an empty
    // file name, so both cases have to be tested.
    if (!archivo || archivo->filename.empty())
        return volver("Elija el archivo CSV que desea importar.");
    // The qualified name matters: an unqualified `subir` would mean this file's own function.
    // `r.value` is read only after `r.ok` has been checked.
    const auto r = importacion::subir(tipo, quien, archivo->path, archivo->filename);
    if (!r.ok)
        return volver(r.message);
    return Response::redirect(req.url_for("importaciones.ver_importacion", {{"id", *r.value}}));
}

// The three pages differ only in these values: title, endpoint, whether a doctor is chosen, and
// whether the rows are appointments.
const Pagina kMedico = {"Importar pacientes", "medico.importar_pacientes", false, false};
const Pagina kAdmin = {"Importar pacientes", "admin.importar_pacientes_admin", true, false};
const Pagina kTurnero = {"Importar turnos", "turnero.importar_turnos", false, true};

Response importar_pacientes(Request &req) {
    if (req.method != "POST")
        return pagina_subida(req, kMedico);
    auto quien = quien_de(req);
    // A doctor imports for themselves only: the owner comes from the session's user, not from the
    // form.
    quien.medico = quien.usuario;
    return subir(req, kMedico, importacion::Tipo::pacientes, quien);
}

Response importar_pacientes_admin(Request &req) {
    if (req.method != "POST")
        return pagina_subida(req, kAdmin);
    // Trimmed before the comparison below, which is exact, so a value with stray blanks still
    // matches its username.
    const std::string medico = util::trim(req.form("medico"));
    if (medico.empty()) {
        req.flash("Elija el médico al que pertenecen los pacientes.", "danger");
        return Response::redirect(req.url_for(kAdmin.endpoint));
    }
    const auto medicos = medicos_de_la_clinica(req);
    // The form's value comes from the browser and need not be one of the options offered, so it is
    // compared with the clinic's list again.
    const bool conocido =
        medicos.empty() || std::any_of(medicos.begin(), medicos.end(),
                                       [&](const auto &m) { return m.first == medico; });
    if (!conocido) {
        req.flash("El médico seleccionado no pertenece a esta clínica.", "danger");
        return Response::redirect(req.url_for(kAdmin.endpoint));
    }
    auto quien = quien_de(req);
    quien.medico = medico;
    return subir(req, kAdmin, importacion::Tipo::pacientes, quien);
}

Response importar_turnos(Request &req) {
    if (req.method != "POST")
        return pagina_subida(req, kTurnero);
    auto quien = quien_de(req);
    // A user without a doctor's scope gets an empty `medico`, which importacion reads as any
    // doctor of the clinic.
    quien.medico = turnero_routes::_medico_scope(*user_of(req)).value_or("");
    // Needed at upload already, since the preview's per-line report matches the file's `medico`
    // column against this list.
    quien.medicos = medicos_de_la_clinica(req);
    return subir(req, kTurnero, importacion::Tipo::turnos, quien);
}

// ---- one import -----------------------------------------------------------------------------

// The import as `quien` may see it, with the clinic's doctors for the appointments' checks.
importacion::Quien quien_importacion(const Request &req) {
    // Costs a doctors' lookup more than quien_de, so it is used only where lines are checked again
    // or written.
    auto q = quien_de(req);
    if (const User *u = user_of(req))
        q.medico = turnero_routes::_medico_scope(*u).value_or("");
    q.medicos = medicos_de_la_clinica(req);
    return q;
}

// The mapping a form sends as columna_0, columna_1, ... (as many as it sends, at most one per
// column a file can have).
std::vector<std::string> mapeo_enviado(const std::multimap<std::string, std::string> &valores) {
    std::vector<std::string> mapeo;
    // Stops at the first missing number, because position i in the result must stand for column i.
    // With columna_0, columna_1 and columna_3 sent, the result has two entries and columna_3 is
    // not read.
    for (std::size_t i = 0; i < importacion::kColumnasMax; ++i) {
        const auto it = valores.find("columna_" + std::to_string(i));
        if (it == valores.end())
            break;
        mapeo.push_back(util::trim(it->second));
    }
    return mapeo;
}

// The import, its report made again when the query names another mapping ("Revisar").
std::optional<Json> vista_de(const Request &req, const std::string &id) {
    const auto mapeo = mapeo_enviado(req.query_params);
    if (mapeo.empty()) // the page's polling: no doctors' list to ask for
        return importacion::consultar(id, quien_de(req));
    // The pointer refers to a local vector, which outlives the call.
    return importacion::consultar(id, quien_importacion(req), &mapeo);
}

Response ver_importacion(Request &req) {
    const std::string id = req.param("id");
    const auto vista = vista_de(req, id);
    if (!vista)
        return Response::error(404);
    // Reading a missing key of a const Json with [] is undefined behaviour, so each key used below
    // must be present in what consultar returns, whatever the import's state.
    const Json &v = *vista;
    // The page's table of columns: each with its choices, the guessed or chosen one selected.
    Json columnas = Json::array();
    const Json &mapeo = v["mapeo"];
    for (std::size_t i = 0; i < v["columnas"].size(); ++i) {
        // A mapping shorter than the file's columns leaves the rest ignored: with 5 columns and 3
        // entries, columns 3 and 4 (counted from 0) show "ignorar".
        const std::string elegido = i < mapeo.size() ? mapeo[i].get<std::string>() : "ignorar";
        Json opciones = Json::array();
        opciones.push_back({{"campo", importacion::kIgnorar},
                            {"etiqueta", "(ignorar)"},
                            {"elegido", elegido == importacion::kIgnorar}});
        for (const auto &c : v["campos"])
            opciones.push_back({{"campo", c["campo"]},
                                {"etiqueta", c["etiqueta"]},
                                {"elegido", c["campo"] == elegido}});
        columnas.push_back(
            {{"indice", i}, {"nombre", v["columnas"][i]}, {"opciones", std::move(opciones)}});
    }
    // Each preview row is wrapped in an object so that the template gets its cells under a name.
    Json filas = Json::array();
    for (const auto &f : v["vista_previa"])
        filas.push_back({{"celdas", f}});
    const std::string estado = v["estado"].get<std::string>();
    // Any state other than "vista_previa" and "en_curso" counts as finished, so a new intermediate
    // state would have to be excluded here in both `terminada` and `puede_deshacer`. The report is
    // marked as cut when the total exceeds the entries present, for example 1500 problems with
    // 1000 listed. Undo is offered only for a finished import that created something and has not
    // been undone; one that only updated patients has `creados` at 0 and gets no button.
    Json ctx = {
        {"importacion", v},
        {"columnas", std::move(columnas)},
        {"filas", std::move(filas)},
        {"es_vista_previa", estado == "vista_previa"},
        {"es_turnos", v["tipo"] == "turnos"},
        {"en_curso", estado == "en_curso"},
        {"terminada", estado != "vista_previa" && estado != "en_curso"},
        {"hay_problemas", !v["problemas"].empty()},
        {"problemas_recortados",
         v["problemas_total"].get<long long>() > static_cast<long long>(v["problemas"].size())},
        {"puede_deshacer", estado != "vista_previa" && estado != "en_curso" &&
                               !v["deshecha"].get<bool>() && v["creados"].get<long long>() > 0},
        {"datos_json",
         web::script_json({{"api", req.url_for("importaciones.api_importacion", {{"id", id}})},
                           {"estado", estado}})},
        {"confirmar_url", req.url_for("importaciones.confirmar_importacion", {{"id", id}})},
        {"rechazados_url", req.url_for("importaciones.rechazados_importacion", {{"id", id}})},
        {"deshacer_url", req.url_for("importaciones.deshacer_importacion", {{"id", id}})}};
    return req.app->render(req, "importacion.html", std::move(ctx));
}

// Gives the same view as the page, including a report remade for a mapping in the query, but
// answers a missing import with JSON so that a script can read the message.
Response api_importacion(Request &req) {
    const auto vista = vista_de(req, req.param("id"));
    if (!vista)
        return Response::json({{"success", false}, {"message", "Importación no encontrada"}}, 404);
    return Response::json(*vista);
}

Response confirmar_importacion(Request &req) {
    const std::string id = req.param("id");
    const auto quien = quien_importacion(req);
    // Looked up first so that an unknown import, or one of another user, gives a 404 instead of a
    // flash message and a redirect to a page that cannot be shown.
    if (!importacion::consultar(id, quien))
        return Response::error(404);
    importacion::Confirmacion op;
    // Taken from the form's body, whereas the preview reads the same field names from the query.
    op.mapeo = mapeo_enviado(req.form_params);
    const std::string existentes = req.form("existentes");
    op.actualizar = existentes == "actualizar";
    op.historia = req.form("historial") == "1";
    // An empty value is accepted and acts as "omitir", since `actualizar` is then false. For any
    // other unknown value confirmar is not called, so nothing starts.
    const auto r = (existentes.empty() || existentes == "omitir" || existentes == "actualizar")
                       ? importacion::confirmar(id, quien, op)
                       : Result<void>::failure("Elija «omitir» o «actualizar» para los pacientes "
                                               "que ya existen.");
    req.flash(r.message, r.ok ? "success" : "danger");
    return Response::redirect(req.url_for("importaciones.ver_importacion", {{"id", id}}));
}

Response rechazados_importacion(Request &req) {
    // Gives nothing both for an import the user may not see and for one without refused lines; the
    // two end in the same 404.
    auto contenido = importacion::rechazados_csv(req.param("id"), quien_de(req));
    if (!contenido)
        return Response::error(404);
    return csv(std::move(*contenido), "rechazados.csv");
}

Response deshacer_importacion(Request &req) {
    const std::string id = req.param("id");
    // The doctors' list is not needed here, as undoing checks no lines.
    const auto quien = quien_de(req);
    if (!importacion::consultar(id, quien))
        return Response::error(404);
    const auto r = importacion::deshacer(id, quien);
    req.flash(r.message, r.ok ? "success" : "danger");
    return Response::redirect(req.url_for("importaciones.ver_importacion", {{"id", id}}));
}

// ---- exports --------------------------------------------------------------------------------

// The export as a download, recorded in the access log first: who, what and how many rows, of
// the patients of `medico` ("" for the whole clinic).
Response exportado(const Request &req, exportacion::Csv exportacion, const std::string &accion,
                   const std::string &medico, const std::string &archivo) {
    // Comes before the response is built: if recording throws, the file is not sent. `filas` is
    // read here while the export is still whole; its text is moved out afterwards.
    registrar_lectura_en_bloque(request_context::records(req), user_of(req)->username(), accion,
                                exportacion.filas, medico);
    return csv(std::move(exportacion.texto), archivo);
}

Response exportar_pacientes(Request &req) {
    // The username is both the filter of the export and the doctor named in the access record.
    const std::string medico = user_of(req)->username();
    return exportado(req, exportacion::pacientes_csv(request_context::records(req), medico),
                     "exportacion_pacientes_csv", medico, "pacientes.csv");
}

Response exportar_pacientes_admin(Request &req) {
    // std::nullopt asks for the patients of every doctor, and the access record says the same with
    // an empty doctor.
    return exportado(req, exportacion::pacientes_csv(request_context::records(req), std::nullopt),
                     "exportacion_pacientes_csv", "", "pacientes_clinica.csv");
}

Response exportar_turnos_admin(Request &req) {
    return exportado(req, exportacion::turnos_csv(request_context::records(req)),
                     "exportacion_turnos_csv", "", "turnos_clinica.csv");
}

Response expediente_zip(Request &req) {
    const std::string nombre = req.param("nombre");
    const std::string medico = user_of(req)->username();
    const auto carpeta =
        (std::filesystem::path(current_config().UPLOAD_FOLDER) / "estudios").string();
    // Covers the two records as well as the building of the ZIP, so a failure in any of them ends
    // in a message and a redirect, without the file.
    try {
        auto exp =
            exportacion::expediente_zip(request_context::records(req), nombre, medico, carpeta);
        if (!exp) {
            req.flash("Paciente no encontrado", "danger");
            return Response::redirect(req.url_for("medico.pacientes_medico"));
        }
        // Both records are written once the patient is known to exist and before the ZIP is handed
        // over; a request for an unknown patient leaves neither.
        request_context::records(req).registrar_descarga(medico, exp->paciente_id,
                                                         "expediente_zip");
        request_context::records(req).registrar_acceso(medico, "expediente_zip", nombre, medico,
                                                       exp->paciente_id);
        // The patient's name goes through nombre_de_entrada before it becomes part of the
        // download's file name, while the records above keep it as requested.
        return Response::file(std::move(exp->zip), "application/zip",
                              "Expediente_" + exportacion::nombre_de_entrada(nombre) + ".zip",
                              true);
    } catch (const std::exception &e) {
        req.flash(std::string("Error al generar el expediente: ") + e.what(), "danger");
        return Response::redirect(req.url_for("medico.ver_paciente", {{"nombre", nombre}}));
    }
}

} // namespace

// The names given here, prefixed with the group's, are what url_for and kMedico.endpoint refer to;
// renaming one means changing both places.
void register_medico(web::RouteGroup &medico) {
    medico.route("/pacientes/importar", {"GET", "POST"}, "importar_pacientes", importar_pacientes);
    medico.route("/pacientes/exportar.csv", {"GET"}, "exportar_pacientes_csv", exportar_pacientes);
    medico.route("/pacientes/{nombre:path}/expediente.zip", {"GET"}, "expediente_zip",
                 expediente_zip);
}

// Paths are relative to the group's own prefix, so "/importar" is served as /admin/importar.
void register_admin(web::RouteGroup &admin) {
    admin.route("/importar", {"GET", "POST"}, "importar_pacientes_admin", importar_pacientes_admin);
    admin.route("/exportar/pacientes.csv", {"GET"}, "exportar_pacientes_admin",
                exportar_pacientes_admin);
    admin.route("/exportar/turnos.csv", {"GET"}, "exportar_turnos_admin", exportar_turnos_admin);
}

void register_turnero(web::RouteGroup &turnero) {
    turnero.route("/turnero/importar", {"GET", "POST"}, "importar_turnos", importar_turnos);
}

// Confirming and undoing accept only POST because they change data; the page, its API and the
// refused lines are plain reads.
void register_importaciones(web::RouteGroup &g) {
    g.route("/importaciones/{id}", {"GET"}, "ver_importacion", ver_importacion);
    g.route("/api/importaciones/{id}", {"GET"}, "api_importacion", api_importacion);
    g.route("/importaciones/{id}/confirmar", {"POST"}, "confirmar_importacion",
            confirmar_importacion);
    g.route("/importaciones/{id}/rechazados.csv", {"GET"}, "rechazados_importacion",
            rechazados_importacion);
    g.route("/importaciones/{id}/deshacer", {"POST"}, "deshacer_importacion", deshacer_importacion);
}

} // namespace ostrevia::transfer_routes
