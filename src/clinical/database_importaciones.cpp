// Clinical store: imports of patients and appointments (`importaciones`) and the rows each wrote
// (`importacion_filas`).

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

namespace {

// The columns actualizar_importacion may set: statement text only from this list.
const char *const kColumnasCambiables[] = {"estado",     "archivo",    "datos",        "total",
                                           "procesadas", "creados",    "actualizados", "omitidos",
                                           "rechazados", "trabajo_id", "mensaje",      "deshecha"};

// Bound by crear_importacion in this order, with `creada` added after them. A key missing from the
// record is still written, with the default that columna() gives.
const char *const kColumnasRegistro[] = {"id",         "tipo",   "usuario", "medico",
                                         "clinica_id", "estado", "archivo", "nombre_archivo",
                                         "datos",      "total"};

// Turns one key of an import record into a bound value. A missing key becomes null, except
// `total`, which becomes 0. `datos` is stored as its JSON text, which get_importacion parses back,
// so a `datos` present as JSON null is stored as the text "null" and not as an SQL null.
Value columna(const Json &registro, const char *k) {
    const auto it = registro.find(k);
    if (it == registro.end())
        return std::string_view(k) == "total" ? Value(0LL) : Value();
    if (std::string_view(k) == "datos")
        return Value(it->dump());
    return json_value(*it);
}

// Overwrites the counters instead of adding to them, so `a` must hold the running totals of the
// whole import. The batch writers call it in the same unit of work as their rows, so the totals
// and the rows commit together.
void guardar_avance(Database::Connection &c, const std::string &id,
                    const Database::AvanceImportacion &a) {
    c.execute("UPDATE importaciones SET procesadas = ?, creados = ?, actualizados = ?, "
              "omitidos = ?, rechazados = ?, actualizada = ? WHERE id = ?",
              {a.procesadas, a.creados, a.actualizados, a.omitidos, a.rechazados, now_local(), id});
}

// The rows a batch wrote, recorded together: a few statements of many rows each rather than one
// round trip per row (on PostgreSQL each statement is one).
class FilasRegistradas {
  public:
    // Keeps a reference to the connection, so the object must stay inside the callback that
    // received `c`.
    FilasRegistradas(Database::Connection &c, std::string id) : c_(c), id_(std::move(id)) {}
    void agregar(long long linea, const char *tabla, long long registro_id, const char *accion,
                 const std::string &fecha_alta, const std::string &huella = {}) {
        // An empty `fecha_alta` is stored as null, which is what kPrimerRegistroImportado tests to
        // leave a patient out of the new ones. An empty `huella` stays an empty text.
        params_.insert(params_.end(),
                       {id_, linea, std::string(tabla), registro_id, std::string(accion),
                        fecha_alta.empty() ? Value() : Value(fecha_alta), huella});
        // A full group is sent at once. With 1,201 rows, two statements of 500 go out from here
        // and the last 201 wait for the caller's escribir().
        if (++filas_ == kPorSentencia)
            escribir();
    }
    // Writes what is left; call before the batch's unit of work ends.
    void escribir() {
        // Nothing is pending for an empty batch or after an exact multiple of 500, and an INSERT
        // with no tuple after VALUES would be a syntax error.
        if (filas_ == 0)
            return;
        std::string sql = "INSERT INTO importacion_filas (importacion_id, linea, tabla, "
                          "registro_id, accion, fecha_alta, huella) VALUES ";
        for (std::size_t i = 0; i < filas_; ++i)
            sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
        c_.execute(sql, params_);
        // Values and row count are reset together: the next statement builds its tuples from
        // `filas_`, and they must match seven values per row in `params_`.
        params_.clear();
        filas_ = 0;
    }

  private:
    // Seven values per row; a column added to the INSERT raises the total, which has to stay under
    // the database's limit of bound parameters per statement.
    static constexpr std::size_t kPorSentencia = 500; // 3,500 parameters
    Database::Connection &c_;
    std::string id_;
    Database::Params params_;
    std::size_t filas_ = 0;
};

// An appointment as it is now, every column that a change would touch, as one text: an
// appointment whose text is still the one it was booked with was never changed (appointments
// keep no versions, and their change time has only whole seconds).
std::string huella_turno(Database::Connection &c, long long id) {
    // The texts are stored when an appointment is booked and compared when the import is undone.
    // Changing this column list or its order makes the stored ones differ, and unchanged
    // appointments would then be kept as if edited.
    const auto row = c.execute("SELECT paciente_nombre, paciente_dni, paciente_telefono, "
                               "paciente_email, fecha, hora, motivo, estado, tipo_consulta, "
                               "medico, observaciones, updated_at FROM turnos WHERE id = ?",
                               {id})
                         .fetchone();
    // Empty means that the appointment no longer exists. An existing one never gives an empty
    // text, since each column adds at least its separator; deshacer_importacion relies on this.
    if (!row)
        return "";
    std::string out;
    // Null gets its own mark so that it differs from an empty text, and the separator keeps
    // neighbours apart: "ab", "c" and "a", "bc" would otherwise read the same.
    for (std::size_t i = 0; i < row->size(); ++i)
        out += ((*row)[i].is_null() ? std::string("\x01") : (*row)[i].as_text()) + "\x1f";
    return out;
}

// Every value becomes a JSON string, and a column absent from the map stays absent from the
// record.
Json registro_de(const std::map<std::string, std::string> &datos) {
    Json out = Json::object();
    for (const auto &[k, v] : datos)
        out[k] = v;
    return out;
}

} // namespace

void Database::crear_importacion(const Json &registro) const {
    Params params;
    std::string columns;
    std::string marks;
    // Both lists end in a comma, closed below by `creada` and its mark: ten columns from the list
    // plus one give eleven names, marks and values. Only names from the fixed list enter the
    // statement text.
    for (const char *k : kColumnasRegistro) {
        columns += std::string(k) + ", ";
        marks += "?, ";
        params.push_back(columna(registro, k));
    }
    params.emplace_back(now_local());
    get_connection([&](Connection &c) {
        c.execute("INSERT INTO importaciones (" + columns + "creada) VALUES (" + marks + "?)",
                  params);
    });
}

Json Database::get_importacion(const std::string &id) const {
    Json row = get_connection(
        [&](Connection &c) {
            return row_or_null(
                c.execute("SELECT * FROM importaciones WHERE id = ?", {id}).fetchone());
        },
        db_backend::Lock::none);
    // `datos` comes back as JSON instead of text. Parsing is set not to throw, so malformed text
    // gives a discarded value that the caller can test for.
    if (row.is_object() && row["datos"].is_string())
        row["datos"] = Json::parse(row["datos"].get<std::string>(), nullptr, false);
    return row;
}

void Database::actualizar_importacion(const std::string &id, const Json &cambios) const {
    std::string sets;
    Params params;
    // Keys outside the list are ignored and columns absent from `cambios` keep their value. With
    // no known key the statement is still valid and only renews `actualizada`.
    for (const char *k : kColumnasCambiables) {
        if (!cambios.contains(k))
            continue;
        sets += std::string(k) + " = ?, ";
        params.push_back(columna(cambios, k));
    }
    // Must follow the loop: the values are bound by position, first the changes, then the time,
    // then the id.
    params.emplace_back(now_local());
    params.emplace_back(id);
    get_connection([&](Connection &c) {
        c.execute("UPDATE importaciones SET " + sets + "actualizada = ? WHERE id = ?", params);
    });
}

// Claims a previewed import for running. The state is tested and changed by one UPDATE, so when
// two callers try the same import only one changes a row and gets true. The other gets false, as
// does an unknown id or an import in another state.
bool Database::tomar_importacion(const std::string &id) const {
    return get_connection([&](Connection &c) {
        return c.execute("UPDATE importaciones SET estado = 'en_curso', actualizada = ? WHERE id "
                         "= ? AND estado = 'vista_previa'",
                         {now_local(), id})
                   .rowcount() > 0;
    });
}

std::vector<std::string> Database::eliminar_importaciones_vencidas(const std::string &antes) const {
    // Read and delete under the write lock: a read that turned into a write would fail against
    // a writer that committed in between.
    return get_connection(
        [&](Connection &c) {
            // Collected before the DELETE, as the rows naming these files are gone afterwards. The
            // caller receives the names; this method removes only rows.
            std::vector<std::string> archivos;
            for (const auto &r : c.execute("SELECT archivo FROM importaciones WHERE estado = "
                                           "'vista_previa' AND creada < ?",
                                           {antes})
                                     .fetchall()) {
                if (!r[0].is_null())
                    archivos.push_back(r[0].as_text());
            }
            // Same condition as the read above, so the names returned belong to the rows deleted.
            // An import created exactly at `antes` stays, and so does one that has left the
            // preview state.
            c.execute("DELETE FROM importaciones WHERE estado = 'vista_previa' AND creada < ?",
                      {antes});
            return archivos;
        },
        db_backend::Lock::immediate);
}

Json Database::pacientes_del_medico(const std::optional<std::string> &usuario) const {
    // Qualified with `h.` because both joined tables have `usuario` and `nombre`.
    std::string columns = "h.id, h.usuario, h.nombre";
    for (const char *f : kCamposPersonales)
        columns += std::string(", h.") + f;
    return get_connection([&](Connection &c) {
        Params params;
        // Each patient's current row, as the triggers keep it.
        std::string sql = "SELECT " + columns +
                          " FROM pacientes_actuales a JOIN historia_clinica h ON h.id = "
                          "a.registro_id WHERE 1 = 1";
        // Without a doctor the filter is left out and the patients of all doctors are returned,
        // ordered by doctor first. The constant condition above lets the filter be appended with
        // AND.
        if (has_text(usuario)) {
            sql += " AND a.usuario = ?";
            params.emplace_back(*usuario);
        }
        sql += " ORDER BY a.usuario, a.nombre";
        return rows_json(c.execute(sql, params).fetchall());
    });
}

// Writes one batch of patients, their import rows and the counters in a single unit of work.
// `avance` is stored as given, so it must already include this batch, unlike in
// escribir_lote_turnos, which does the counting itself.
void Database::escribir_lote_pacientes(const std::string &importacion_id, const std::string &autor,
                                       const std::vector<FilaPaciente> &filas,
                                       const AvanceImportacion &avance) const {
    get_connection(
        [&](Connection &c) {
            const std::string ahora = now_local();
            FilasRegistradas registradas(c, importacion_id);
            for (const auto &f : filas) {
                const Json datos = registro_de(f.datos);
                if (f.crear) {
                    // A given date is registered at midnight, "2023-04-10" as "2023-04-10
                    // 00:00:00", and a missing one as the batch's own time. The record below
                    // receives the original `fecha_alta`, so that a missing date is still known as
                    // missing.
                    const long long id = insertar_paciente(
                        c, datos, f.fecha_alta.empty() ? ahora : f.fecha_alta + " 00:00:00");
                    registradas.agregar(f.linea, "historia_clinica", id, "creado", f.fecha_alta);
                } else {
                    const std::string usuario = datos.value("usuario", "");
                    actualizar_paciente_en(c, f.nombre_actual, usuario, datos, autor);
                    // The patient was found by the current name, but the rows now carry the name
                    // in `datos`, so the search uses that one. The latest row is recorded, the
                    // higher id deciding between equal times, or 0 when none is found.
                    const auto row =
                        c.execute("SELECT id FROM historia_clinica WHERE nombre = ? AND usuario = "
                                  "? ORDER BY fecha_registro DESC, id DESC LIMIT 1",
                                  {datos.value("nombre", ""), usuario})
                            .fetchone();
                    registradas.agregar(f.linea, "historia_clinica", row ? (*row)[0].as_int() : 0,
                                        "actualizado", "");
                }
            }
            registradas.escribir();
            guardar_avance(c, importacion_id, avance);
        },
        db_backend::Lock::immediate);
}

std::vector<bool> Database::escribir_lote_turnos(const std::string &importacion_id,
                                                 const std::vector<FilaTurno> &filas,
                                                 AvanceImportacion &avance) const {
    // Counts go to a copy that reaches `avance` only after the unit of work has ended, so an
    // exception leaves the caller's totals as they were. From 40 processed, 38 created and 2
    // rejected, a batch of three with one slot taken gives 43, 40 and 3.
    AvanceImportacion despues = avance;
    auto reservados = get_connection(
        [&](Connection &c) {
            std::vector<bool> out;
            // Starts again from the caller's totals, so the counts depend on this run of the
            // callback alone.
            despues = avance;
            FilasRegistradas registradas(c, importacion_id);
            for (const auto &f : filas) {
                // `true` matches the Lock::immediate this unit of work begins with; the two must
                // change together.
                const auto id = reservar_turno_en(c, registro_de(f.datos), true);
                // One flag per row, in the order of `filas`, so the caller can tell which bookings
                // were refused.
                out.push_back(id.has_value());
                ++despues.procesadas;
                if (id) {
                    ++despues.creados;
                    // The text is read back from the table straight after the insert and in the
                    // same unit of work, so it describes the appointment as booked.
                    registradas.agregar(f.linea, "turnos", *id, "creado", "", huella_turno(c, *id));
                } else {
                    ++despues.rechazados;
                }
            }
            registradas.escribir();
            guardar_avance(c, importacion_id, despues);
            return out;
        },
        db_backend::Lock::immediate);
    avance = despues;
    return reservados;
}

// Refreshes the planner's statistics after many rows were added, on PostgreSQL only. Any name
// other than "turnos" analyses `historia_clinica`.
void Database::tras_importacion(const std::string &tabla) const {
    // Statement text from fixed names only.
    const char *sql = tabla == "turnos" ? "ANALYZE turnos" : "ANALYZE historia_clinica";
    get_connection(
        [&](Connection &c) {
            if (c.backend() == db_backend::Backend::postgresql)
                c.execute(sql);
        },
        db_backend::Lock::none);
}

// Deletes what the import created and nobody has changed since, and counts what was deleted and
// what was kept. Patients the import merely updated are not read here and keep their new data.
Database::Deshecho Database::deshacer_importacion(const std::string &importacion_id,
                                                  const std::string &autor) const {
    return get_connection(
        [&](Connection &c) {
            Deshecho out;
            const auto filas = c.execute("SELECT tabla, registro_id, huella FROM importacion_filas "
                                         "WHERE importacion_id = ? AND accion = 'creado'",
                                         {importacion_id})
                                   .fetchall();
            for (const auto &f : filas) {
                const std::string tabla = f[0].as_text();
                const long long id = f[1].as_int();
                if (tabla == "turnos") {
                    // Still as booked: never edited, moved or given another state.
                    const std::string ahora = huella_turno(c, id);
                    // Deleted only if the text equals the stored one. A different or null stored
                    // text keeps the appointment, and one that is already gone is counted in
                    // neither figure.
                    if (!ahora.empty() && !f[2].is_null() && ahora == f[2].as_text()) {
                        c.execute("DELETE FROM turnos WHERE id = ?", {id});
                        ++out.turnos;
                    } else if (!ahora.empty()) {
                        ++out.turnos_conservados;
                    }
                    continue;
                }
                // Untouched: the row has no version, and its patient no other row.
                const auto row =
                    c.execute("SELECT h.nombre, h.usuario FROM historia_clinica h WHERE h.id = ? "
                              "AND NOT EXISTS (SELECT 1 FROM historia_clinica_versiones v WHERE "
                              "v.registro_id = h.id) AND NOT EXISTS (SELECT 1 FROM "
                              "historia_clinica o WHERE o.nombre = h.nombre AND o.usuario = "
                              "h.usuario AND o.id <> h.id)",
                              {id})
                        .fetchone();
                if (!row) {
                    ++out.pacientes_conservados;
                    continue;
                }
                // Must come before the DELETE, because it copies the rows as they are in the table
                // at that moment.
                guardar_versiones(c, "h.id = ?", {id}, "eliminacion", autor);
                c.execute("DELETE FROM historia_clinica WHERE id = ?", {id});
                ++out.pacientes;
            }
            c.execute("UPDATE importaciones SET deshecha = ?, actualizada = ? WHERE id = ?",
                      {now_local(), now_local(), importacion_id});
            return out;
        },
        db_backend::Lock::immediate);
}

// Both ends are included. Only the day part of `primera_fecha` is compared: a first row at
// "2024-03-31 18:20:00" counts for a `hasta` of "2024-03-31", while the whole text would sort
// after it. COUNT(*) without grouping gives exactly one row, so the result can be read without
// testing for none.
long long Database::contar_pacientes_nuevos(const std::string &usuario, const std::string &desde,
                                            const std::string &hasta) const {
    return get_connection([&](Connection &c) {
        return c
            .execute(std::string("SELECT COUNT(*) FROM pacientes_actuales a WHERE a.usuario = ? "
                                 "AND SUBSTR(a.primera_fecha, 1, 10) BETWEEN ? AND ? AND ") +
                         kPrimerRegistroImportado,
                     {usuario, desde, hasta})
            .fetchone()
            .value()[0]
            .as_int();
    });
}

} // namespace ostrevia
