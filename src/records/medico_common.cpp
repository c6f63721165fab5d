/*
 * Holds what the doctor's pages share: reading forms, loading a consultation with a verdict on who
 * owns it, wording records for display, and handling study files and PDFs. A route calls
 * `cargar_consulta` and must look at `acceso` before it uses the record, because another doctor's
 * record is returned as well; `rechazo_pagina` and `rechazo_json` turn a refusal into an answer.
 * Study files are named in a comma-separated list and are moved to a side folder rather than
 * deleted, so `reponer_estudios` can bring them back. Apart from tables built once, nothing is
 * kept between calls.
 */
#include "records/medico_common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "accounts/decorators.hpp"
#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "records/medico_routes.hpp"
#include "records/pdf_generator.hpp"
#include "util/files.hpp"
#include "util/private_files.hpp"
#include "web/script_data.hpp"

namespace ostrevia::medico_routes {

namespace detail {

// Needs a request with a user signed in, since the result of `user_of` is used without a test. Do
// not keep the reference beyond the request.
const std::string &usuario(const Request &req) {
    return user_of(req)->username();
}

std::string texto(const Json &v) {
    if (v.is_null())
        return "";
    // `dump()` would add quotes to a string; for a number it gives the plain digits.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Each name in `campos` gets a key in the result. `recortados` only picks which of them are
// trimmed; a name that appears there alone is ignored.
Json leer_formulario(const Request &req, const std::vector<const char *> &campos,
                     const std::vector<const char *> &recortados) {
    Json out = Json::object();
    for (const char *c : campos) {
        // Compared through `string_view` to match the characters: two `const char *` with the same
        // text may be different pointers.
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

// The patient's fields come first and the clinical ones after them, in the order of their own
// lists. Built on the first call and shared from then on.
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
    // An empty value counts as found, so a record without this field gets the three options with
    // none selected.
    bool encontrado = actual.empty();
    for (const char *v : {"Femenino", "Masculino", "Otro"}) {
        out.push_back({{"valor", v}, {"seleccionado", actual == v}});
        if (actual == v)
            encontrado = true;
    }
    // A stored value outside the three is added as a selected fourth option. With "F" stored, the
    // form shows and sends back "F" instead of silently replacing it.
    if (!encontrado)
        out.push_back({{"valor", actual}, {"seleccionado", true}});
    return out;
}

namespace {

// Decides ownership by comparing the record's `usuario` with the user of the request. A record
// whose `usuario` is missing or is not a string counts as another's.
ConsultaCargada con_dueno(const Request &req, Json c) {
    if (c.is_null())
        return {Acceso::inexistente, Json()};
    const bool propia = c.contains("usuario") && c["usuario"].is_string() &&
                        c["usuario"].get<std::string>() == usuario(req);
    // The record travels along even when it is another's, so the caller has to test `acceso`
    // before showing any of it.
    return {propia ? Acceso::propia : Acceso::ajena, std::move(c)};
}

} // namespace

ConsultaCargada cargar_consulta(const Request &req, long long consulta_id) {
    return con_dueno(req, request_context::records(req).get_consulta_by_id(consulta_id));
}

ConsultaCargada cargar_consulta(const Request &req, long long consulta_id, Json &versiones) {
    Json leidas;
    ConsultaCargada out = con_dueno(
        req, request_context::records(req).get_consulta_con_versiones(consulta_id, leidas));
    // The versions are handed over only to the owner. Otherwise the caller gets an empty array,
    // which a page can loop over like any other.
    versiones = out.acceso == Acceso::propia ? std::move(leidas) : Json::array();
    return out;
}

// For refusals only: `mensaje_ajena` would be shown for `Acceso::propia` too, so the caller rules
// that case out first.
Response rechazo_pagina(Request &req, Acceso acceso, const std::string &mensaje_ajena) {
    req.flash(acceso == Acceso::inexistente ? "Consulta no encontrada" : mensaje_ajena, "danger");
    return Response::redirect(req.url_for("medico.dashboard"));
}

// Whatever is not `inexistente` is answered with 403, so this too must be called only after
// ownership has been ruled out.
Response rechazo_json(Acceso acceso) {
    if (acceso == Acceso::inexistente) {
        return Response::json({{"success", false}, {"message", "Consulta no encontrada"}}, 404);
    }
    return Response::json({{"success", false}, {"message", "No tiene permisos"}}, 403);
}

void registrar_lectura(const Request &req, const std::string &accion, const std::string &paciente,
                       std::optional<long long> registro_id) {
    // The doctor's pages show only the doctor's own records: the owner is the reader.
    request_context::records(req).registrar_acceso(usuario(req), accion, paciente, usuario(req),
                                                   registro_id);
}

std::string lugar_del_documento(const Request &req) {
    // The clinic "default" has a fixed printed name. The others use the name held in the session,
    // and fall back to the clinic's id when that name is absent or blank.
    const std::string clinica = user_of(req)->clinica_id();
    if (clinica == "default")
        return "Clínica Principal";
    const std::string nombre = trim(req.session.get_text("active_clinica_nombre").value_or(""));
    return nombre.empty() ? clinica : nombre;
}

std::string etiqueta_campo(const std::string &campo) {
    static const std::map<std::string, std::string> etiquetas = {
        {"nombre", "Nombre"},
        {"fecha_nac", "Fecha de nacimiento"},
        {"sexo", "Sexo"},
        {"nro_id", "DNI"},
        {"contacto", "Contacto"},
        {"email", "Correo electrónico"},
        {"direccion", "Dirección"},
        {"contacto_familiar", "Contacto familiar"},
        {"num_afiliado", "Nº de afiliado"},
        {"obra_social", "Obra social"},
        {"nacionalidad", "Nacionalidad"},
        {"profesion", "Profesión u ocupación"},
        {"motivo", "Motivo de consulta"},
        {"historia_actual", "Antecedentes de la enfermedad actual"},
        {"antecedentes_personales", "Antecedentes personales"},
        {"antecedentes_familiares", "Antecedentes familiares"},
        {"revision_sistemas", "Revisión por sistemas"},
        {"exploracion_fisica", "Examen físico"},
        {"estudios_complementarios", "Estudios complementarios"},
        {"resultados_pruebas", "Resultados de pruebas diagnósticas"},
        {"diagnostico", "Diagnóstico"},
        {"plan_tratamiento", "Plan de tratamiento y medicación"},
        {"evolucion", "Evolución"},
        {"estudios_path", "Estudios adjuntos"},
        {"estado", "Estado"},
        {"es_solo_paciente", "Ficha de paciente"},
        {"fecha_registro", "Fecha de registro"},
        {"usuario", "Médico"},
    };
    const auto it = etiquetas.find(campo);
    // A field without a label is shown under its own key, so a new field still appears in the
    // history before it is added to the table.
    return it == etiquetas.end() ? campo : it->second;
}

Json historial_para_pagina(const Json &versiones) {
    static const std::map<std::string, std::string> acciones = {
        {"edicion", "Edición"},
        {"archivo", "Archivo"},
        {"estudios", "Estudios"},
        {"eliminacion", "Eliminación"},
    };
    Json out = Json::array();
    for (const Json &v : versiones) {
        // Works on a copy, so the caller's versions stay as they were read.
        Json entrada = v;
        const std::string accion = texto(v.value("accion", Json()));
        const auto it = acciones.find(accion);
        entrada["accion_texto"] = it == acciones.end() ? accion : it->second;
        // On this non-const copy `[]` creates a missing "cambios" as null. Looping over null does
        // nothing and null counts as empty, so such a version ends with `hay_cambios` false.
        for (Json &c : entrada["cambios"])
            c["etiqueta"] = etiqueta_campo(texto(c["campo"]));
        entrada["hay_cambios"] = !entrada["cambios"].empty();
        out.push_back(std::move(entrada));
    }
    return out;
}

std::string carpeta_estudios() {
    return (std::filesystem::path(current_config().UPLOAD_FOLDER) / "estudios").string();
}

// Lies inside the studies folder, which ordinarily keeps both on one file system; `mover` relies
// on that, as a rename cannot cross from one to another.
std::string carpeta_estudios_eliminados() {
    return carpeta_estudios() + "/eliminados";
}

// Empty entries are dropped: "a.pdf,,b.png," gives two names. Blanks are not trimmed and stay part
// of a name.
std::vector<std::string> entradas_estudios(const std::string &lista) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < lista.size()) {
        std::size_t end = lista.find(',', start);
        if (end == std::string::npos)
            end = lista.size();
        if (end > start)
            out.push_back(lista.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

// A list entry is a name we made (id, "_", hex digits, extension), never a path; anything else
// never reaches the disk.
bool nombre_de_estudio(const std::string &nombre) {
    // "." and ".." hold no separator and so need tests of their own. The name of the side folder
    // would pass here, but the checks on the disk in both callers then leave it alone.
    return !nombre.empty() && nombre != "." && nombre != ".." &&
           nombre.find('/') == std::string::npos && nombre.find('\\') == std::string::npos;
}

void mover(const std::string &desde, const std::string &hacia) {
    // On POSIX systems a rename replaces a file that already has the target name, which is why
    // `reponer_estudios` looks at the destination first.
    if (::rename(desde.c_str(), hacia.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "No se pudo mover el archivo");
    }
}

} // namespace

void apartar_estudio(const std::string &nombre) {
    if (!nombre_de_estudio(nombre))
        return;
    const std::string origen = carpeta_estudios() + "/" + nombre;
    std::error_code ec;
    // A file that is not there is passed over in silence, so setting the same study aside twice
    // does no harm. With the error code, a failed look-up reads as false instead of throwing.
    if (!std::filesystem::is_regular_file(origen, ec))
        return;
    // The folder must exist before the move, because a rename does not create it.
    util::ensure_private_dir(carpeta_estudios_eliminados());
    mover(origen, carpeta_estudios_eliminados() + "/" + nombre);
}

void reponer_estudios(const std::string &lista) {
    for (const std::string &nombre : entradas_estudios(lista)) {
        if (!nombre_de_estudio(nombre))
            continue;
        const std::string destino = carpeta_estudios() + "/" + nombre;
        const std::string guardado = carpeta_estudios_eliminados() + "/" + nombre;
        std::error_code ec;
        // A file already in place is never overwritten, and a name with no saved copy is skipped.
        // If a move throws halfway, the files before it stay restored and a second call carries on
        // with the rest.
        if (!std::filesystem::exists(destino, ec) &&
            std::filesystem::is_regular_file(guardado, ec)) {
            mover(guardado, destino);
        }
    }
}

Response enviar_pdf(const std::string &path, const std::string &prefijo,
                    const std::string &paciente) {
    // A clinical document never stays behind in the temporary folder, sent or not.
    std::string bytes;
    // The whole file is in memory before it is removed, and the removal comes before the test of
    // `read`, so a failed read leaves no file behind either. An error in the removal itself is
    // ignored.
    const bool read = util::read_file(path, bytes);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!read)
        throw std::runtime_error("No se pudo leer el PDF generado");
    return Response::file(std::move(bytes), "application/pdf",
                          prefijo + pdf_generator::nombre_para_archivo(paciente) + ".pdf", true);
}

} // namespace detail

void register_routes(web::RouteGroup &g) {
    detail::register_pacientes(g);
    detail::register_consultas(g);
    detail::register_estudios(g);
    detail::register_documentos(g);
}

} // namespace ostrevia::medico_routes
