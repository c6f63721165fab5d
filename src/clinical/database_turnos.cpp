// Clinical store: appointments (`turnos`), one-step booking and the download audit.

#include <array>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

namespace {

struct Campo {
    const char *name;
    const char *missing;
};

// The fields an appointment record sets, with the value a missing key takes.
constexpr std::array<Campo, 11> kCampos = {{{"paciente_nombre", ""},
                                            {"paciente_dni", ""},
                                            {"paciente_telefono", ""},
                                            {"paciente_email", ""},
                                            {"fecha", ""},
                                            {"hora", ""},
                                            {"motivo", ""},
                                            {"estado", "pendiente"},
                                            {"tipo_consulta", "verde"},
                                            {"medico", ""},
                                            {"observaciones", ""}}};

void require_turno(const Json &datos) {
    require(datos, "paciente_nombre");
    require(datos, "fecha");
    require(datos, "hora");
}

Database::Params values_of(const Json &datos) {
    Database::Params out;
    for (const auto &c : kCampos)
        out.push_back(field(datos, c.name, Value(c.missing)));
    return out;
}

long long insert_turno(Database::Connection &c, const Json &datos) {
    std::string columns;
    std::string marks;
    for (const auto &f : kCampos) {
        columns += std::string(f.name) + ", ";
        marks += "?, ";
    }
    Database::Params params = values_of(datos);
    params.push_back(field(datos, "created_by"));
    auto cur = c.cursor();
    return Database::_insert_and_get_id(cur,
                                        "INSERT INTO turnos (" + columns +
                                            "created_by, created_at, updated_at) VALUES (" + marks +
                                            "?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                                        params)
        .value();
}

bool update_turno(Database::Connection &c, long long turno_id, const Json &datos) {
    std::string sets;
    for (const auto &f : kCampos)
        sets += std::string(f.name) + " = ?, ";
    Database::Params params = values_of(datos);
    params.emplace_back(turno_id);
    return c.execute("UPDATE turnos SET " + sets + "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                     params)
               .rowcount() > 0;
}

bool slot_free(Database::Connection &c, const std::string &fecha, const std::string &hora,
               const std::optional<std::string> &medico, long long excluir_turno_id) {
    std::string sql =
        "SELECT COUNT(*) FROM turnos WHERE fecha = ? AND hora = ? AND estado <> 'cancelado'";
    Database::Params params{fecha, hora};
    if (has_text(medico)) {
        sql += " AND medico = ?";
        params.emplace_back(*medico);
    }
    if (excluir_turno_id != 0) {
        sql += " AND id <> ?";
        params.emplace_back(excluir_turno_id);
    }
    return c.execute(sql, params).fetchone().value()[0].as_int() == 0;
}

// Serialises the bookings that could take the same slot, until the unit of work ends. SQLite:
// the database's write lock. PostgreSQL: an advisory lock on the doctor and the day (the day as
// the server reads it, so that every spelling of one date takes the same lock). A booking for
// no doctor and one for a doctor X take different locks; any interleaving of the two ends as one
// of their serial orders would, since only the former counts the latter's appointment.
// `begin`: false when the unit of work already took the write lock at its start (a batch).
void lock_slot(Database::Connection &c, const std::string &fecha, const std::string &medico,
               bool begin = true) {
    if (begin)
        c.begin_immediate();
    if (c.backend() != db_backend::Backend::postgresql)
        return;
    const auto doctor_key = static_cast<std::int32_t>(advisory_key("ostrevia.turnos:" + medico));
    c.execute("SELECT pg_advisory_xact_lock(?, CAST(?::date - DATE '2000-01-01' AS INTEGER))",
              {doctor_key, fecha});
}

} // namespace

long long Database::crear_turno(const Json &datos) const {
    require_turno(datos);
    return get_connection([&](Connection &c) { return insert_turno(c, datos); });
}

Json Database::get_turnos(const std::optional<std::string> &fecha_desde,
                          const std::optional<std::string> &fecha_hasta,
                          const std::optional<std::string> &estado,
                          const std::optional<std::string> &medico,
                          const std::optional<std::string> &clinica_id,
                          const std::optional<std::string> &dsn,
                          std::optional<std::size_t> limite) const {
    std::string sql = "SELECT * FROM turnos WHERE 1 = 1";
    Params params;
    const std::pair<const std::optional<std::string> *, const char *> filters[] = {
        {&fecha_desde, " AND fecha >= ?"},
        {&fecha_hasta, " AND fecha <= ?"},
        {&estado, " AND estado = ?"},
        {&medico, " AND medico = ?"},
    };
    for (const auto &[value, condition] : filters) {
        if (!has_text(*value))
            continue;
        sql += condition;
        params.emplace_back(**value);
    }
    sql += " ORDER BY fecha, hora, id";
    if (limite) {
        sql += " LIMIT ?";
        params.emplace_back(static_cast<long long>(*limite));
    }
    return get_connection(clinica_id, dsn, [&](Connection &c) {
        return rows_json(c.execute(sql, params).fetchall());
    });
}

Json Database::get_turno_by_id(long long turno_id) const {
    return get_connection([&](Connection &c) {
        return row_or_null(c.execute("SELECT * FROM turnos WHERE id = ?", {turno_id}).fetchone());
    });
}

bool Database::actualizar_turno(long long turno_id, const Json &datos) const {
    require_turno(datos);
    return get_connection([&](Connection &c) { return update_turno(c, turno_id, datos); });
}

bool Database::cambiar_estado_turno(long long turno_id, const std::string &nuevo_estado) const {
    return get_connection([&](Connection &c) {
        return c.execute(
                    "UPDATE turnos SET estado = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {nuevo_estado, turno_id})
                   .rowcount() > 0;
    });
}

bool Database::eliminar_turno(long long turno_id) const {
    return get_connection([&](Connection &c) {
        return c.execute("DELETE FROM turnos WHERE id = ?", {turno_id}).rowcount() > 0;
    });
}

Json Database::get_turnos_dia(const std::string &fecha) const {
    return get_turnos(fecha, fecha);
}

Json Database::get_turnos_estado(const std::string &fecha, const std::optional<std::string> &medico,
                                 const std::optional<std::string> &clinica_id,
                                 const std::optional<std::string> &dsn) const {
    // Hours are HH:MM text on SQLite and TIME on PostgreSQL: in both the database's order is
    // the order of their text, so the limits below pick exactly the rows that sorting the whole
    // day would. Only these (at most six) rows are read, in one statement: the call in progress
    // and the next five, in that order ("confirmado" sorts before "pendiente").
    std::string filter = "SELECT * FROM turnos WHERE fecha = ? AND estado = ?";
    const bool por_medico = has_text(medico);
    if (por_medico)
        filter += " AND medico = ?";
    const std::string statement =
        "SELECT * FROM (" + filter + " ORDER BY hora DESC, id DESC LIMIT 1) AS llamando " +
        "UNION ALL SELECT * FROM (" + filter + " ORDER BY hora, id LIMIT 5) AS proximos " +
        "ORDER BY estado, hora, id";
    Params params{fecha, "confirmado"};
    if (por_medico)
        params.emplace_back(*medico);
    params.insert(params.end(), {fecha, "pendiente"});
    if (por_medico)
        params.emplace_back(*medico);
    return get_connection(
        clinica_id, dsn,
        [&](Connection &c) { return rows_json(c.execute(statement, params).fetchall()); },
        db_backend::Lock::none);
}

bool Database::verificar_disponibilidad(const std::string &fecha, const std::string &hora,
                                        const std::optional<std::string> &medico,
                                        long long excluir_turno_id) const {
    return get_connection(
        [&](Connection &c) { return slot_free(c, fecha, hora, medico, excluir_turno_id); });
}

namespace database_detail {

std::optional<long long> reservar_turno_en(Database::Connection &c, const Json &datos,
                                           bool bloqueo_tomado) {
    require_turno(datos);
    const std::string fecha = field(datos, "fecha").as_text();
    const std::string hora = field(datos, "hora").as_text();
    const std::string medico = field(datos, "medico").as_text();
    lock_slot(c, fecha, medico, !bloqueo_tomado);
    if (!slot_free(c, fecha, hora, medico, 0))
        return std::nullopt;
    return insert_turno(c, datos);
}

} // namespace database_detail

std::optional<long long> Database::reservar_turno(const Json &datos) const {
    require_turno(datos);
    return get_connection([&](Connection &c) { return reservar_turno_en(c, datos, false); });
}

Database::Reprogramacion Database::reprogramar_turno(long long turno_id, const Json &datos) const {
    require_turno(datos);
    const std::string fecha = field(datos, "fecha").as_text();
    const std::string hora = field(datos, "hora").as_text();
    const std::string medico = field(datos, "medico").as_text();
    return get_connection([&](Connection &c) {
        lock_slot(c, fecha, medico);
        if (!c.execute("SELECT id FROM turnos WHERE id = ?", {turno_id}).fetchone()) {
            return Reprogramacion::inexistente;
        }
        if (!slot_free(c, fecha, hora, medico, turno_id))
            return Reprogramacion::ocupado;
        update_turno(c, turno_id, datos);
        return Reprogramacion::actualizado;
    });
}

bool Database::registrar_recordatorio(long long turno_id, const std::string &momento) const {
    return get_connection([&](Connection &c) {
        return c.execute("UPDATE turnos SET recordatorio_enviado = ? WHERE id = ?",
                         {momento, turno_id})
                   .rowcount() > 0;
    });
}

bool Database::registrar_descarga(const std::string &username, long long paciente_id,
                                  const std::string &tipo_documento) const {
    get_connection([&](Connection &c) {
        c.execute("INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento) "
                  "VALUES (?, ?, ?)",
                  {username, paciente_id, tipo_documento});
    });
    return true;
}

Json Database::get_auditoria_descargas(long long limit) const {
    return get_connection([&](Connection &c) {
        return rows_json(
            c.execute("SELECT a.*, h.nombre AS paciente_nombre FROM auditoria_descargas a "
                      "LEFT JOIN historia_clinica h ON h.id = a.paciente_id "
                      "ORDER BY a.fecha_descarga DESC, a.id DESC LIMIT ?",
                      {limit})
                .fetchall());
    });
}

} // namespace ostrevia
