// Clinical store: patients and consultations (`historia_clinica`).
//
// A patient is the set of rows with one `nombre` and one owning doctor; the patient's latest row
// (greatest `fecha_registro`, then greatest `id`) carries the current personal data and decides
// the archive state.

#include <array>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"
#include "core/config.hpp"
#include "db/dialect.hpp"

namespace ostrevia {

using namespace database_detail;

namespace database_detail {
// The two placeholders take the patient's name and then the owning doctor, so callers pass
// {nombre, usuario} in that order. The columns are qualified with h, the alias guardar_versiones
// is expected to give the rows it copies.
const char *const kPorPaciente = "h.nombre = ? AND h.usuario = ?";
} // namespace database_detail

namespace {

// Each name is preceded by a comma, so the result goes straight after a column the caller has
// already written: names x and y with the suffix " = ?" give ", x = ?, y = ?". An empty array
// gives an empty string.
template <std::size_t N>
std::string joined(const std::array<const char *, N> &names, const char *suffix) {
    std::string out;
    for (const char *n : names)
        out += std::string(", ") + n + suffix;
    return out;
}

// Has the same leading comma as joined, to follow placeholders already written: placeholders(3)
// after "(?, ?" makes five in all.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += ", ?";
    return out;
}

// The patients' latest rows, as `a`: the table of each doctor's patient's current row and its
// listed fields, kept by the database's triggers; for a listing that spans all doctors, each
// name's latest among its doctors' current rows (no other doctor's current row of the name is
// newer, or as new with a greater id). Conditions follow as " AND …".
std::string latest_rows(bool is_admin) {
    // The condition that is true for every row lets the admin clause and the callers' conditions
    // all start with AND, whichever of them are present.
    std::string sql = " FROM pacientes_actuales a WHERE 1 = 1";
    if (is_admin) {
        // Two doctors may each have a patient of one name. If their current rows share a date and
        // have ids 7 and 9, only 9 is kept; the id breaks the tie, so a name is listed once.
        sql += " AND NOT EXISTS (SELECT 1 FROM pacientes_actuales b WHERE b.nombre = a.nombre AND "
               "(b.fecha_registro > a.fecha_registro OR (b.fecha_registro = a.fecha_registro AND "
               "b.registro_id > a.registro_id)))";
    }
    return sql;
}

// " AND usuario = ?" when a doctor is given.
void owner_condition(const std::optional<std::string> &usuario, std::string &sql,
                     Database::Params &params) {
    // Without a doctor the query is left as it is and covers the rows of all doctors with that
    // name.
    if (!has_text(usuario))
        return;
    // Text and value are both added at the end, so this must run before any later placeholder is
    // written, or the values would bind to the wrong ones.
    sql += " AND usuario = ?";
    params.push_back(*usuario);
}

} // namespace

namespace {

// The listing shared by the full and the short form: `columns` of each patient's latest row in
// the requested state, by name, at most `limite` of them.
Json listar(const Database &db, const std::string &columns,
            const std::optional<std::string> &usuario, bool is_admin, const std::string &estado,
            std::optional<std::size_t> limite) {
    return db.get_connection([&](Database::Connection &c) {
        const auto [scope, scope_params] = Database::_scope_filter("a", usuario, is_admin);
        std::string sql = "SELECT " + columns + latest_rows(is_admin) + " AND a.estado = ?" +
                          scope + " ORDER BY a.nombre";
        // Values are bound by position: the state, then the doctor if the scope has one, then the
        // limit, just as their placeholders appear in the SQL.
        Database::Params params{estado};
        params.insert(params.end(), scope_params.begin(), scope_params.end());
        if (limite) {
            sql += " LIMIT ?";
            params.emplace_back(static_cast<long long>(*limite));
        }
        return rows_json(c.execute(sql, params).fetchall());
    });
}

} // namespace

// The state is tested on the current row alone, so older rows in another state neither add nor
// hide a patient. ultima_consulta is the date of that row, even when the row holds only personal
// data and no consultation.
Json Database::get_all_pacientes(const std::optional<std::string> &usuario, bool is_admin,
                                 const std::string &estado,
                                 std::optional<std::size_t> limite) const {
    return listar(*this,
                  "a.nombre, a.nro_id, a.fecha_nac, a.sexo, a.contacto, a.email, a.direccion, "
                  "a.contacto_familiar, a.num_afiliado, a.fecha_registro AS ultima_consulta",
                  usuario, is_admin, estado, limite);
}

// The columns and their order match campos_pacientes_breve and the select list of
// search_pacientes; a change to one of the three has to be made in the others.
Json Database::listar_pacientes_breve(const std::optional<std::string> &usuario, bool is_admin,
                                      const std::string &estado) const {
    return listar(*this,
                  "a.nombre, a.nro_id, a.contacto, a.email, a.fecha_registro AS ultima_consulta",
                  usuario, is_admin, estado, std::nullopt);
}

// The keys are those of the JSON rows, so the last is the alias ultima_consulta and not the column
// fecha_registro.
const std::vector<std::string> &Database::campos_pacientes_breve() {
    static const std::vector<std::string> campos = {"nombre", "nro_id", "contacto", "email",
                                                    "ultima_consulta"};
    return campos;
}

bool Database::busqueda_distingue_mayusculas() const {
    // LIKE respects case on PostgreSQL, while SQLite's default LIKE ignores it for ASCII letters,
    // so the same search can find fewer patients on PostgreSQL.
    return registros().postgresql();
}

Json Database::search_pacientes(const std::string &busqueda,
                                const std::optional<std::string> &usuario, bool is_admin,
                                const std::string &estado) const {
    return get_connection([&](Connection &c) {
        const char *esc = db_backend::dialect::like_suffix(c.backend());
        const auto [scope, scope_params] = _scope_filter("a", usuario, is_admin);
        auto like = [&](const char *column) {
            return std::string("a.") + column + " LIKE ?" + esc;
        };
        // WHERE accepts the text anywhere in the four fields, and the CASE then ranks by the first
        // field that starts with it. Searching "12" puts a document "1234" at rank 1, while a
        // telephone "5512" matches only in the middle and gets rank 4. Equal ranks are sorted by
        // name.
        const std::string sql =
            "SELECT a.nombre, a.nro_id, a.contacto, a.email, a.fecha_registro AS ultima_consulta" +
            latest_rows(is_admin) + " AND a.estado = ?" + scope + " AND (" + like("nombre") +
            " OR " + like("nro_id") + " OR " + like("contacto") + " OR " + like("email") + ")" +
            " ORDER BY CASE WHEN " + like("nombre") + " THEN 0 WHEN " + like("nro_id") +
            " THEN 1 WHEN " + like("contacto") + " THEN 2 WHEN " + like("email") +
            " THEN 3 ELSE 4 END, a.nombre";
        Params params{estado};
        params.insert(params.end(), scope_params.begin(), scope_params.end());
        const std::string contiene = "%" + busqueda + "%";
        const std::string empieza = busqueda + "%";
        // There are eight LIKE placeholders: the first four, in WHERE, take the "contains"
        // pattern, and the next four, in ORDER BY, take the "starts with" pattern. Adding a
        // searched column means changing both loops.
        for (int i = 0; i < 4; ++i)
            params.emplace_back(contiene);
        for (int i = 0; i < 4; ++i)
            params.emplace_back(empieza);
        return rows_json(c.execute(sql, params).fetchall());
    });
}

// Reads the wide table and not pacientes_actuales, because the whole row is wanted. With no doctor
// given, the newest row of that name among all doctors wins; with no row at all the result is JSON
// null.
Json database_detail::paciente_info(db_backend::CompatConnection &c, const std::string &nombre,
                                    const std::optional<std::string> &usuario) {
    std::string sql = "SELECT * FROM historia_clinica WHERE nombre = ?";
    db_backend::Params params{nombre};
    owner_condition(usuario, sql, params);
    sql += " ORDER BY fecha_registro DESC, id DESC LIMIT 1";
    return row_or_null(c.execute(sql, params).fetchone());
}

// columnas is placed in the SQL text and not bound, so it must be a column list fixed in code, as
// both callers here do.
Json database_detail::consultas_paciente(db_backend::CompatConnection &c,
                                         const std::string &columnas, const std::string &nombre,
                                         const std::optional<std::string> &usuario) {
    std::string sql = "SELECT " + columnas + " FROM historia_clinica WHERE nombre = ?";
    db_backend::Params params{nombre};
    owner_condition(usuario, sql, params);
    // Rows written by insertar_paciente hold personal data only and are left out; a null flag
    // counts as a consultation.
    sql += " AND (es_solo_paciente = 0 OR es_solo_paciente IS NULL)"
           " ORDER BY fecha_registro DESC, id DESC";
    return rows_json(c.execute(sql, params).fetchall());
}

Json Database::get_paciente_info(const std::string &nombre,
                                 const std::optional<std::string> &usuario) const {
    return get_connection([&](Connection &c) { return paciente_info(c, nombre, usuario); });
}

namespace {

// A change of rows, written with its versions: one unit of work under the write lock.
template <typename F> auto con_versiones(const Database &db, F &&work) {
    // The write lock is asked for before the work starts, so on SQLite no other writer can change
    // the rows between the copy made by guardar_versiones and the change that follows it.
    return db.get_connection(std::forward<F>(work), db_backend::Lock::immediate);
}

const char *const kPorId = "h.id = ?";

} // namespace

// Marks all the patient's rows, and the trigger copies the state of the current one into the table
// that the listings read. Inserts here do not name estado, so a later consultation starts as
// 'activo' and, once it is the latest row, brings the patient back to the active list.
bool Database::archivar_paciente(const std::string &nombre, const std::string &usuario,
                                 const std::string &autor) const {
    return con_versiones(*this, [&](Connection &c) {
        // Must precede the UPDATE, since the version has to hold the rows as they were.
        guardar_versiones(c, kPorPaciente, {nombre, usuario}, "archivo", autor);
        return c.execute("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = ? AND "
                         "usuario = ?",
                         {nombre, usuario})
                   .rowcount() > 0;
    });
}

Json Database::get_consultas_paciente(const std::string &nombre,
                                      const std::optional<std::string> &usuario) const {
    return get_connection(
        [&](Connection &c) { return consultas_paciente(c, kColumnasLista, nombre, usuario); });
}

Json Database::get_consultas_completas_paciente(const std::string &nombre,
                                                const std::optional<std::string> &usuario) const {
    return get_connection(
        [&](Connection &c) { return consultas_paciente(c, "*", nombre, usuario); });
}

namespace database_detail {

// Works on the caller's connection and with the caller's date, so that an insertion can be part of
// a larger unit of work.
long long insertar_paciente(Database::Connection &c, const Json &datos,
                            const std::string &fecha_registro) {
    require(datos, "nombre");
    require(datos, "usuario");
    Database::Params params{field(datos, "nombre"), field(datos, "usuario")};
    for (const char *f : kCamposPersonales) {
        Value v = field(datos, f);
        // An empty document is stored as NULL, as actualizar_paciente_en does, so "no document"
        // has one form in rows written by either.
        if (std::string_view(f) == "nro_id" &&
            (v.is_null() || (v.is_text() && v.as_text().empty()))) {
            v = Value();
        }
        params.push_back(std::move(v));
    }
    // Clinical columns get empty text and not NULL, one value for each name that joined writes
    // below.
    for (std::size_t i = 0; i < kCamposClinicos.size(); ++i)
        params.emplace_back("");
    params.emplace_back(""); // estudios_path
    params.emplace_back(fecha_registro);
    // The text depends only on fixed column lists, so it is built once. With 3 personal and 2
    // clinical fields there would be 2 + 6 + 1 = 9 placeholders for 9 values; the 1 for
    // es_solo_paciente is a literal and takes none.
    static const std::string sql =
        "INSERT INTO historia_clinica (nombre, usuario" + joined(kCamposPersonales, "") +
        joined(kCamposClinicos, "") +
        ", estudios_path, es_solo_paciente, fecha_registro) VALUES (?, ?" +
        placeholders(kCamposPersonales.size() + kCamposClinicos.size() + 1) + ", 1, ?)";
    auto cur = c.cursor();
    return Database::_insert_and_get_id(cur, sql, params).value();
}

// Rewrites the personal data on every row of the patient, not just the latest, because the name is
// part of what ties the rows together.
void actualizar_paciente_en(Database::Connection &c, const std::string &nombre_actual,
                            const std::string &usuario, const Json &datos,
                            const std::string &autor) {
    const std::string nuevo_nombre = trim(field(datos, "nombre").as_text());
    const std::string documento = field(datos, "nro_id").as_text();
    // The history stores a missing document as NULL, while the appointments below receive the
    // plain text, which may be empty.
    const Value nro_id = documento.empty() ? Value() : Value(documento);

    Database::Params historia{nuevo_nombre};
    for (const char *f : kCamposPersonales) {
        historia.push_back(std::string_view(f) == "nro_id" ? nro_id : field(datos, f));
    }
    // The old name and the doctor come last, for the WHERE clause; the new name was the first
    // value, for SET.
    historia.emplace_back(nombre_actual);
    historia.emplace_back(usuario);
    static const std::string set_historia = "UPDATE historia_clinica SET nombre = ?" +
                                            joined(kCamposPersonales, " = ?") +
                                            " WHERE nombre = ? AND usuario = ?";
    // The rows are looked up by the old name, so after a rename this call would no longer find
    // them.
    guardar_versiones(c, kPorPaciente, {nombre_actual, usuario}, "edicion", autor);
    c.execute(set_historia, historia);
    // Appointments refer to a patient only by name and doctor. They must be renamed in the same
    // unit of work, or they would stay under a name that has no rows.
    c.execute("UPDATE turnos SET paciente_nombre = ?, paciente_dni = ?, paciente_telefono = ?, "
              "paciente_email = ?, updated_at = CURRENT_TIMESTAMP "
              "WHERE paciente_nombre = ? AND medico = ?",
              {nuevo_nombre, documento, field(datos, "contacto"), field(datos, "email"),
               nombre_actual, usuario});
}

} // namespace database_detail

long long Database::crear_paciente(const Json &datos) const {
    // Checked before a connection is opened, so incomplete data throws without touching the
    // database.
    require(datos, "nombre");
    require(datos, "usuario");
    return get_connection([&](Connection &c) { return insertar_paciente(c, datos, now_local()); });
}

bool Database::actualizar_paciente(const std::string &nombre_actual, const std::string &usuario,
                                   const Json &datos, const std::string &autor) const {
    con_versiones(*this, [&](Connection &c) {
        actualizar_paciente_en(c, nombre_actual, usuario, datos, autor);
    });
    // The result does not say whether a row matched; a failure reaches the caller as an exception.
    return true;
}

Database::PacienteEliminado Database::eliminar_paciente(const std::string &nombre,
                                                        const std::string &usuario,
                                                        const std::string &autor) const {
    return con_versiones(*this, [&](Connection &c) {
        PacienteEliminado out;
        guardar_versiones(c, kPorPaciente, {nombre, usuario}, "eliminacion", autor);
        // A negative row count is reported as 0.
        out.turnos =
            std::max(0LL, c.execute("DELETE FROM turnos WHERE paciente_nombre = ? AND medico = ?",
                                    {nombre, usuario})
                              .rowcount());
        out.filas =
            std::max(0LL, c.execute("DELETE FROM historia_clinica WHERE nombre = ? AND usuario = ?",
                                    {nombre, usuario})
                              .rowcount());
        // Only record rows decide this: a name with 3 appointments and no rows gives turnos 3 and
        // eliminado false.
        out.eliminado = out.filas > 0;
        return out;
    });
}

// Looks up by id alone, so it also returns the personal-data rows that consultas_paciente leaves
// out. An unknown id gives JSON null.
Json Database::get_consulta_by_id(long long consulta_id) const {
    return get_connection([&](Connection &c) {
        return row_or_null(
            c.execute("SELECT * FROM historia_clinica WHERE id = ?", {consulta_id}).fetchone());
    });
}

// The new row carries its own copy of the personal data. When it becomes the patient's latest row,
// the listings show what was sent here, including fields left blank.
long long Database::crear_consulta(const Json &datos) const {
    require(datos, "nombre");
    require(datos, "usuario");
    Params params{field(datos, "nombre"), field(datos, "usuario")};
    for (const char *f : kCamposPersonales)
        params.push_back(field(datos, f));
    for (const char *f : kCamposClinicos)
        params.push_back(field(datos, f));
    params.emplace_back(now_local());
    // The column order must follow the order in which params was filled. estudios_path is not
    // named, so it starts as NULL; the literal 0 marks a consultation.
    const std::string sql =
        "INSERT INTO historia_clinica (nombre, usuario" + joined(kCamposPersonales, "") +
        joined(kCamposClinicos, "") + ", es_solo_paciente, fecha_registro) VALUES (?, ?" +
        placeholders(kCamposPersonales.size() + kCamposClinicos.size()) + ", 0, ?)";
    return get_connection([&](Connection &c) {
        auto cur = c.cursor();
        return _insert_and_get_id(cur, sql, params).value();
    });
}

bool Database::actualizar_consulta(long long consulta_id, const Json &datos,
                                   const std::string &autor) const {
    // A missing name becomes NULL, which the NOT NULL column refuses, so the update fails instead
    // of leaving a row that belongs to no patient.
    Params params{field(datos, "nombre", Value())};
    for (const char *f : kCamposPersonales)
        params.push_back(field(datos, f));
    for (const char *f : kCamposClinicos)
        params.push_back(field(datos, f));
    params.emplace_back(consulta_id);
    const std::string sql = "UPDATE historia_clinica SET nombre = ?" +
                            joined(kCamposPersonales, " = ?") + joined(kCamposClinicos, " = ?") +
                            " WHERE id = ?";
    return con_versiones(*this, [&](Connection &c) {
        // Copies the row before it is overwritten; both steps share one transaction, so a failed
        // update leaves no version behind.
        guardar_versiones(c, kPorId, {consulta_id}, "edicion", autor);
        return c.execute(sql, params).rowcount() > 0;
    });
}

// If this was the patient's current row, the delete trigger puts the next latest in its place; if
// it was the only row, the patient leaves the listings.
bool Database::eliminar_consulta(long long consulta_id, const std::string &autor) const {
    return con_versiones(*this, [&](Connection &c) {
        guardar_versiones(c, kPorId, {consulta_id}, "eliminacion", autor);
        return c.execute("DELETE FROM historia_clinica WHERE id = ?", {consulta_id}).rowcount() > 0;
    });
}

// Replaces the whole list with the given text; agregar_estudio and quitar_estudio change a single
// entry of the stored one.
bool Database::actualizar_estudios(long long consulta_id, const std::string &estudios_path,
                                   const std::string &autor) const {
    return con_versiones(*this, [&](Connection &c) {
        guardar_versiones(c, kPorId, {consulta_id}, "estudios", autor);
        return c.execute("UPDATE historia_clinica SET estudios_path = ? WHERE id = ?",
                         {estudios_path, consulta_id})
                   .rowcount() > 0;
    });
}

namespace {

// Reads the consultation's list under a write lock (the row lock on PostgreSQL, the database's
// write lock on SQLite), rewrites it with `change` and stores it, all in one transaction.
template <typename F>
std::optional<std::string> rewrite_estudios(const Database &db, long long consulta_id,
                                            const std::string &autor, F change) {
    return con_versiones(db, [&](Database::Connection &c) -> std::optional<std::string> {
        // Without the row lock, two additions on PostgreSQL could both read "a.pdf" and store
        // "a.pdf,b.pdf" and "a.pdf,c.pdf", and the second would erase the first. SQLite has no FOR
        // UPDATE clause.
        const char *read =
            c.backend() == db_backend::Backend::postgresql
                ? "SELECT estudios_path FROM historia_clinica WHERE id = ? FOR UPDATE"
                : "SELECT estudios_path FROM historia_clinica WHERE id = ?";
        const auto row = c.execute(read, {consulta_id}).fetchone();
        // An unknown id returns nullopt before any version is written, which callers can tell from
        // an empty string, the list with no studies left.
        if (!row)
            return std::nullopt;
        guardar_versiones(c, kPorId, {consulta_id}, "estudios", autor);
        std::string lista = change((*row)[0].as_text());
        c.execute("UPDATE historia_clinica SET estudios_path = ? WHERE id = ?",
                  {lista, consulta_id});
        return lista;
    });
}

} // namespace

std::optional<std::string> Database::agregar_estudio(long long consulta_id,
                                                     const std::string &archivo,
                                                     const std::string &autor) const {
    return rewrite_estudios(*this, consulta_id, autor, [&](const std::string &lista) {
        // The comma is the separator, so a file name must not contain one: quitar_estudio would
        // see two entries. A name already in the list is added again.
        return lista.empty() ? archivo : lista + "," + archivo;
    });
}

std::optional<std::string> Database::quitar_estudio(long long consulta_id,
                                                    const std::string &archivo,
                                                    const std::string &autor) const {
    // Rebuilds the list from the entries to keep, comparing whole names: removing "a.pdf" from
    // "a.pdf,,b.pdf,a.pdf" gives "b.pdf", with both copies and the empty entry gone.
    return rewrite_estudios(*this, consulta_id, autor, [&](const std::string &lista) {
        std::string out;
        std::size_t start = 0;
        // The last entry sets end to the size and start to one past it, which ends the loop. An
        // empty list makes one pass with an empty entry and returns empty text.
        while (start <= lista.size()) {
            std::size_t end = lista.find(',', start);
            if (end == std::string::npos)
                end = lista.size();
            const std::string entry = lista.substr(start, end - start);
            if (!entry.empty() && entry != archivo)
                out += (out.empty() ? "" : ",") + entry;
            start = end + 1;
        }
        return out;
    });
}

} // namespace ostrevia
