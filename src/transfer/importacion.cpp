/*
 * Imports patients or appointments from an uploaded CSV in two stages. The upload is checked,
 * copied to a private folder and recorded with a preview; confirming it starts a background job
 * that reads the copy again and writes it in batches. Both stages run the same planning functions,
 * which turn each row into a decision to create, update, skip or reject, so the preview applies
 * the rules of the writing. The stored record links the stages: its state decides whether an
 * import may be remapped, confirmed or undone, and its id names the files on disk.
 */
#include "transfer/importacion.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "clinical/database.hpp"
#include "core/config.hpp"
#include "core/template_filters.hpp"
#include "db/jobs.hpp"
#include "util/clock.hpp"
#include "util/csv.hpp"
#include "util/csv_reader.hpp"
#include "util/files.hpp"
#include "util/private_files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia::importacion {

using Json = nlohmann::ordered_json;

namespace {

// The state from upload until confirmation. A mapping can be tried again or confirmed in this
// state alone.
constexpr const char *kVistaPreviaEstado = "vista_previa";
// In seconds; it limits the age of both the files in the folder and the stored records.
constexpr long long kVigencia = 24 * 3600;

// ---- the file ----------------------------------------------------------------------------

struct Archivo {
    std::vector<std::string> columnas;
    util::CsvRows filas; // without the header
    std::string codificacion;
    char delimitador = ',';
};

std::string nombre_delimitador(char d) {
    return d == ';' ? ";" : d == '\t' ? "tabulador" : ",";
}

// The CSV reader stops at a limit and says which one and where; this turns that into a message
// telling the user what to change.
std::string fuera_de_limite(const util::CsvOverLimit &exceso) {
    const std::string linea = "La línea " + std::to_string(exceso.line) + " del archivo ";
    if (exceso.bound == util::CsvOverLimit::Bound::fields)
        return linea + "tiene más de " + std::to_string(kColumnasMax) +
               " columnas, el máximo que se puede importar. Quite de la planilla las columnas "
               "que no necesita, guárdela otra vez como «CSV» y vuelva a subirla.";
    return linea + "ocupa más de " + std::to_string(kLineaMaxBytes / 1024) +
           " KB, el máximo que se puede importar por línea. Revise que el archivo sea un CSV, "
           "acorte esa línea y vuelva a subirlo.";
}

// Checks run from cheap to costly: readable, not empty, text, and only then decoded and parsed.
// The preview, a new mapping and the job all read through here, so the same bytes are split the
// same way each time.
Result<Archivo> leer_archivo(const std::string &ruta) {
    using R = Result<Archivo>;
    std::string bytes;
    if (!util::read_file(ruta, bytes))
        return R::failure("No se pudo leer el archivo subido.");
    if (bytes.empty())
        return R::failure("El archivo está vacío.");
    if (!util::looks_like_text(bytes)) {
        return R::failure("El archivo no es un CSV de texto. Guárdelo desde la planilla como "
                          "«CSV» y vuelva a subirlo.");
    }
    Archivo a;
    try {
        auto texto = util::to_utf8(bytes);
        bytes.clear();
        a.codificacion = texto.codificacion;
        // The separator is guessed from the converted text, so the file's original encoding plays
        // no part in it.
        a.delimitador = util::sniff_delimiter(texto.texto);
        auto leido = util::read_csv(texto.texto, a.delimitador, {kColumnasMax, kLineaMaxBytes});
        // A file over a limit is refused whole; the rows read up to that point are not used.
        if (leido.over)
            return R::failure(fuera_de_limite(*leido.over));
        a.filas = std::move(leido.rows);
    } catch (const std::exception &e) {
        // Exceptions from decoding and parsing become an ordinary failure, which callers show like
        // the other refusals.
        return R::failure(e.what());
    }
    if (a.filas.empty())
        return R::failure("El archivo está vacío.");
    for (const auto &c : a.filas.front())
        a.columnas.push_back(util::trim(util::csv_cell_value(c)));
    // Removed after its cells are copied, so from here on index i means the data row reported as
    // line i + 2.
    a.filas.erase(a.filas.begin());
    if (a.filas.empty())
        return R::failure("El archivo no tiene filas de datos: solo la fila de encabezados.");
    return R::success(std::move(a));
}

int anio_actual() {
    return std::stoi(util::local_date().substr(0, 4));
}

// Local time as "YYYY-MM-DD HH:MM:SS", the form in which the store is given the age limit.
// localtime_r fills a local struct, so threads do not share a buffer.
std::string hace_24_horas() {
    const std::time_t t = std::time(nullptr) - kVigencia;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string ruta_de(const std::string &nombre) {
    return (fs::path(carpeta()) / nombre).string();
}

// The name follows from the id, so it is not stored: whether an import has rejected rows is found
// by looking for this file.
std::string archivo_rechazados(const std::string &id) {
    return id + "_rechazados.csv";
}

// ---- what each line becomes ---------------------------------------------------------------

enum class Accion { crear, actualizar, omitir, rechazar };

// A new decision starts as a rejection with an empty `motivo`, which means not decided yet; a real
// rejection has a reason. `datos` is filled for rows that will be written.
struct Decision {
    Accion accion = Accion::rechazar;
    std::string motivo;
    std::string nombre_actual;
    Json datos;
    std::string fecha_alta;
    std::size_t fila = 0; // index in Archivo::filas
};

// `total` counts every problem, while `problemas` keeps just the first kProblemasMax, so a file
// full of errors does not swell the stored record. `errores` and `existentes` are counted by the
// planners, not by `agregar`.
struct Reporte {
    Json problemas = Json::array();
    long long total = 0;
    long long errores = 0;
    long long existentes = 0;
    void agregar(long long linea, const char *tipo, const std::string &mensaje) {
        ++total;
        if (problemas.size() < kProblemasMax)
            problemas.push_back(problema(linea, tipo, mensaje));
    }
};

std::string texto_de(const Json &j, const char *k) {
    const auto it = j.find(k);
    if (it == j.end() || it->is_null())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string unir(const std::vector<std::string> &v) {
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// The doctor's patients as the checks see them, updated as the plan creates patients.
struct Existentes {
    std::unordered_map<std::string, Json> por_nombre;
    std::unordered_map<std::string, std::string> nombre_por_documento;
    // A repeated name replaces the row held for it, but a document stays with the first name that
    // brought it, because emplace does not overwrite.
    void agregar(const std::string &nombre, const Json &fila) {
        por_nombre[nombre] = fila;
        const std::string doc = texto_de(fila, "nro_id");
        if (!doc.empty())
            nombre_por_documento.emplace(doc, nombre);
    }
};

Existentes existentes_de(const Database &registros, const std::string &medico) {
    Existentes e;
    for (const auto &p : registros.pacientes_del_medico(medico))
        e.agregar(texto_de(p, "nombre"), p);
    return e;
}

// Gives one decision per row, in file order. With a `reporte` it works as a preview: problems are
// counted and rows to create carry no data. The job passes null and gets the data to write.
std::vector<Decision> planificar_pacientes(const Archivo &a, const std::vector<std::string> &mapeo,
                                           const Quien &quien, bool actualizar, Reporte *reporte) {
    const std::string &medico = quien.medico;
    Existentes existentes = existentes_de(Database(quien.registros), medico);
    // Name and document of the accepted lines so far, each with its line number for the message
    // about a repetition.
    std::unordered_map<std::string, long long> nombres_vistos;
    std::unordered_map<std::string, long long> documentos_vistos;
    nombres_vistos.reserve(a.filas.size());
    documentos_vistos.reserve(a.filas.size());
    existentes.por_nombre.reserve(existentes.por_nombre.size() + a.filas.size());
    const int anio = anio_actual();
    std::vector<Decision> out;
    out.reserve(a.filas.size());
    for (std::size_t i = 0; i < a.filas.size(); ++i) {
        // Plus 2 because lines count from 1 and the header is the first.
        Linea l =
            leer_linea(Tipo::pacientes, mapeo, a.filas[i], static_cast<long long>(i) + 2, anio);
        Decision d;
        d.fila = i;
        // Marks the decision and, in a preview, counts it; adding it to `out` and moving to the
        // next row is left to the code that calls it.
        auto rechazar = [&](const std::string &motivo) {
            d.accion = Accion::rechazar;
            d.motivo = motivo;
            if (reporte) {
                ++reporte->errores;
                reporte->agregar(l.numero, "error", motivo);
            }
        };
        // Such a row is not noted as seen, so a later correct line for the same patient is still
        // accepted.
        if (!l.errores.empty()) {
            rechazar(unir(l.errores));
            out.push_back(std::move(d));
            continue;
        }
        const std::string nombre = l.datos.value("nombre", "");
        const std::string doc = l.datos.value("nro_id", "");
        // The name is looked up first, so a line that repeats both name and document is reported
        // for its name. An empty document matches nothing.
        if (const auto it = nombres_vistos.find(nombre); it != nombres_vistos.end()) {
            rechazar("Paciente repetido en el archivo (línea " + std::to_string(it->second) + ").");
        } else if (const auto jt = documentos_vistos.find(doc);
                   !doc.empty() && jt != documentos_vistos.end()) {
            rechazar("Documento repetido en el archivo (línea " + std::to_string(jt->second) +
                     ").");
        }
        // The action alone cannot tell, since it is a rejection from the start; the reason shows
        // that one of the two checks above refused the row.
        if (d.accion == Accion::rechazar && !d.motivo.empty()) {
            out.push_back(std::move(d));
            continue;
        }
        // Noted before the comparison with stored patients, so a line refused below still makes a
        // later one with the same name a repetition.
        nombres_vistos.emplace(nombre, l.numero);
        if (!doc.empty())
            documentos_vistos.emplace(doc, l.numero);

        const auto existente = existentes.por_nombre.find(nombre);
        const auto por_doc = doc.empty() ? existentes.nombre_por_documento.end()
                                         : existentes.nombre_por_documento.find(doc);
        // If document 123 is stored for Ana, a line with Eva and 123 is refused: it could be a new
        // name or a mistyped number, and the import does not choose.
        if (por_doc != existentes.nombre_por_documento.end() && por_doc->second != nombre) {
            rechazar("El documento " + doc + " ya es del paciente «" + por_doc->second +
                     "»: no se cambia su nombre.");
            out.push_back(std::move(d));
            continue;
        }
        if (existente != existentes.por_nombre.end()) {
            const std::string guardado = texto_de(existente->second, "nro_id");
            // Two different documents under one name suggest two people. If either side is blank
            // there is no conflict, and the line counts as the same patient.
            if (!doc.empty() && !guardado.empty() && guardado != doc) {
                rechazar("Ya existe un paciente «" + nombre + "» con otro documento (" + guardado +
                         ").");
                out.push_back(std::move(d));
                continue;
            }
            // The preview announces the match whether or not the data differ, because the choice
            // to update is made later.
            if (reporte) {
                ++reporte->existentes;
                reporte->agregar(l.numero, "aviso",
                                 "El paciente «" + nombre +
                                     "» ya existe: se omite o se "
                                     "actualizan sus datos, según elija.");
            }
            // An update keeps every stored field that the file leaves empty.
            Json datos = Json::object();
            // Becomes true when the file brings a non-empty value that differs from the stored
            // one. With a stored phone 555, an empty cell keeps 555 and changes nothing, while 666
            // replaces it and counts as a change.
            bool cambia = false;
            datos["nombre"] = nombre;
            datos["usuario"] = medico;
            for (const char *f : kCamposPersonales) {
                const std::string antes = texto_de(existente->second, f);
                const std::string nuevo = l.datos.value(f, "");
                datos[f] = nuevo.empty() ? antes : nuevo;
                cambia = cambia || (!nuevo.empty() && nuevo != antes);
            }
            if (actualizar && cambia) {
                d.accion = Accion::actualizar;
                d.nombre_actual = nombre;
                d.datos = std::move(datos);
                // Lets later lines be checked against the document just assigned. The entry now
                // holds the document alone, which is enough, as another line with this name is
                // refused before it is looked up.
                existentes.agregar(nombre, {{"nro_id", d.datos["nro_id"]}});
            } else {
                // Covers both an update not asked for and one that would change nothing; the
                // reason tells them apart.
                d.accion = Accion::omitir;
                d.motivo = actualizar ? "Sin cambios." : "Ya existía.";
            }
            out.push_back(std::move(d));
            continue;
        }
        d.accion = Accion::crear;
        existentes.agregar(nombre, {{"nro_id", doc}});
        if (reporte) { // the preview needs only the report
            out.push_back(std::move(d));
            continue;
        }
        // The registration date travels beside the personal data and not within it, and is set for
        // new patients only.
        d.fecha_alta = l.datos.value(kFechaAlta, "");
        d.datos = Json::object();
        d.datos["nombre"] = nombre;
        d.datos["usuario"] = medico;
        for (const char *f : kCamposPersonales)
            d.datos[f] = l.datos.value(f, "");
        out.push_back(std::move(d));
    }
    return out;
}

const std::set<std::string> &estados_turno() {
    static const std::set<std::string> s = {"pendiente", "confirmado", "atendido", "cancelado"};
    return s;
}

// Works in two passes: the first parses all lines and finds the span of days they cover, so that
// one query brings the stored agenda; the second decides each line against it.
std::vector<Decision> planificar_turnos(const Archivo &a, const std::vector<std::string> &mapeo,
                                        const Quien &quien, bool historia, Reporte *reporte) {
    const int anio = anio_actual();
    const std::string hoy = util::local_date();
    std::vector<Linea> lineas;
    // Dates in the form YYYY-MM-DD sort correctly as text. The start values are reversed on
    // purpose: if no line has a usable date, `desde` stays after `hasta` and the query is skipped.
    std::string desde = "9999-12-31", hasta = "0000-01-01";
    for (std::size_t i = 0; i < a.filas.size(); ++i) {
        lineas.push_back(
            leer_linea(Tipo::turnos, mapeo, a.filas[i], static_cast<long long>(i) + 2, anio));
        const std::string f = lineas.back().datos.value("fecha", "");
        // Lines with errors are rejected anyway and must not widen the span that is queried.
        if (lineas.back().errores.empty() && !f.empty()) {
            desde = std::min(desde, f);
            hasta = std::max(hasta, f);
        }
    }
    // What the agenda already holds on those days, so that the same file twice books nothing
    // twice.
    std::set<std::string> agenda;
    if (desde <= hasta) {
        // Day, hour, doctor and patient together identify an appointment. The stored hour is cut
        // to five characters, so "09:30:00" compares as "09:30". File lines are not added to the
        // set: whether two lines compete for one slot is settled by the store at writing.
        for (const auto &t : Database(quien.registros).get_turnos(desde, hasta)) {
            agenda.insert(texto_de(t, "fecha") + "|" + texto_de(t, "hora").substr(0, 5) + "|" +
                          texto_de(t, "medico") + "|" + texto_de(t, "paciente_nombre"));
        }
    }
    std::vector<Decision> out;
    for (std::size_t i = 0; i < lineas.size(); ++i) {
        Linea &l = lineas[i];
        Decision d;
        d.fila = i;
        // Errors gather here as the checks go on, so a rejected line lists all its reasons at once
        // and can be corrected in one go.
        std::vector<std::string> errores = l.errores;
        Json datos = Json::object();
        for (const char *f : {"paciente_nombre", "paciente_dni", "paciente_telefono",
                              "paciente_email", "fecha", "motivo", "observaciones"})
            datos[f] = l.datos.value(f, "");
        std::string hora_texto = l.datos.value("hora", "");
        // HH:MM:SS as an export from PostgreSQL writes it.
        if (hora_texto.size() == 8 && hora_texto[2] == ':' && hora_texto[5] == ':')
            hora_texto.resize(5);
        // A text that cannot be read as an hour is an error; an empty one adds none at this point.
        const auto hora = template_filters::normalizar_hora_turno(hora_texto);
        if (!hora_texto.empty() && !hora)
            errores.push_back("La hora «" + hora_texto + "» no es válida (use HH:MM).");
        datos["hora"] = hora.value_or("");
        // The doctor: by username or display name; a user bound to a doctor only for that one.
        const std::string escrito = l.datos.value("medico", "");
        std::string medico;
        // The username must match exactly, the display name in any case. The search does not stop
        // at the first hit, so if several doctors match, the last one stands.
        for (const auto &[username, display] : quien.medicos) {
            if (escrito == username || util::to_lower(escrito) == util::to_lower(display))
                medico = username;
        }
        // With no list of doctors to compare against, the text is taken as written.
        if (medico.empty() && quien.medicos.empty())
            medico = escrito;
        // A user bound to a doctor may leave the column blank and gets that doctor; naming another
        // one is an error.
        if (!quien.medico.empty()) {
            if (!escrito.empty() && medico != quien.medico)
                errores.push_back("Solo puede importar turnos de su médico (" + quien.medico +
                                  ").");
            medico = quien.medico;
        } else if (escrito.empty()) {
            errores.push_back("Falta el médico del turno.");
        } else if (medico.empty()) {
            errores.push_back("El médico «" + escrito + "» no pertenece a esta clínica.");
        }
        datos["medico"] = medico;
        std::string estado = util::to_lower(l.datos.value("estado", ""));
        if (!estado.empty() && estados_turno().count(estado) == 0)
            errores.push_back("Estado «" + estado + "» desconocido.");
        const std::string fecha = datos["fecha"].get<std::string>();
        // Strictly before today, so today's appointments count as current even if their hour has
        // passed.
        if (!fecha.empty() && fecha < hoy) {
            if (!historia) {
                errores.push_back("La fecha " + fecha +
                                  " ya pasó: marque «Importar fechas pasadas como historial» "
                                  "para traerla.");
            } else if (estado.empty()) {
                // A past appointment without a state was presumably kept, so history gets this in
                // place of the usual default; a state given in the file is respected.
                estado = "atendido";
            }
        }
        datos["estado"] = estado.empty() ? "pendiente" : estado;
        datos["created_by"] = quien.usuario;
        // The agenda is consulted only for lines without errors, so a line is reported either as
        // wrong or as already booked, not both.
        if (!errores.empty()) {
            d.accion = Accion::rechazar;
            d.motivo = unir(errores);
            if (reporte) {
                ++reporte->errores;
                reporte->agregar(l.numero, "error", d.motivo);
            }
        } else if (agenda.count(fecha + "|" + datos["hora"].get<std::string>() + "|" + medico +
                                "|" + datos["paciente_nombre"].get<std::string>()) != 0) {
            d.accion = Accion::omitir;
            d.motivo = "El turno ya estaba en la agenda.";
            if (reporte) {
                ++reporte->existentes;
                reporte->agregar(l.numero, "aviso", d.motivo);
            }
        } else {
            d.accion = Accion::crear;
            d.datos = std::move(datos);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// `actualizar` matters only to patients and `historia` only to appointments. A null `reporte` asks
// for the plan to be written and not for a preview.
std::vector<Decision> planificar(Tipo tipo, const Archivo &a, const std::vector<std::string> &mapeo,
                                 const Quien &quien, const Confirmacion &op, Reporte *reporte) {
    return tipo == Tipo::pacientes ? planificar_pacientes(a, mapeo, quien, op.actualizar, reporte)
                                   : planificar_turnos(a, mapeo, quien, op.historia, reporte);
}

// ---- the import's record and its view -------------------------------------------------------

bool visible(const Json &registro, const Quien &quien) {
    // An import that was not found is not an object and counts as not visible, so callers treat
    // missing and forbidden alike. Otherwise it must be the user's own or, for an administrator,
    // of the same clinic.
    if (!registro.is_object())
        return false;
    if (texto_de(registro, "usuario") == quien.usuario)
        return true;
    return quien.admin && texto_de(registro, "clinica_id") == quien.clinica_id;
}

Json campos_json(Tipo tipo) {
    Json out = Json::array();
    for (const auto &c : campos(tipo))
        out.push_back({{"campo", c}, {"etiqueta", etiqueta(c)}});
    return out;
}

std::string requerido(Tipo tipo) {
    return tipo == Tipo::pacientes ? "nombre" : "paciente_nombre";
}

// Why a mapping cannot be used, or nothing when it can.
std::optional<std::string> validar_mapeo(Tipo tipo, const std::vector<std::string> &mapeo,
                                         std::size_t columnas) {
    // The mapping is read by position, one entry per column, so its length must match exactly;
    // columns to leave out carry kIgnorar.
    if (mapeo.size() != columnas)
        return "Indique un campo (o «ignorar») para cada columna del archivo.";
    std::map<std::string, int> usados;
    for (const auto &c : mapeo) {
        const auto &validos = campos(tipo);
        if (c != kIgnorar && std::find(validos.begin(), validos.end(), c) == validos.end())
            return "Campo desconocido: «" + c + "».";
        // The increment counts each use as it is checked. `nombre` may take several columns, for
        // files that split it; any other field repeated is refused.
        if (c != kIgnorar && ++usados[c] > 1 && c != "nombre")
            return "El campo «" + etiqueta(c) + "» está asignado a más de una columna.";
    }
    if (usados[requerido(tipo)] == 0)
        return std::string("Asigne la columna con el nombre del paciente.");
    if (tipo == Tipo::turnos && (usados["fecha"] == 0 || usados["hora"] == 0))
        return std::string("Asigne las columnas de la fecha y de la hora del turno.");
    return std::nullopt;
}

// ---- the job --------------------------------------------------------------------------------

struct Avance {
    // Describes only the batches already stored, so it stays true if a later one fails.
    Database::AvanceImportacion cuentas;
    std::vector<std::pair<std::size_t, std::string>> rechazados; // row index, reason
};

// Writes nothing when no row was rejected, and the absence of the file then means just that.
void escribir_rechazados(const std::string &id, const Archivo &a, const Avance &avance) {
    if (avance.rechazados.empty())
        return;
    std::string csv = "\xEF\xBB\xBF";
    std::vector<std::string> encabezado = a.columnas;
    encabezado.emplace_back("motivo");
    csv += util::csv_line(encabezado);
    for (const auto &[fila, motivo] : avance.rechazados) {
        std::vector<std::string> celdas;
        for (const auto &c : a.filas[fila])
            celdas.push_back(util::csv_cell_value(c));
        // Brings each row to the width of the header so that the reason lands in its own column:
        // under 5 headers, a row of 3 cells gets 2 blanks and then the reason. Surplus cells are
        // cut.
        celdas.resize(a.columnas.size());
        celdas.push_back(motivo);
        csv += util::csv_line(celdas);
    }
    util::ensure_private_dir(carpeta());
    util::write_private_file(ruta_de(archivo_rechazados(id)), csv);
}

std::map<std::string, std::string> cadena(const Json &datos) {
    std::map<std::string, std::string> out;
    for (auto it = datos.begin(); it != datos.end(); ++it)
        out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    return out;
}

// Runs in the background after confirmation: reads the stored copy, plans it against the data as
// they are now, and writes batch by batch, checking for a stop request in between. The returned
// text is the job's final state.
std::string trabajar(jobs::Trabajo &t, const std::string &id, Tipo tipo, const Quien &quien,
                     const Confirmacion &op, const std::string &archivo) {
    const Database registros(quien.registros);
    const std::string ruta = ruta_de(archivo);
    Avance avance;
    std::optional<Archivo> leido;
    // Every ending handled here comes through this. The record is closed and its file name cleared
    // before the file is deleted, so the record does not name a file that is gone.
    auto terminar = [&](const char *final, const std::string &mensaje) {
        registros.actualizar_importacion(
            id, {{"estado", final}, {"mensaje", mensaje}, {"archivo", ""}});
        std::error_code ignored;
        fs::remove(ruta, ignored);
        t.resultado(std::string(final) == jobs::FALLIDO ? "danger" : "success", mensaje);
        return std::string(final);
    };
    try {
        t.paso("Lectura", 0, -1);
        auto r = leer_archivo(ruta);
        if (!r.ok)
            return terminar(jobs::FALLIDO, r.message);
        // Kept outside the try block so that the handler can still write out the rejected rows.
        leido = std::move(*r.value);
        const Archivo &a = *leido;
        // Planned anew because patients or appointments may have changed since the preview, and
        // because the preview's decisions were not stored.
        const auto plan = planificar(tipo, a, op.mapeo, quien, op, nullptr);
        const long long total = static_cast<long long>(plan.size());
        t.paso("Lectura", 1, 1);
        t.paso("Escritura", 0, total);
        auto &c = avance.cuentas;
        for (std::size_t inicio = 0; inicio < plan.size(); inicio += kLote) {
            // Tested between batches only, so a stop takes effect once the current batch is
            // complete.
            if (t.detener())
                break;
            // The last batch may be short: with a batch size of 100, 250 rows would go as 0 to 99,
            // 100 to 199 and 200 to 249.
            const std::size_t fin = std::min(plan.size(), inicio + kLote);
            std::vector<Database::FilaPaciente> pacientes;
            std::vector<Database::FilaTurno> turnos;
            std::vector<std::size_t> indices;
            // The batch is counted on a copy. If the write throws, `c` still holds the figures of
            // the batches before it.
            auto siguiente = c;
            std::vector<std::pair<std::size_t, std::string>> rechazados;
            for (std::size_t i = inicio; i < fin; ++i) {
                const Decision &d = plan[i];
                const long long linea = static_cast<long long>(d.fila) + 2;
                if (d.accion == Accion::rechazar) {
                    ++siguiente.rechazados;
                    rechazados.emplace_back(d.fila, d.motivo);
                } else if (d.accion == Accion::omitir) {
                    ++siguiente.omitidos;
                } else if (tipo == Tipo::turnos) {
                    turnos.push_back({linea, cadena(d.datos)});
                    // Runs parallel to `turnos`, so that a refused booking can be traced back to
                    // its row in the file.
                    indices.push_back(d.fila);
                    continue; // counted by the store as booked or refused
                } else {
                    pacientes.push_back({linea, d.accion == Accion::crear, d.nombre_actual,
                                         cadena(d.datos), d.fecha_alta});
                    ++(d.accion == Accion::crear ? siguiente.creados : siguiente.actualizados);
                }
                ++siguiente.procesadas;
            }
            if (tipo == Tipo::pacientes) {
                // The new counts go along with the rows, so the stored progress can advance
                // together with the data.
                registros.escribir_lote_pacientes(id, quien.usuario, pacientes, siguiente);
            } else {
                // One answer per appointment, in the order sent. A slot found taken becomes a
                // rejected row, although the plan had accepted it.
                const auto reservados = registros.escribir_lote_turnos(id, turnos, siguiente);
                for (std::size_t k = 0; k < reservados.size(); ++k)
                    if (!reservados[k])
                        rechazados.emplace_back(indices[k], "El horario ya está ocupado.");
            }
            // The write has returned, so its counts and rejections become part of the running
            // result.
            c = siguiente;
            avance.rechazados.insert(avance.rechazados.end(), rechazados.begin(), rechazados.end());
            t.paso("Escritura", c.procesadas, total);
        }
        // Comes before the final state is stored, so an import shown as finished already has its
        // file of rejected rows.
        escribir_rechazados(id, a, avance);
        if (c.creados > 0)
            registros.tras_importacion(tipo == Tipo::pacientes ? "historia_clinica" : "turnos");
        const std::string cuentas = std::to_string(c.creados) + " creados, " +
                                    std::to_string(c.actualizados) + " actualizados, " +
                                    std::to_string(c.omitidos) + " omitidos, " +
                                    std::to_string(c.rechazados) + " rechazados.";
        // Fewer rows processed than planned means that the loop left at a stop request. The
        // earlier batches remain, and a new import of the file skips what it finds already stored.
        if (c.procesadas < total) {
            return terminar(jobs::INTERRUMPIDO,
                            "Importación interrumpida: se procesaron " +
                                std::to_string(c.procesadas) + " de " + std::to_string(total) +
                                " filas (" + cuentas +
                                ") Las filas escritas quedan guardadas; "
                                "vuelva a importar el archivo para completar el resto.");
        }
        return terminar(c.rechazados > 0 ? jobs::CON_AVISOS : jobs::TERMINADO,
                        "Importación terminada: " + cuentas);
    } catch (const std::exception &e) {
        // Reporting the failure may fail too, for instance if the database is down. That second
        // error is swallowed so that the final throw passes on the original one.
        try {
            if (leido)
                escribir_rechazados(id, *leido, avance);
            terminar(jobs::FALLIDO, std::string("Error al importar: ") + e.what() +
                                        " Las filas ya escritas quedan guardadas.");
        } catch (...) {
        }
        throw;
    }
}

} // namespace

std::string carpeta() {
    return (fs::path(current_config().UPLOAD_FOLDER) / "importaciones").string();
}

// Cleans from both sides: old files in the folder, whatever record they belong to, and then the
// files named by the expired records that the store removes.
void limpiar_vencidas(const Database &registros) {
    const auto limite = fs::file_time_type::clock::now() - std::chrono::seconds(kVigencia);
    std::error_code ec;
    // With an error code, a folder that does not exist yet gives an empty loop and no exception.
    for (const auto &entry : fs::directory_iterator(carpeta(), ec)) {
        std::error_code e2;
        if (entry.is_regular_file(e2) && entry.last_write_time(e2) < limite)
            fs::remove(entry.path(), e2);
    }
    for (const auto &archivo : registros.eliminar_importaciones_vencidas(hace_24_horas())) {
        std::error_code e3;
        fs::remove(ruta_de(archivo), e3);
    }
}

Result<std::string> subir(Tipo tipo, const Quien &quien, const std::string &ruta,
                          const std::string &nombre_original) {
    using R = Result<std::string>;
    // Each upload clears expired imports first, so no separate timer is needed here.
    limpiar_vencidas(Database(quien.registros));
    // Done before anything is stored, so a file that cannot be used leaves neither a copy nor a
    // record.
    auto leido = leer_archivo(ruta);
    if (!leido.ok)
        return R::failure(leido.message);
    const Archivo &a = *leido.value;
    const std::string id = util::uuid4_hex();
    // The name on disk comes from the generated id; the user's file name is kept as data for
    // display and does not become part of a path.
    const std::string archivo = id + ".csv";
    util::ensure_private_dir(carpeta());
    std::string bytes;
    // The bytes are stored as uploaded, not as converted text, and each later reading decodes them
    // again in the same way.
    if (!util::read_file(ruta, bytes))
        return R::failure("No se pudo leer el archivo subido.");
    util::write_new_private_file(carpeta(), archivo, bytes);
    bytes = std::string();
    const auto mapeo = adivinar_mapeo(tipo, a.columnas);
    Reporte reporte;
    // The plan itself is dropped; only the report is wanted. Both options are off at this stage,
    // so past appointments show up as errors until history is chosen.
    planificar(tipo, a, mapeo, quien, Confirmacion{mapeo, false, false}, &reporte);
    Json vista = Json::array();
    for (std::size_t i = 0; i < a.filas.size() && i < kVistaPrevia; ++i) {
        Json fila = Json::array();
        // Goes by the header's width: short rows are filled with blanks and surplus cells are not
        // shown.
        for (std::size_t k = 0; k < a.columnas.size(); ++k)
            fila.push_back(k < a.filas[i].size() ? util::csv_cell_value(a.filas[i][k]) : "");
        vista.push_back(std::move(fila));
    }
    Json datos = {{"columnas", a.columnas},
                  {"mapeo", mapeo},
                  {"vista_previa", std::move(vista)},
                  {"problemas", std::move(reporte.problemas)},
                  {"problemas_total", reporte.total},
                  {"errores", reporte.errores},
                  {"existentes", reporte.existentes},
                  {"codificacion", a.codificacion},
                  {"delimitador", nombre_delimitador(a.delimitador)}};
    try {
        Database(quien.registros)
            .crear_importacion({{"id", id},
                                {"tipo", nombre_tipo(tipo)},
                                {"usuario", quien.usuario},
                                {"medico", quien.medico},
                                {"clinica_id", quien.clinica_id},
                                {"estado", kVistaPreviaEstado},
                                {"archivo", archivo},
                                {"nombre_archivo", nombre_original},
                                {"datos", std::move(datos)},
                                {"total", static_cast<long long>(a.filas.size())}});
    } catch (...) {
        // Without a record nobody could reach the stored copy, so it is removed before the error
        // goes on.
        std::error_code ignored;
        fs::remove(ruta_de(archivo), ignored);
        throw;
    }
    return R::success(id);
}

// A null `mapeo` just shows the import as stored. With a mapping, the report is recomputed for
// this answer if the import is still a preview and the mapping is valid; otherwise the stored
// report is given.
std::optional<Json> consultar(const std::string &id, const Quien &quien,
                              const std::vector<std::string> *mapeo) {
    Json r = Database(quien.registros).get_importacion(id);
    if (!visible(r, quien))
        return std::nullopt;
    const auto tipo = tipo_de(texto_de(r, "tipo")).value_or(Tipo::pacientes);
    Json datos = r["datos"].is_object() ? r["datos"] : Json::object();
    // A preview checked again with another mapping: the file is read and every line checked
    // as the writing would, nothing stored.
    if (mapeo && texto_de(r, "estado") == kVistaPreviaEstado &&
        !validar_mapeo(tipo, *mapeo, datos.value("columnas", Json::array()).size())) {
        if (auto leido = leer_archivo(ruta_de(texto_de(r, "archivo"))); leido.ok) {
            // Checked for the doctor chosen at upload, even when an administrator is looking.
            Quien para = quien;
            para.medico = texto_de(r, "medico");
            Reporte reporte;
            planificar(tipo, *leido.value, *mapeo, para, Confirmacion{*mapeo, false, false},
                       &reporte);
            datos["mapeo"] = *mapeo;
            datos["problemas"] = std::move(reporte.problemas);
            datos["problemas_total"] = reporte.total;
            datos["errores"] = reporte.errores;
            datos["existentes"] = reporte.existentes;
        }
    }
    std::string estado = texto_de(r, "estado");
    Json trabajo = nullptr;
    if (estado == jobs::EN_CURSO) {
        // A job that this process no longer runs was cut short with the program.
        const auto vista =
            jobs::runner_for(current_config().DATA_DIR).consultar(texto_de(r, "trabajo_id"));
        if (vista)
            trabajo = *vista;
        // The job may have ended between reading the record and asking the runner, so the record
        // is read again before concluding anything.
        if (!vista || (*vista)["estado"] != jobs::EN_CURSO) {
            r = Database(quien.registros).get_importacion(id);
            estado = texto_de(r, "estado");
            // Still marked as running, yet no live job: it is shown as interrupted, in this answer
            // only, with the stored state untouched. An empty job id is excepted, because a
            // confirmation stores the id just after the job starts.
            if (estado == jobs::EN_CURSO && !texto_de(r, "trabajo_id").empty() &&
                (!vista || (*vista)["estado"] != jobs::EN_CURSO)) {
                estado = jobs::INTERRUMPIDO;
            }
        }
    }
    // The preview's figures come from `datos`, possibly recomputed above; the progress counters
    // come from `r`, possibly read again.
    Json out = {{"id", id},
                {"tipo", texto_de(r, "tipo")},
                {"estado", estado},
                {"nombre_archivo", texto_de(r, "nombre_archivo")},
                {"medico", texto_de(r, "medico")},
                {"usuario", texto_de(r, "usuario")},
                {"codificacion", datos.value("codificacion", "")},
                {"delimitador", datos.value("delimitador", "")},
                {"columnas", datos.value("columnas", Json::array())},
                {"mapeo", datos.value("mapeo", Json::array())},
                {"campos", campos_json(tipo)},
                {"vista_previa", datos.value("vista_previa", Json::array())},
                {"problemas", datos.value("problemas", Json::array())},
                {"problemas_total", datos.value("problemas_total", 0)},
                {"errores", datos.value("errores", 0)},
                {"existentes", datos.value("existentes", 0)},
                {"procesadas", r.value("procesadas", 0LL)},
                {"total", r.value("total", 0LL)},
                {"creados", r.value("creados", 0LL)},
                {"actualizados", r.value("actualizados", 0LL)},
                {"omitidos", r.value("omitidos", 0LL)},
                {"rechazados", r.value("rechazados", 0LL)},
                {"mensaje", texto_de(r, "mensaje")},
                {"deshecha", !texto_de(r, "deshecha").empty()},
                {"trabajo", trabajo}};
    std::error_code ec;
    out["hay_rechazados"] = fs::exists(ruta_de(archivo_rechazados(id)), ec);
    return out;
}

// Claims the import, saves the chosen options and starts the job; it returns without waiting for
// the job to finish.
Result<void> confirmar(const std::string &id, const Quien &quien, const Confirmacion &op) {
    using R = Result<void>;
    const Json r = Database(quien.registros).get_importacion(id);
    if (!visible(r, quien))
        return R::failure("Importación no encontrada.");
    const auto tipo = tipo_de(texto_de(r, "tipo")).value_or(Tipo::pacientes);
    if (texto_de(r, "estado") != kVistaPreviaEstado)
        return R::failure("Esta importación ya fue confirmada.");
    const std::size_t columnas = r["datos"].value("columnas", Json::array()).size();
    if (const auto error = validar_mapeo(tipo, op.mapeo, columnas))
        return R::failure(*error);
    // The import is done for the doctor and clinic it was uploaded for, whoever confirms it.
    Quien para = quien;
    para.medico = texto_de(r, "medico");
    const std::string archivo = texto_de(r, "archivo");
    // The state read above can be out of date. If two confirmations arrive together, this step
    // decides which one goes on, and the other gets the same message as a late one.
    if (!Database(quien.registros).tomar_importacion(id))
        return R::failure("Esta importación ya fue confirmada.");
    Json datos = r["datos"];
    datos["mapeo"] = op.mapeo;
    datos["actualizar"] = op.actualizar;
    datos["historia"] = op.historia;
    // Saved before the job starts, so the record shows the mapping and options that the job works
    // with.
    Database(quien.registros).actualizar_importacion(id, {{"datos", datos}});
    // Imports of one type for one clinic and doctor share a group, in which the runner starts no
    // second job while one is running. Patients and appointments of the same doctor do not block
    // each other.
    const std::string grupo = std::string("importacion:") + nombre_tipo(tipo) + ":" +
                              quien.clinica_id + ":" + para.medico;
    auto &runner = jobs::runner_for(current_config().DATA_DIR);
    // The captures are copies because the job outlives this call and its arguments.
    const auto inicio = runner.iniciar("importacion", grupo, quien.usuario,
                                       [id, tipo, para, op, archivo](jobs::Trabajo &t) {
                                           return trabajar(t, id, tipo, para, op, archivo);
                                       });
    if (!inicio.nuevo) {
        // The claim is given back, so the user can confirm again once the other import ends.
        Database(quien.registros).actualizar_importacion(id, {{"estado", kVistaPreviaEstado}});
        return R::failure("Ya hay una importación en curso para este médico: espere a que "
                          "termine y vuelva a confirmar.");
    }
    Database(quien.registros).actualizar_importacion(id, {{"trabajo_id", inicio.id}});
    return R::success("Importación iniciada.");
}

std::optional<std::string> rechazados_csv(const std::string &id, const Quien &quien) {
    // Access is checked on the record before the id is used in a path. No access and no rejected
    // rows give the same empty result.
    if (!visible(Database(quien.registros).get_importacion(id), quien))
        return std::nullopt;
    std::string csv;
    if (!util::read_file(ruta_de(archivo_rechazados(id)), csv))
        return std::nullopt;
    return csv;
}

Result<void> deshacer(const std::string &id, const Quien &quien) {
    using R = Result<void>;
    // Goes through `consultar` to get the corrected state: an import whose job died with the
    // program reads as interrupted and can be undone, where the stored state would still say
    // running.
    const auto vista = consultar(id, quien, nullptr);
    if (!vista)
        return R::failure("Importación no encontrada.");
    const std::string estado = (*vista)["estado"].get<std::string>();
    if (estado == kVistaPreviaEstado || estado == jobs::EN_CURSO)
        return R::failure("Solo se puede deshacer una importación que terminó.");
    if ((*vista)["deshecha"].get<bool>())
        return R::failure("Esta importación ya fue deshecha.");
    // The store decides which rows can go and counts those it keeps; the message mentions kept
    // rows only when there are some.
    const auto d = Database(quien.registros).deshacer_importacion(id, quien.usuario);
    std::string mensaje = "Importación deshecha: ";
    if ((*vista)["tipo"] == "turnos") {
        mensaje += std::to_string(d.turnos) + " turno(s) eliminado(s)";
        if (d.turnos_conservados > 0)
            mensaje += "; " + std::to_string(d.turnos_conservados) +
                       " se conservan porque cambiaron desde la importación";
    } else {
        mensaje += std::to_string(d.pacientes) + " paciente(s) eliminado(s)";
        if (d.pacientes_conservados > 0)
            mensaje += "; " + std::to_string(d.pacientes_conservados) +
                       " se conservan porque se modificaron o tienen consultas desde la "
                       "importación";
    }
    return R::success(mensaje + ".");
}

} // namespace ostrevia::importacion
