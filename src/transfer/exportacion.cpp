/*
 * Gathers stored records into CSV text or, for one patient, into a ZIP held in memory. The CSV
 * exports choose columns and rows and share one function that lays them out. The ZIP is built on
 * disk: entries are added one by one, each name also going into a list, the index made from that
 * list is added last, and closing writes the file, which is then read back. The temporary archive
 * is removed when its object is destroyed, on success and on error alike.
 */
#include "transfer/exportacion.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <zip.h>

#include "clinical/database.hpp"
#include "records/pdf_generator.hpp"
#include "util/csv.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia::exportacion {

using Json = nlohmann::ordered_json;

namespace {

// Spreadsheets take a UTF-8 file for their own code page unless it starts with the mark.
constexpr const char *kBom = "\xEF\xBB\xBF";

// A missing key and a null both give an empty cell. Strings come out without quotes; other values
// as their JSON text, so 42 gives "42".
std::string texto(const Json &fila, const std::string &k) {
    const auto it = fila.find(k);
    if (it == fila.end() || it->is_null())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Cells are looked up by column name, so the order of keys in a row does not matter and keys
// outside `columnas` are ignored. No rows gives the header alone.
std::string csv_de(const std::vector<std::string> &columnas, const Json &filas) {
    std::string out = kBom + util::csv_line(columnas);
    std::vector<std::string> celdas(columnas.size());
    for (const auto &f : filas) {
        for (std::size_t i = 0; i < columnas.size(); ++i)
            celdas[i] = texto(f, columnas[i]);
        out += util::csv_line(celdas);
    }
    return out;
}

// Discarding drops pending changes instead of writing them, which is right for an archive
// abandoned by an exception.
struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};

// An archive written to a temporary file: the entries' bytes must live until it is closed.
class Archivo {
  public:
    Archivo()
        : path_((fs::temp_directory_path() / ("ostrevia_" + util::uuid4_hex() + ".zip")).string()) {
        int error = 0;
        // ZIP_EXCL makes the call fail if the file exists, so an archive already there is not
        // reused. A failed open gives null.
        zip_.reset(zip_open(path_.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
        if (!zip_)
            throw std::runtime_error("No se pudo crear el archivo ZIP.");
    }
    ~Archivo() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    Archivo(const Archivo &) = delete;
    Archivo &operator=(const Archivo &) = delete;

    // Must not be called after `cerrar`, which gives up the handle.
    void agregar(const std::string &nombre, std::string contenido) {
        // Each string has its own allocation because libzip keeps a pointer to the bytes. Held
        // directly in the vector, a short string would move when the vector grows and leave that
        // pointer dangling.
        datos_.push_back(std::make_unique<std::string>(std::move(contenido)));
        const std::string &d = *datos_.back();
        // The final 0 tells libzip not to free the buffer; `datos_` stays its owner.
        zip_source_t *src = zip_source_buffer(zip_.get(), d.data(), d.size(), 0);
        if (!src)
            throw std::runtime_error("No se pudo agregar una entrada al ZIP.");
        // Once added, the source belongs to the archive; on failure it is still ours and has to be
        // freed here. With the overwrite flag, a second entry of the same name replaces the first.
        if (zip_file_add(zip_.get(), nombre.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) <
            0) {
            zip_source_free(src);
            throw std::runtime_error("No se pudo agregar una entrada al ZIP.");
        }
    }

    std::string cerrar() {
        // The entries are read and written at this point. A successful close has freed the handle,
        // so it is released without a discard; after a failure `zip_` still owns it and the
        // destructor discards it.
        if (zip_close(zip_.get()) != 0)
            throw std::runtime_error("No se pudo escribir el archivo ZIP.");
        (void)zip_.release();
        std::string bytes;
        if (!util::read_file(path_, bytes))
            throw std::runtime_error("No se pudo leer el archivo ZIP.");
        return bytes;
    }

  private:
    std::string path_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    std::vector<std::unique_ptr<std::string>> datos_;
};

// Names are escaped both in the attribute and in the text. The links are relative, so they work
// wherever the archive is unpacked.
std::string indice_html(const std::string &nombre, const std::vector<std::string> &entradas) {
    std::string out = "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>"
                      "Expediente de " +
                      util::escape_html(nombre) + "</title></head><body>\n<h1>Expediente de " +
                      util::escape_html(nombre) + "</h1>\n<ul>\n";
    for (const auto &e : entradas) {
        out +=
            "<li><a href=\"" + util::escape_html(e) + "\">" + util::escape_html(e) + "</a></li>\n";
    }
    return out + "</ul>\n</body></html>\n";
}

} // namespace

const std::vector<std::string> &columnas_pacientes() {
    static const std::vector<std::string> c = {"nombre",       "fecha_nac",   "sexo",
                                               "nro_id",       "contacto",    "email",
                                               "direccion",    "obra_social", "num_afiliado",
                                               "nacionalidad", "profesion",   "contacto_familiar"};
    return c;
}

Csv pacientes_csv(const Database &registros, const std::optional<std::string> &medico) {
    std::vector<std::string> columnas;
    if (!medico)
        columnas.emplace_back("medico");
    columnas.insert(columnas.end(), columnas_pacientes().begin(), columnas_pacientes().end());
    Json filas = registros.pacientes_del_medico(medico);
    // The rows carry the doctor as `usuario`; it is copied to the key that the extra first column
    // looks up.
    if (!medico) {
        for (auto &f : filas)
            f["medico"] = f["usuario"];
    }
    return {csv_de(columnas, filas), filas.size()};
}

Csv turnos_csv(const Database &registros) {
    static const std::vector<std::string> columnas = {
        "fecha",          "hora",   "paciente_nombre", "paciente_dni",  "paciente_telefono",
        "paciente_email", "medico", "motivo",          "observaciones", "estado"};
    const Json turnos = registros.get_turnos();
    return {csv_de(columnas, turnos), turnos.size()};
}

// "C:\docs\..foto.png" gives "foto.png", and "docs/.." gives "archivo".
std::string nombre_de_entrada(const std::string &nombre) {
    std::string ultimo = nombre;
    if (const auto barra = ultimo.find_last_of("/\\"); barra != std::string::npos)
        ultimo = ultimo.substr(barra + 1);
    std::string out;
    for (const char c : ultimo) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ':' || c == 0x7F)
            continue;
        out += c;
    }
    // Done after the control characters are gone, so that one placed before the dots cannot keep
    // them from being leading dots.
    while (!out.empty() && out.front() == '.')
        out.erase(0, 1);
    return out.empty() ? "archivo" : out;
}

std::optional<Expediente> expediente_zip(const Database &registros, const std::string &nombre,
                                         const std::string &medico,
                                         const std::string &carpeta_estudios) {
    const Json paciente = registros.get_paciente_info(nombre, medico);
    // Returns before any temporary file is made.
    if (paciente.is_null())
        return std::nullopt;
    const Json consultas = registros.get_consultas_completas_paciente(nombre, medico);
    Expediente out;
    out.paciente_id = paciente.value("id", 0LL);
    Archivo zip;
    std::vector<std::string> entradas;

    const std::string pdf_path = pdf_generator::generar_pdf_historia_completa(paciente, consultas);
    std::string pdf;
    const bool leido = util::read_file(pdf_path, pdf);
    std::error_code ignored;
    // The PDF is deleted before the result of the read is examined, so a failed read leaves no
    // copy of the record behind.
    fs::remove(pdf_path, ignored);
    if (!leido)
        throw std::runtime_error("No se pudo leer el PDF generado");
    entradas.emplace_back("historia_clinica.pdf");
    zip.agregar(entradas.back(), std::move(pdf));

    std::vector<std::string> columnas = {"id", "fecha_registro"};
    for (const char *f : kCamposClinicos)
        columnas.emplace_back(f);
    columnas.emplace_back("estudios_path");
    entradas.emplace_back("consultas.csv");
    zip.agregar(entradas.back(), csv_de(columnas, consultas));

    // The patient is wrapped in an array because the CSV function takes a list of rows.
    const std::string datos_paciente = csv_de(columnas_pacientes(), Json::array({paciente}));
    entradas.emplace_back("paciente.csv");
    zip.agregar(entradas.back(), datos_paciente);

    for (const auto &c : consultas) {
        const std::string lista = texto(c, "estudios_path");
        std::size_t start = 0;
        // "a.pdf,,b.jpg" gives "a.pdf", an empty piece and "b.jpg". An empty list gives one empty
        // piece, which is skipped, and `start` then passes the end and stops the loop.
        while (start <= lista.size()) {
            std::size_t end = lista.find(',', start);
            if (end == std::string::npos)
                end = lista.size();
            const std::string archivo = lista.substr(start, end - start);
            start = end + 1;
            // Only plain names of our own folder are read; the entry name is reduced again.
            const std::string limpio = nombre_de_entrada(archivo);
            // A name that the reduction would change, such as "../x.pdf", is skipped, not read
            // under its shortened form.
            if (archivo.empty() || limpio != archivo)
                continue;
            std::string bytes;
            // A study file that cannot be read is left out of both the archive and the index, as
            // its name is listed only afterwards.
            if (!util::read_file((fs::path(carpeta_estudios) / archivo).string(), bytes))
                continue;
            entradas.push_back("estudios/" + limpio);
            zip.agregar(entradas.back(), std::move(bytes));
        }
    }
    // Added last so that the list is complete; the index does not list itself.
    zip.agregar("indice.html", indice_html(nombre, entradas));
    out.zip = zip.cerrar();
    return out;
}

} // namespace ostrevia::exportacion
