// Clinical store: choice of the clinic's database, schema in both dialects, and the mechanisms
// the record operations share.

#include <array>
#include <clocale>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <iostream>
#include <locale.h>
#include <mutex>
#include <set>
#include <wctype.h>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"
#include "core/config.hpp"
#include "db/dialect.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

using db_backend::ResultRow;

namespace database_detail {

Value json_value(const Json &v) {
    switch (v.type()) {
    case Json::value_t::null:
        return Value();
    case Json::value_t::string:
        return Value(v.get<std::string>());
    case Json::value_t::boolean:
        return Value(v.get<bool>());
    case Json::value_t::number_integer:
        return Value(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return Value(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    case Json::value_t::number_float:
        return Value(v.get<double>());
    default:
        return Value(v.dump());
    }
}

Value field(const Json &datos, const char *key, Value missing) {
    if (datos.is_object()) {
        const auto it = datos.find(key);
        if (it != datos.end())
            return json_value(*it);
    }
    return missing;
}

void require(const Json &datos, const char *key) {
    if (!datos.is_object() || !datos.contains(key))
        throw MissingFieldError(key);
}

std::string now_local() {
    return util::local_timestamp();
}

Json rows_json(const std::vector<ResultRow> &rows) {
    Json out = Json::array();
    for (const auto &r : rows)
        out.push_back(r.to_json());
    return out;
}

Json row_or_null(const std::optional<ResultRow> &row) {
    return row ? row->to_json() : Json();
}

long long advisory_key(const std::string &text) {
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    for (const unsigned char ch : text) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    return static_cast<long long>(h);
}

} // namespace database_detail

using namespace database_detail;

namespace {

// ---- schema ---------------------------------------------------------------------------------

std::string id_column(bool pg) {
    return db_backend::dialect::id_column(pg ? db_backend::Backend::postgresql
                                             : db_backend::Backend::sqlite);
}

std::string create_historia(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS historia_clinica (") + id_column(pg) +
           ", nombre TEXT NOT NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, contacto TEXT, "
           "direccion TEXT, motivo TEXT, historia_actual TEXT, antecedentes_personales TEXT, "
           "antecedentes_familiares TEXT, revision_sistemas TEXT, exploracion_fisica TEXT, "
           "resultados_pruebas TEXT, diagnostico TEXT, plan_tratamiento TEXT, evolucion TEXT, "
           "email TEXT, contacto_familiar TEXT, num_afiliado TEXT, obra_social TEXT, "
           "estudios_path TEXT, es_solo_paciente INTEGER NOT NULL DEFAULT 0, nacionalidad TEXT, "
           "profesion TEXT, estudios_complementarios TEXT, estado TEXT DEFAULT 'activo', "
           "fecha_registro TEXT NOT NULL, usuario TEXT NOT NULL)";
}

std::string create_turnos(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS turnos (") + id_column(pg) +
           ", paciente_nombre TEXT NOT NULL, paciente_dni TEXT, paciente_telefono TEXT, "
           "paciente_email TEXT, fecha DATE NOT NULL, hora TIME NOT NULL, motivo TEXT, "
           "estado TEXT DEFAULT 'pendiente', tipo_consulta TEXT DEFAULT 'verde', medico TEXT, "
           "observaciones TEXT, created_by TEXT NOT NULL, "
           "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
           "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
}

std::string create_auditoria(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS auditoria_descargas (") + id_column(pg) +
           ", username TEXT NOT NULL, paciente_id INTEGER, tipo_documento TEXT NOT NULL, "
           "fecha_descarga TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
}

// The record kept whole: each change of a `historia_clinica` row first copies the row as it
// was (`datos`, JSON text) here, numbered per row, with who changed it, when, and the id shared
// by the rows of one change.
std::string create_versiones(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS historia_clinica_versiones (") + id_column(pg) +
           ", registro_id INTEGER NOT NULL, version INTEGER NOT NULL, accion TEXT NOT NULL, "
           "datos TEXT NOT NULL, usuario TEXT NOT NULL, fecha TEXT NOT NULL, "
           "cambio_id TEXT NOT NULL)";
}

// Every read of a record: who, what kind of read, the patient and the owning doctor (two
// doctors' patients of one name never mix), the row when there is one, and when (local clock).
std::string create_accesos(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS auditoria_accesos (") + id_column(pg) +
           ", usuario TEXT NOT NULL, accion TEXT NOT NULL, paciente_nombre TEXT, medico TEXT, "
           "registro_id INTEGER, fecha TEXT NOT NULL)";
}

// Imports of patients and appointments: the upload with its preview and counts (`datos`, JSON
// text: columns, mapping, first rows, per-line report), and the rows each import wrote, so that
// it can be undone and its patients told from new ones.
std::string create_importaciones() {
    return "CREATE TABLE IF NOT EXISTS importaciones (id TEXT PRIMARY KEY, tipo TEXT NOT NULL, "
           "usuario TEXT NOT NULL, medico TEXT, clinica_id TEXT, estado TEXT NOT NULL, "
           "archivo TEXT, nombre_archivo TEXT, datos TEXT, total INTEGER NOT NULL DEFAULT 0, "
           "procesadas INTEGER NOT NULL DEFAULT 0, creados INTEGER NOT NULL DEFAULT 0, "
           "actualizados INTEGER NOT NULL DEFAULT 0, omitidos INTEGER NOT NULL DEFAULT 0, "
           "rechazados INTEGER NOT NULL DEFAULT 0, trabajo_id TEXT, mensaje TEXT, "
           "creada TEXT NOT NULL, actualizada TEXT, deshecha TEXT)";
}

std::string create_importacion_filas(bool pg) {
    return std::string("CREATE TABLE IF NOT EXISTS importacion_filas (") + id_column(pg) +
           ", importacion_id TEXT NOT NULL, linea INTEGER NOT NULL, tabla TEXT NOT NULL, "
           "registro_id INTEGER NOT NULL, accion TEXT NOT NULL, fecha_alta TEXT, huella TEXT)";
}

const std::vector<std::pair<std::string, std::string>> kHistoriaAdded = {
    {"email", "TEXT"},         {"contacto_familiar", "TEXT"},
    {"num_afiliado", "TEXT"},  {"obra_social", "TEXT"},
    {"estudios_path", "TEXT"}, {"es_solo_paciente", "INTEGER NOT NULL DEFAULT 0"},
};

const std::vector<std::pair<std::string, std::string>> kTurnosAdded = {
    {"paciente_dni", "TEXT"},
    {"paciente_telefono", "TEXT"},
    {"paciente_email", "TEXT"},
    {"medico", "TEXT"},
    {"observaciones", "TEXT"},
    {"created_by", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TIMESTAMP"},
    {"updated_at", "TIMESTAMP"},
    // When a reminder link was last opened at the desk (not when a message was delivered).
    {"recordatorio_enviado", "TIMESTAMP"},
    // The visits of one series share it (random text); null for a single appointment.
    {"serie_id", "TEXT"},
    // A missed visit: when and by whom it was marked (its `estado` stays "pendiente").
    {"ausente_at", "TIMESTAMP"},
    {"ausente_por", "TEXT"},
    // Counts the row's changes, so that a desk's change can carry the one it read.
    {"version", "INTEGER NOT NULL DEFAULT 1"},
};

const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_nombre ON historia_clinica (nombre)",
    "CREATE INDEX IF NOT EXISTS idx_usuario ON historia_clinica (usuario)",
    "CREATE INDEX IF NOT EXISTS idx_fecha ON historia_clinica (fecha_registro DESC)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_fecha ON turnos (fecha, hora)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_estado ON turnos (estado)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_medico ON turnos (medico)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_paciente ON turnos (paciente_nombre)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_serie ON turnos (serie_id)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_dni ON turnos (paciente_dni)",
    // Beyond the seven: the latest-row listings and the search read a doctor's rows in patient
    // and recency order, and the search matches on the name, document, telephone and e-mail of
    // the latest row; this covering index serves both without touching the table.
    "CREATE INDEX IF NOT EXISTS idx_historia_reciente ON historia_clinica "
    "(usuario, nombre, fecha_registro DESC, id DESC, estado, nro_id, contacto, email)",
    // A doctor's appointments of some days (the dashboard, the doctor's desk and agenda): with
    // the doctor's index alone, the planner, seeing an equality, reads all of the doctor's
    // appointments of every year and sorts them.
    "CREATE INDEX IF NOT EXISTS idx_turnos_medico_fecha ON turnos (medico, fecha, hora)",
    // The statistics count a period's consultations per doctor, and its appointments by day,
    // hour, state and doctor, from these alone: a year of a busy clinic is ranges of index
    // entries, never a row of the wide tables.
    "CREATE INDEX IF NOT EXISTS idx_historia_estadisticas ON historia_clinica "
    "(usuario, es_solo_paciente, fecha_registro)",
    "CREATE INDEX IF NOT EXISTS idx_turnos_estadisticas ON turnos "
    "(fecha, hora, estado, medico, ausente_at)",
};

// The versions of a row in order (and one number per row and version, so that two changes can
// never both take the same number); the deleted rows by date; the access log by date, by user,
// by patient and per doctor's patient, each newest first.
const char *const kIndexesRegistro[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_versiones_registro ON historia_clinica_versiones "
    "(registro_id, version)",
    "CREATE INDEX IF NOT EXISTS idx_versiones_accion ON historia_clinica_versiones "
    "(accion, fecha DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_accesos_fecha ON auditoria_accesos (fecha DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_accesos_usuario ON auditoria_accesos "
    "(usuario, fecha DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_accesos_paciente ON auditoria_accesos "
    "(paciente_nombre, fecha DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_accesos_medico ON auditoria_accesos "
    "(medico, paciente_nombre, fecha DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_importacion_filas ON importacion_filas (importacion_id, tabla)",
    "CREATE INDEX IF NOT EXISTS idx_importacion_registros ON importacion_filas (tabla, "
    "registro_id)",
};

// The three create-if-absent statements every connection issues before the caller's work, as a
// script committed before the work's own transaction (on PostgreSQL, sent with the work's first
// statement: no round trip of their own).
void create_tables(Database::Connection &c) {
    const bool pg = c.backend() == db_backend::Backend::postgresql;
    std::vector<std::string> script{create_historia(pg), create_turnos(pg), create_auditoria(pg),
                                    create_versiones(pg), create_accesos(pg)};
    for (std::string &statement : tablas_documentos(pg))
        script.push_back(std::move(statement));
    c.execute_script(script);
}

void preparar_actuales(Database::Cursor &cur, bool pg);

// Creation, added columns and indexes, in the order a new clinic database gets them.
void initialise(Database::Cursor &cur) {
    const bool pg = Database::_es_postgres(cur);
    // Concurrent first calls on one PostgreSQL database would race in the catalog; the lock
    // serialises them (it ends with the transaction).
    if (pg)
        cur.execute("SELECT pg_advisory_xact_lock(?)", {advisory_key("ostrevia.esquema")});
    cur.execute(create_historia(pg));
    cur.execute(create_turnos(pg));
    Database::_ensure_columns(cur, "historia_clinica", kHistoriaAdded);
    Database::_ensure_columns(cur, "turnos", kTurnosAdded);
    for (const char *statement : kIndexes)
        cur.execute(statement);
    cur.execute(create_auditoria(pg));
    cur.execute(create_versiones(pg));
    cur.execute(create_accesos(pg));
    cur.execute(create_importaciones());
    cur.execute(create_importacion_filas(pg));
    for (const char *statement : kIndexesRegistro)
        cur.execute(statement);
    for (const std::string &statement : tablas_documentos(pg))
        cur.execute(statement);
    preparar_actuales(cur, pg);
}

// ---- the patients' current rows ------------------------------------------------------------
//
// `pacientes_actuales` names, for each doctor's patient (`usuario`, `nombre`), the patient's
// latest row (`registro_id`: the greatest `fecha_registro`, then the greatest id) and carries a
// copy of that row's listed fields, so that the patient lists and the search read one narrow
// index range instead of looking, row by row, for a newer row of the same patient and then
// reading the wide clinical rows. Triggers keep it in the unit of work of every insert, change
// and deletion of `historia_clinica` rows, whichever code writes them: a change of name, doctor
// or date recomputes the patient's entry; a change of a listed field of the current row is
// copied. On PostgreSQL the lock of the entry's row orders two writers of one patient. The
// entry also names the patient's first row (`primer_registro_id`: the least `fecha_registro`,
// then the least id) and its date (`primera_fecha`), the day the patient became new, so that the
// counts of new patients read a range of dates instead of looking for each patient's first row.

// The listed fields copied from the current row (the lists, the search and the counts by health
// insurer read nothing else).
constexpr std::array<const char *, 11> kCamposActuales = {
    "fecha_registro", "estado", "nro_id",    "fecha_nac",         "sexo",
    "contacto",       "email",  "direccion", "contacto_familiar", "num_afiliado",
    "obra_social"};

// The first row's id and date of the patient of the row `h` (its alias), as two SQL expressions.
std::string primer_registro(const std::string &h) {
    const std::string primero = "(SELECT p.id FROM historia_clinica p WHERE p.usuario = " + h +
                                ".usuario AND p.nombre = " + h +
                                ".nombre ORDER BY p.fecha_registro, p.id LIMIT 1)";
    return ", " + primero +
           ", (SELECT f.fecha_registro FROM historia_clinica f WHERE f.id = " + primero + ")";
}

std::string campos_actuales(const std::string &prefijo) {
    std::string out;
    for (const char *c : kCamposActuales)
        out += ", " + prefijo + c;
    return out;
}

std::string crear_actuales(bool pg) {
    std::string sql = "CREATE TABLE IF NOT EXISTS pacientes_actuales (usuario TEXT NOT NULL, "
                      "nombre TEXT NOT NULL, registro_id INTEGER NOT NULL";
    for (const char *c : kCamposActuales)
        sql += std::string(", ") + c + " TEXT";
    sql += ", primer_registro_id INTEGER, primera_fecha TEXT";
    // SQLite keeps the rows in key order: a doctor's list is one contiguous range.
    return sql + ", PRIMARY KEY (usuario, nombre))" + (pg ? "" : " WITHOUT ROWID");
}

// By name (the lists of all doctors); by first day (the new patients of a period) and by
// insurer (the insurers' counts), each holding all that its count reads.
const char *const kIndicesActuales[] = {
    "CREATE INDEX IF NOT EXISTS idx_actuales_nombre ON pacientes_actuales (nombre)",
    "CREATE INDEX IF NOT EXISTS idx_actuales_primera ON pacientes_actuales (primera_fecha, "
    "usuario, primer_registro_id)",
    "CREATE INDEX IF NOT EXISTS idx_actuales_obra_social ON pacientes_actuales (obra_social, "
    "estado, usuario)",
};

// Fills the table from scratch (a database written by an earlier version).
std::string llenar_actuales() {
    return "INSERT INTO pacientes_actuales (usuario, nombre, registro_id" + campos_actuales("") +
           ", primer_registro_id, primera_fecha) SELECT h.usuario, h.nombre, h.id" +
           campos_actuales("h.") + primer_registro("h") +
           " FROM historia_clinica h WHERE NOT EXISTS (SELECT 1 FROM historia_clinica n WHERE "
           "n.usuario = h.usuario AND n.nombre = h.nombre AND (n.fecha_registro > "
           "h.fecha_registro OR (n.fecha_registro = h.fecha_registro AND n.id > h.id)))";
}

// The patient (`u`, `n`: SQL expressions) recomputed from the patient's rows.
std::string recalcular(const std::string &u, const std::string &n) {
    return "DELETE FROM pacientes_actuales WHERE usuario = " + u + " AND nombre = " + n +
           "; INSERT INTO pacientes_actuales (usuario, nombre, registro_id" + campos_actuales("") +
           ", primer_registro_id, primera_fecha) SELECT h.usuario, h.nombre, h.id" +
           campos_actuales("h.") + primer_registro("h") +
           " FROM historia_clinica h WHERE h.usuario = " + u + " AND h.nombre = " + n +
           " ORDER BY h.fecha_registro DESC, h.id DESC LIMIT 1;";
}

// The listed fields of the row `fila` (NEW) copied when it is its patient's current row.
std::string copiar_campos(const std::string &fila) {
    std::string sets;
    for (const char *c : kCamposActuales) {
        if (std::string_view(c) == "fecha_registro")
            continue;
        sets += std::string(sets.empty() ? "" : ", ") + c + " = " + fila + "." + c;
    }
    return "UPDATE pacientes_actuales SET " + sets + " WHERE usuario = " + fila +
           ".usuario AND nombre = " + fila + ".nombre AND registro_id = " + fila + ".id;";
}

// The copied fields that a change may touch without moving the patient's current row.
std::string campos_copiados() {
    std::string out;
    for (const char *c : kCamposActuales) {
        if (std::string_view(c) != "fecha_registro")
            out += std::string(out.empty() ? "" : ", ") + c;
    }
    return out;
}

const char *const kDisparadoresSqlite[] = {"pacientes_actuales_alta", "pacientes_actuales_cambio",
                                           "pacientes_actuales_datos", "pacientes_actuales_baja"};

std::vector<std::string> disparadores_sqlite() {
    return {"CREATE TRIGGER IF NOT EXISTS pacientes_actuales_alta AFTER INSERT ON "
            "historia_clinica BEGIN " +
                recalcular("NEW.usuario", "NEW.nombre") + " END",
            "CREATE TRIGGER IF NOT EXISTS pacientes_actuales_cambio AFTER UPDATE OF nombre, "
            "usuario, fecha_registro ON historia_clinica BEGIN " +
                recalcular("OLD.usuario", "OLD.nombre") + " " +
                recalcular("NEW.usuario", "NEW.nombre") + " END",
            "CREATE TRIGGER IF NOT EXISTS pacientes_actuales_datos AFTER UPDATE OF " +
                campos_copiados() + " ON historia_clinica BEGIN " + copiar_campos("NEW") + " END",
            "CREATE TRIGGER IF NOT EXISTS pacientes_actuales_baja AFTER DELETE ON "
            "historia_clinica BEGIN " +
                recalcular("OLD.usuario", "OLD.nombre") + " END"};
}

// PostgreSQL: two transactions writing rows of one patient recompute the patient's entry one
// after the other, ordered by the lock of the entry's row (made first when missing, as a
// placeholder the recomputation fills or removes in the same transaction): each statement after
// the lock sees what the other committed. A row lock lives in the row itself, so a transaction
// that writes many patients (an import, a bulk load) holds no lock table entry per patient.
std::vector<std::string> disparadores_postgres() {
    std::string asignar = "registro_id = r.id";
    for (const char *c : kCamposActuales)
        asignar += std::string(", ") + c + " = r." + c;
    asignar += ", primer_registro_id = p.id, primera_fecha = p.fecha_registro";
    return {
        "CREATE OR REPLACE FUNCTION pacientes_actuales_recalcular(u TEXT, n TEXT) RETURNS void "
        "LANGUAGE plpgsql AS $f$ DECLARE r RECORD; p RECORD; BEGIN "
        "INSERT INTO pacientes_actuales (usuario, nombre, registro_id) VALUES (u, n, 0) "
        "ON CONFLICT (usuario, nombre) DO NOTHING; "
        "PERFORM 1 FROM pacientes_actuales WHERE usuario = u AND nombre = n FOR UPDATE; "
        "SELECT id" +
            campos_actuales("") +
            " INTO r FROM historia_clinica WHERE usuario = u AND nombre = n "
            "ORDER BY fecha_registro DESC, id DESC LIMIT 1; "
            "IF FOUND THEN SELECT id, fecha_registro INTO p FROM historia_clinica WHERE "
            "usuario = u AND nombre = n ORDER BY fecha_registro, id LIMIT 1; "
            "UPDATE pacientes_actuales SET " +
            asignar +
            " WHERE usuario = u AND nombre = n; "
            "ELSE DELETE FROM pacientes_actuales WHERE usuario = u AND nombre = n; END IF; "
            "END $f$",
        "CREATE OR REPLACE FUNCTION pacientes_actuales_disparo() RETURNS trigger "
        "LANGUAGE plpgsql AS $f$ BEGIN "
        "IF TG_OP = 'UPDATE' AND OLD.usuario = NEW.usuario AND OLD.nombre = NEW.nombre AND "
        "OLD.fecha_registro = NEW.fecha_registro THEN " +
            copiar_campos("NEW") +
            " RETURN NULL; END IF; "
            "IF TG_OP IN ('UPDATE', 'DELETE') THEN "
            "PERFORM pacientes_actuales_recalcular(OLD.usuario, OLD.nombre); END IF; "
            "IF TG_OP IN ('INSERT', 'UPDATE') THEN "
            "PERFORM pacientes_actuales_recalcular(NEW.usuario, NEW.nombre); END IF; "
            "RETURN NULL; END $f$",
        "DROP TRIGGER IF EXISTS pacientes_actuales ON historia_clinica",
        "CREATE TRIGGER pacientes_actuales AFTER INSERT OR DELETE OR UPDATE OF nombre, usuario, "
        "fecha_registro, " +
            campos_copiados() +
            " ON historia_clinica FOR EACH ROW EXECUTE FUNCTION pacientes_actuales_disparo()"};
}

// Whether the table exists with its latest column (earlier versions kept only the row's id, or
// no first row).
bool actuales_al_dia(Database::Cursor &cur, bool pg) {
    cur.execute(pg ? "SELECT 1 FROM information_schema.columns WHERE table_name = "
                     "'pacientes_actuales' AND table_schema = current_schema() AND "
                     "column_name = 'primera_fecha'"
                   : "SELECT 1 FROM pragma_table_info('pacientes_actuales') WHERE name = "
                     "'primera_fecha'");
    return cur.fetchone().has_value();
}

// The table, its triggers and, for a database that lacks the table (or has it from an earlier
// version), its filling, in the schema's unit of work (one transaction: a failure leaves the
// database as it was).
void preparar_actuales(Database::Cursor &cur, bool pg) {
    if (actuales_al_dia(cur, pg)) {
        for (const char *indice : kIndicesActuales)
            cur.execute(indice);
        if (pg) {
            // Created again only when missing: dropping a trigger locks the table against every
            // reader.
            cur.execute("SELECT 1 FROM pg_trigger WHERE tgname = 'pacientes_actuales' AND "
                        "tgrelid = 'historia_clinica'::regclass");
            if (cur.fetchone())
                return;
        }
        for (const std::string &sql : pg ? disparadores_postgres() : disparadores_sqlite())
            cur.execute(sql);
        return;
    }
    if (pg) {
        cur.execute("DROP TRIGGER IF EXISTS pacientes_actuales ON historia_clinica");
    } else {
        for (const char *nombre : kDisparadoresSqlite)
            cur.execute(std::string("DROP TRIGGER IF EXISTS ") + nombre);
    }
    cur.execute("DROP TABLE IF EXISTS pacientes_actuales");
    cur.execute(crear_actuales(pg));
    for (const char *indice : kIndicesActuales)
        cur.execute(indice);
    for (const std::string &sql : pg ? disparadores_postgres() : disparadores_sqlite())
        cur.execute(sql);
    cur.execute("SELECT COUNT(*) AS n FROM historia_clinica");
    const auto filas = cur.fetchone();
    const long long n = filas ? (*filas)["n"].as_int() : 0;
    if (n >= 50000) {
        std::cout << "Preparando la lista de pacientes (" << n
                  << " registros; una sola vez, puede tardar un minuto)..." << std::endl;
    }
    cur.execute(llenar_actuales());
    if (n >= 50000)
        std::cout << "Lista de pacientes preparada." << std::endl;
}

// Databases (PostgreSQL connection strings, SQLite paths) whose columns and indexes this process
// has already ensured.
class InitialisedDatabases {
  public:
    bool contains(const std::string &dsn) {
        const std::lock_guard lock(mutex_);
        return done_.count(dsn) > 0;
    }
    void add(const std::string &dsn) {
        const std::lock_guard lock(mutex_);
        done_.insert(dsn);
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        done_.clear();
    }

  private:
    std::mutex mutex_;
    std::set<std::string> done_;
};

InitialisedDatabases &initialised() {
    static InitialisedDatabases instance;
    return instance;
}

// ---- clinic file names ----------------------------------------------------------------------

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    }
    // The C.UTF-8 locale classifies every script; it is part of the C library's base install.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The clinic id with every character removed that is neither a letter nor a digit (of any
// script) nor "_" nor "-": nothing of it can name another folder.
std::string reduce_clinic_id(std::string_view id) {
    std::string out;
    std::size_t i = 0;
    while (i < id.size()) {
        char32_t cp = 0;
        const std::size_t n = util::decode_utf8(id, i, cp);
        if (n == 0) {
            ++i;
            continue;
        }
        if (cp == '_' || cp == '-' || is_letter_or_digit(cp))
            out.append(id.substr(i, n));
        i += n;
    }
    return out;
}

} // namespace

// ---- Database -------------------------------------------------------------------------------

Database::Database(std::string default_path, std::string data_dir)
    : registros_{std::move(default_path), {}, true},
      data_folder_((fs::path(data_dir) / "data").string()) {}

Database::Database(const Config &config)
    : registros_{config.uses_postgresql() ? std::string() : config.DATABASE_PATH,
                 config.uses_postgresql() ? config.POSTGRES_DSN : std::string(), true},
      data_folder_((fs::path(config.DATA_DIR) / "data").string()) {}

Database::Database(Registros registros, std::string data_dir)
    : registros_(std::move(registros)),
      data_folder_(data_dir.empty() ? std::string() : (fs::path(data_dir) / "data").string()) {}

bool Database::clinic_id_is_plain(std::string_view clinica_id) {
    if (clinica_id.empty() || clinica_id.size() > 64)
        return false;
    for (const char c : clinica_id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

std::string Database::clinic_file(const std::string &data_dir, std::string_view clinica_id) {
    return (fs::path(data_dir) / "data" / ("tenant_" + reduce_clinic_id(clinica_id) + ".db"))
        .string();
}

std::string Database::clinic_file(std::string_view clinica_id) const {
    return (fs::path(data_folder_) / ("tenant_" + reduce_clinic_id(clinica_id) + ".db")).string();
}

std::optional<std::string> Database::sqlite_file() const {
    if (registros_.postgresql())
        return std::nullopt;
    return registros_.sqlite_path;
}

void Database::run_connection(const std::function<void(Connection &)> &work, db_backend::Lock lock,
                              db_backend::Keep keep) const {
    if (!registros_.accesibles)
        throw SinServidorError();
    const bool pg = registros_.postgresql();
    bool new_file = false;
    if (!pg && !registros_.sqlite_path.empty()) {
        const fs::path folder = fs::path(registros_.sqlite_path).parent_path();
        if (!folder.empty())
            fs::create_directories(folder);
        new_file = !fs::exists(registros_.sqlite_path);
    }

    // Every database (a clinic's PostgreSQL one or its SQLite file) gets its added columns,
    // tables and indexes once per process, so that a database made by an earlier version gains
    // them too, and the tables on every connection.
    const std::string &key = pg ? registros_.dsn : registros_.sqlite_path;
    const bool full = new_file || !initialised().contains(key);

    db_backend::run_unit_of_work(
        pg ? std::nullopt : std::optional<std::string>(registros_.sqlite_path),
        pg ? std::optional<std::string>(registros_.dsn) : std::nullopt,
        [&](Connection &c) {
            // The schema steps commit on their own, so that the caller's work starts a fresh
            // transaction and may take the write lock at its start.
            if (full) {
                // SQLite: under the write lock, so that two first connections never both add a
                // column (PostgreSQL takes its advisory lock).
                if (!pg)
                    c.begin_immediate();
                auto cur = c.cursor();
                initialise(cur);
                c.commit();
                initialised().add(key);
            } else {
                create_tables(c);
            }
            if (lock == db_backend::Lock::immediate)
                c.begin_immediate();
            if (lock == db_backend::Lock::none)
                c.without_transaction();
            work(c);
        },
        db_backend::Lock::deferred, keep);
}

void Database::olvidar_esquemas() {
    initialised().clear();
}

void Database::preparar_archivo(const std::string &path) {
    db_backend::with_driver(db_backend::open_sqlite(path), [](Connection &c) {
        c.begin_immediate();
        auto cur = c.cursor();
        initialise(cur);
    });
}

std::vector<std::string>
Database::disparadores_rehechos(const std::vector<std::string> &columnas_actuales) {
    // The same test as actuales_al_dia: without the latest column, the table and its triggers
    // are made anew.
    for (const auto &columna : columnas_actuales) {
        if (columna == "primera_fecha")
            return {};
    }
    return {std::begin(kDisparadoresSqlite), std::end(kDisparadoresSqlite)};
}

void Database::init_db() const {
    get_connection([](Connection &c) {
        auto cur = c.cursor();
        initialise(cur);
    });
}

std::optional<long long> Database::_insert_and_get_id(Cursor &cursor, const std::string &statement,
                                                      const Params &params) {
    return db_backend::dialect::insert_returning_id(cursor, statement, params);
}

std::pair<std::string, Database::Params>
Database::_scope_filter(const std::string &alias, const std::optional<std::string> &usuario,
                        bool is_admin) {
    if (is_admin)
        return {"", {}};
    return {" AND " + alias + ".usuario = ?", {Value(usuario)}};
}

void Database::_ensure_columns(Cursor &cursor, const std::string &table_name,
                               const std::vector<std::pair<std::string, std::string>> &columns) {
    db_backend::dialect::add_missing_columns(cursor, table_name, columns);
}

} // namespace ostrevia
