// Study files of a consultation: upload, inline view and delete. Files live in one private
// folder, `{UPLOAD_FOLDER}/estudios`, named from the consultation id, a random UUID and the
// uploaded extension; the consultation's `estudios_path` list is the only link to them and is
// changed in one step against the stored value. A file removed from a consultation is moved
// aside into `estudios/eliminados`, never deleted.

#include <filesystem>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "records/medico_common.hpp"
#include "util/files.hpp"
#include "util/private_files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::medico_routes::detail {

namespace {

bool extension_permitida(const std::string &original) {
    const std::string nombre = util::to_lower(original);
    for (const char *ext : {".pdf", ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff"}) {
        const std::string e = ext;
        if (nombre.size() >= e.size() && nombre.compare(nombre.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

bool en_lista(const std::string &lista, const std::string &nombre) {
    if (nombre.empty() || nombre == "." || nombre == "..")
        return false;
    std::size_t start = 0;
    while (start <= lista.size()) {
        std::size_t end = lista.find(',', start);
        if (end == std::string::npos)
            end = lista.size();
        if (lista.compare(start, end - start, nombre) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string lista_de(const Json &consulta) {
    return consulta.contains("estudios_path") ? texto(consulta["estudios_path"]) : "";
}

Response error_json(int status, const std::string &message) {
    return Response::json({{"success", false}, {"message", message}}, status);
}

Response subir_estudio(Request &req) {
    const long long id = req.param_int("consulta_id");
    const auto [acceso, consulta] = cargar_consulta(req, id);
    if (acceso != Acceso::propia)
        return rechazo_json(acceso);
    const web::UploadedFile *archivo = req.file("archivo");
    if (!archivo)
        return error_json(400, "No se envió ningún archivo");
    if (archivo->filename.empty())
        return error_json(400, "No se seleccionó ningún archivo");
    if (!extension_permitida(archivo->filename)) {
        return error_json(400, "Tipo de archivo no permitido. Use: PDF, JPG, PNG");
    }
    try {
        const std::string seguro = util::safe_file_name(archivo->filename);
        const auto punto = seguro.rfind('.');
        const std::string ext = punto == std::string::npos ? "" : seguro.substr(punto);
        const std::string carpeta = carpeta_estudios();
        util::ensure_private_dir(carpeta);
        const std::string nombre = std::to_string(id) + "_" + util::uuid4_hex() + ext;
        const std::string path = util::write_new_private_file(carpeta, nombre, archivo->read());
        // Added in one step against the stored list, so simultaneous uploads all keep their entry.
        // A file that no list names would stay behind unreachable: it goes when the list fails.
        try {
            if (!request_context::records(req).agregar_estudio(id, nombre, usuario(req)))
                throw std::runtime_error("la consulta ya no existe");
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw;
        }
        return Response::json(
            {{"success", true}, {"message", "Archivo subido exitosamente"}, {"filename", nombre}});
    } catch (const std::exception &e) {
        return error_json(500, std::string("Error al subir archivo: ") + e.what());
    }
}

Response ver_estudio(Request &req) {
    const long long id = req.param_int("consulta_id");
    const auto [acceso, consulta] = cargar_consulta(req, id);
    if (acceso != Acceso::propia)
        return rechazo_pagina(req, acceso, "No tiene permisos para ver este archivo");
    const std::string filename = req.param("filename");
    const std::string volver =
        req.url_for("medico.ver_consulta", {{"consulta_id", std::to_string(id)}});
    if (!en_lista(lista_de(consulta), filename)) {
        req.flash("Archivo no encontrado en esta consulta", "danger");
        return Response::redirect(volver);
    }
    try {
        const std::string path = carpeta_estudios() + "/" + filename;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            req.flash("Archivo no encontrado en el servidor", "danger");
            return Response::redirect(volver);
        }
        std::string bytes;
        if (!util::read_file(path, bytes))
            throw std::runtime_error("no se pudo leer el archivo");
        registrar_lectura(req, "estudio", texto(consulta["nombre"]), id);
        return Response::file(std::move(bytes), web::content_type_for(filename), filename, false);
    } catch (const std::exception &e) {
        req.flash(std::string("Error al acceder al archivo: ") + e.what(), "danger");
        return Response::redirect(volver);
    }
}

Response eliminar_estudio(Request &req) {
    const long long id = req.param_int("consulta_id");
    const auto [acceso, consulta] = cargar_consulta(req, id);
    if (acceso != Acceso::propia)
        return rechazo_json(acceso);
    const std::string filename = req.param("filename");
    try {
        // The list first: a file moved aside while its entry stayed would be lost to the page.
        request_context::records(req).quitar_estudio(id, filename, usuario(req));
        // Only a name of this consultation's list can reach the disk; list entries are names we
        // made, never paths. The file is kept aside, never deleted: the record stays whole.
        if (en_lista(lista_de(consulta), filename))
            apartar_estudio(filename);
        return Response::json({{"success", true}, {"message", "Archivo eliminado"}});
    } catch (const std::exception &e) {
        return error_json(500, std::string("Error: ") + e.what());
    }
}

} // namespace

void register_estudios(web::RouteGroup &g) {
    g.route("/consulta/{consulta_id:int}/estudios/subir", {"POST"}, "subir_estudio", subir_estudio);
    g.route("/consulta/{consulta_id:int}/estudios/{filename}", {"GET"}, "ver_estudio", ver_estudio);
    g.route("/consulta/{consulta_id:int}/estudios/{filename}/eliminar", {"POST"},
            "eliminar_estudio", eliminar_estudio);
}

} // namespace ostrevia::medico_routes::detail
