/*
 * Turns the header row of an imported table into a column-to-field mapping, and each data row into
 * named, checked values. Headers are reduced to a plain form and looked up in one table per Tipo;
 * the list of fields comes from the same tables, so a field added there is both guessed and
 * listed. The mapping then drives the reading of a row, where cells are trimmed, dates rewritten
 * as YYYY-MM-DD and lengths checked. Bad values are gathered as Spanish messages in the row's
 * errors, so one row can report several. The tables are constant and built on first use.
 */
#include "transfer/importacion_campos.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "core/field_limits.hpp"
#include "util/csv_reader.hpp"
#include "util/text.hpp"

namespace ostrevia::importacion {

using Json = nlohmann::ordered_json;

namespace {

// A header reduced for comparison: lower case, accents off, punctuation as blanks, blanks
// collapsed ("F. nac." and "f nac" alike).
std::string reducir(const std::string &texto) {
    static const std::map<std::string, char> acentos = {
        {"á", 'a'}, {"é", 'e'}, {"í", 'i'}, {"ó", 'o'}, {"ú", 'u'}, {"ü", 'u'},
        {"ñ", 'n'}, {"Á", 'a'}, {"É", 'e'}, {"Í", 'i'}, {"Ó", 'o'}, {"Ú", 'u'},
        {"Ü", 'u'}, {"Ñ", 'n'}, {"º", 'o'}, {"°", 'o'}};
    std::string out;
    // Starting as true drops leading punctuation, and staying true after a blank merges runs of
    // them: "Nº  Documento:" gives "no documento".
    bool blank = true;
    for (std::size_t i = 0; i < texto.size();) {
        char c = texto[i];
        std::size_t n = 1;
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The UTF-8 lead byte tells the character's length, so the index moves past the whole
            // character. A character cut off at the end of the text is harmless: substr stops at
            // the end and the lookup finds nothing.
            n = (static_cast<unsigned char>(c) >= 0xF0)   ? 4
                : (static_cast<unsigned char>(c) >= 0xE0) ? 3
                                                          : 2;
            const auto it = acentos.find(texto.substr(i, n));
            // Characters outside the table count as punctuation, so a non-breaking space separates
            // words and a byte order mark before the first header vanishes.
            c = it == acentos.end() ? ' ' : it->second;
        }
        i += n;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (word) {
            out += c;
            blank = false;
        } else if (!blank) {
            out += ' ';
            blank = true;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// One field and the headers that stand for it. Only the incoming header is reduced before the
// comparison, so an entry with a capital, an accent or punctuation would never match.
struct Nombres {
    const char *campo;
    std::vector<const char *> encabezados; // reduced forms
};

// The order matters twice: the search takes the first field that matches, and campos() lists the
// fields in this order.
const std::vector<Nombres> &nombres_pacientes() {
    static const std::vector<Nombres> t = {
        {"nombre",
         {"nombre", "nombres", "apellido", "apellidos", "apellido y nombre", "nombre y apellido",
          "apellido y nombres", "nombres y apellidos", "apellido nombre", "nombre completo",
          "paciente", "nombre del paciente"}},
        {"fecha_nac",
         {"fecha nac", "f nac", "fnac", "fec nac", "fecha de nacimiento", "fecha nacimiento",
          "nacimiento", "f de nacimiento", "fecha de nac", "nacido"}},
        {"sexo", {"sexo", "genero", "sexo genero"}},
        {"nro_id",
         {"nro id", "dni", "documento", "nro documento", "nro de documento", "n documento",
          "no documento", "numero de documento", "nro doc", "doc", "tipo y nro de documento",
          "cuil", "cuit", "pasaporte", "documento de identidad", "nro dni", "dni nro"}},
        {"contacto",
         {"contacto", "telefono", "tel", "celular", "cel", "movil", "whatsapp", "telefono celular",
          "tel celular", "telefonos", "nro de telefono"}},
        {"email", {"email", "e mail", "mail", "correo", "correo electronico"}},
        {"direccion", {"direccion", "domicilio", "dir", "calle"}},
        {"obra_social", {"obra social", "os", "prepaga", "cobertura", "obra social prepaga"}},
        {"num_afiliado",
         {"num afiliado", "nro afiliado", "nro de afiliado", "n afiliado", "no afiliado",
          "numero de afiliado", "afiliado", "credencial", "nro credencial", "no de afiliado",
          "n de afiliado"}},
        {"nacionalidad", {"nacionalidad", "pais"}},
        {"profesion", {"profesion", "ocupacion", "profesion u ocupacion"}},
        {"contacto_familiar",
         {"contacto familiar", "familiar", "contacto de emergencia", "contacto emergencia",
          "en caso de emergencia"}},
        {kFechaAlta,
         {"fecha alta", "fecha de alta", "alta", "f alta", "fecha de ingreso", "ingreso",
          "primera consulta", "fecha primera consulta", "paciente desde"}},
    };
    return t;
}

// Kept apart from the patients' table because the same header can mean another field: "contacto"
// is the phone here, and "nombre" is paciente_nombre.
const std::vector<Nombres> &nombres_turnos() {
    static const std::vector<Nombres> t = {
        {"paciente_nombre",
         {"paciente nombre", "paciente", "nombre", "apellido y nombre", "nombre y apellido",
          "nombre del paciente"}},
        {"paciente_dni", {"paciente dni", "dni", "documento", "nro documento", "nro de documento"}},
        {"paciente_telefono",
         {"paciente telefono", "telefono", "tel", "celular", "contacto", "movil"}},
        {"paciente_email", {"paciente email", "email", "e mail", "mail", "correo"}},
        {"fecha", {"fecha", "dia", "fecha del turno", "fecha turno"}},
        {"hora", {"hora", "horario", "hora del turno", "hora turno"}},
        {"medico", {"medico", "profesional", "doctor", "doctora", "dr", "dra"}},
        {"motivo", {"motivo", "motivo de consulta", "consulta"}},
        {"observaciones", {"observaciones", "obs", "notas", "comentarios"}},
        {"estado", {"estado"}},
    };
    return t;
}

const std::vector<Nombres> &nombres(Tipo tipo) {
    return tipo == Tipo::pacientes ? nombres_pacientes() : nombres_turnos();
}

// Fields whose values leer_linea passes through normalizar_fecha instead of checking their length.
bool es_fecha(Tipo tipo, const std::string &campo) {
    return tipo == Tipo::pacientes ? (campo == "fecha_nac" || campo == kFechaAlta)
                                   : campo == "fecha";
}

bool bisiesto(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be checked before it indexes the table of days. Years have four digits, which
// lets normalizar_fecha print them without padding. 29 February passes for 2000 but not for 1900.
bool fecha_valida(int y, int m, int d) {
    static const int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1000 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    return d <= dias[m - 1] + ((m == 2 && bisiesto(y)) ? 1 : 0);
}

// The numbers of "a?b?c" with one separator of `seps`, each 1 to 4 digits.
std::optional<std::vector<std::string>> partes(const std::string &t, const std::string &seps) {
    std::vector<std::string> out(1);
    char sep = 0;
    for (const char c : t) {
        if (c >= '0' && c <= '9') {
            // Digits go to the last piece and a separator opens a new one, so "1--2" yields an
            // empty piece, refused below.
            out.back() += c;
        } else if (seps.find(c) != std::string::npos && (sep == 0 || sep == c)) {
            sep = c;
            out.emplace_back();
        } else {
            return std::nullopt;
        }
    }
    if (out.size() != 3)
        return std::nullopt;
    // Non-empty pieces of at most four digits are what lets the caller use std::stoi without an
    // exception for bad or overflowing numbers.
    for (const auto &p : out)
        if (p.empty() || p.size() > 4)
            return std::nullopt;
    return out;
}

std::string dos(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

} // namespace

const char *nombre_tipo(Tipo tipo) {
    return tipo == Tipo::pacientes ? "pacientes" : "turnos";
}

std::optional<Tipo> tipo_de(const std::string &nombre) {
    if (nombre == "pacientes")
        return Tipo::pacientes;
    if (nombre == "turnos")
        return Tipo::turnos;
    return std::nullopt;
}

const std::vector<std::string> &campos(Tipo tipo) {
    // Builds each list once from its table; the static results keep the returned references valid.
    static const auto hacer = [](const std::vector<Nombres> &t) {
        std::vector<std::string> out;
        for (const auto &n : t)
            out.emplace_back(n.campo);
        return out;
    };
    static const std::vector<std::string> pacientes = hacer(nombres_pacientes());
    static const std::vector<std::string> turnos = hacer(nombres_turnos());
    return tipo == Tipo::pacientes ? pacientes : turnos;
}

std::string etiqueta(const std::string &campo) {
    if (campo == kFechaAlta)
        return "Fecha de alta";
    if (campo == "estado")
        return "Estado";
    if (campo == "motivo")
        return "Motivo";
    return field_limits::de(campo).etiqueta;
}

// Gives the first field whose own name or listed form equals the reduced header, or kIgnorar when
// none does or the header has no letters or digits. Only whole headers match, not parts of them.
std::string adivinar_campo(Tipo tipo, const std::string &encabezado) {
    const std::string r = reducir(encabezado);
    if (r.empty())
        return kIgnorar;
    for (const auto &n : nombres(tipo)) {
        // The field's own name, as our exports write it ("nro_id" reduces to "nro id").
        if (r == reducir(n.campo))
            return n.campo;
        for (const char *e : n.encabezados)
            if (r == e)
                return n.campo;
    }
    return kIgnorar;
}

std::vector<std::string> adivinar_mapeo(Tipo tipo, const std::vector<std::string> &encabezados) {
    std::vector<std::string> out;
    std::map<std::string, bool> usado;
    // Patients may have the name split over columns, so "Apellido" and "Nombre" both map to
    // "nombre" and leer_linea joins them. For appointments the empty string equals no field, so
    // nothing repeats.
    const std::string unido = tipo == Tipo::pacientes ? "nombre" : "";
    for (const auto &e : encabezados) {
        std::string campo = adivinar_campo(tipo, e);
        // The first column keeps a field; later ones guessed as the same field are ignored.
        if (campo != kIgnorar && campo != unido && usado[campo])
            campo = kIgnorar;
        usado[campo] = true;
        out.push_back(campo);
    }
    return out;
}

// An empty text gives an empty string, meaning no date was given, while nullopt means the text is
// not a date. Callers must tell the two apart.
std::optional<std::string> normalizar_fecha(const std::string &texto, int anio_actual) {
    const std::string t = util::trim(texto);
    if (t.empty())
        return std::string();
    // The date part of a spreadsheet's date and time ("2020-03-01 00:00:00").
    const std::string fecha = t.substr(0, t.find(' '));
    int y = 0, m = 0, d = 0;
    // A leading four-digit piece with dashes means year first. Otherwise, as in "01-03-2020", the
    // day comes first and the next branch reads 1 March.
    if (const auto p = partes(fecha, "-"); p && (*p)[0].size() == 4) {
        y = std::stoi((*p)[0]);
        m = std::stoi((*p)[1]);
        d = std::stoi((*p)[2]);
    } else if (const auto q = partes(fecha, "/-."); q && (*q)[0].size() <= 2 &&
                                                    (*q)[1].size() <= 2 &&
                                                    ((*q)[2].size() == 4 || (*q)[2].size() == 2)) {
        d = std::stoi((*q)[0]);
        m = std::stoi((*q)[1]);
        y = std::stoi((*q)[2]);
        if ((*q)[2].size() == 2) {
            // With anio_actual 2025, "25" becomes 2025, while "30" becomes 2030, is past the
            // current year and drops to 1930.
            const int siglo = anio_actual / 100 * 100;
            y += siglo;
            if (y > anio_actual)
                y -= 100;
        }
    } else {
        return std::nullopt;
    }
    // Both branches only split the text; days such as 31/02 are refused here.
    if (!fecha_valida(y, m, d))
        return std::nullopt;
    return std::to_string(y) + "-" + dos(m) + "-" + dos(d);
}

// The braces form a JSON object, not an array, because each inner pair starts with a string key.
Json problema(long long linea, const std::string &tipo, const std::string &mensaje) {
    return {{"linea", linea}, {"tipo", tipo}, {"mensaje", mensaje}};
}

// Reads one row by the mapping: first collects the values, then checks them, then looks for
// required fields. Errors do not stop the reading, so datos holds what was read even for a refused
// row.
Linea leer_linea(Tipo tipo, const std::vector<std::string> &mapeo,
                 const std::vector<std::string> &celdas, long long numero, int anio_actual) {
    Linea out;
    out.numero = numero;
    // Must be an object from the start: if every column is ignored nothing is added, and value()
    // below throws on a null JSON.
    out.datos = Json::object();
    const std::string unido = tipo == Tipo::pacientes ? "nombre" : "";
    for (std::size_t i = 0; i < mapeo.size(); ++i) {
        const std::string &campo = mapeo[i];
        if (campo == kIgnorar || campo.empty())
            continue;
        // A row shorter than the mapping reads as empty cells; cells beyond the mapping are not
        // read.
        const std::string valor =
            util::trim(util::csv_cell_value(i < celdas.size() ? celdas[i] : std::string()));
        // Name parts are joined in column order: "Pérez" and "Ana" give "Pérez Ana". Empty parts
        // add no stray space.
        if (campo == unido && out.datos.contains(campo)) {
            if (!valor.empty()) {
                std::string previo = out.datos[campo].get<std::string>();
                out.datos[campo] = previo.empty() ? valor : previo + " " + valor;
            }
            continue;
        }
        // For other repeated fields the first column wins, even when its cell is empty.
        if (out.datos.contains(campo))
            continue;
        out.datos[campo] = valor;
    }
    for (auto it = out.datos.begin(); it != out.datos.end(); ++it) {
        const std::string campo = it.key();
        const std::string valor = it.value().get<std::string>();
        if (es_fecha(tipo, campo)) {
            if (const auto f = normalizar_fecha(valor, anio_actual)) {
                // Only the value changes, not the keys, so the iteration stays valid. A text that
                // is no date stays in datos as it was written.
                it.value() = *f;
            } else {
                out.errores.push_back("«" + valor + "» no es una fecha (" + etiqueta(campo) +
                                      "); use DD/MM/AAAA o AAAA-MM-DD.");
            }
            continue;
        }
        const auto limite = field_limits::de(campo);
        if (field_limits::caracteres(valor) > limite.maximo) {
            out.errores.push_back("El campo " + etiqueta(campo) + " admite hasta " +
                                  std::to_string(limite.maximo) + " caracteres.");
        }
    }
    const char *requerido = tipo == Tipo::pacientes ? "nombre" : "paciente_nombre";
    // A name column that is unmapped counts the same as an empty cell. The message goes first,
    // ahead of those already gathered.
    if (out.datos.value(requerido, "").empty())
        out.errores.insert(out.errores.begin(), "Falta el nombre del paciente.");
    if (tipo == Tipo::turnos) {
        // An unreadable date is still non-empty here, so it gets only the message from the loop
        // above and not this one too.
        if (out.datos.value("fecha", "").empty())
            out.errores.push_back("Falta la fecha del turno.");
        if (out.datos.value("hora", "").empty())
            out.errores.push_back("Falta la hora del turno.");
    }
    return out;
}

} // namespace ostrevia::importacion
