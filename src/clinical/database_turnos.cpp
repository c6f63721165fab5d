// Clinical store: appointments (`turnos`), one-step booking and the download audit.

#include <algorithm>
#include <array>
#include <set>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"
#include "db/shared_reads.hpp"
#include "util/json_text.hpp"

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
    params.push_back(field(datos, "serie_id", Value()));
    auto cur = c.cursor();
    return Database::_insert_and_get_id(cur,
                                        "INSERT INTO turnos (" + columns +
                                            "created_by, serie_id, created_at, updated_at) "
                                            "VALUES (" +
                                            marks + "?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                                        params)
        .value();
}

// The condition that a change carrying the version it read adds to its statement, and the
// parameters it binds (none without a version).
std::string con_version(const std::optional<long long> &version, Database::Params &params) {
    if (!version)
        return "";
    params.emplace_back(*version);
    return " AND version = ?";
}

// After a change that touched no row: the row exists with another version than the one read
// (TurnoModificadoError, the unit of work rolls back), or it does not exist (false).
bool refuse_if_changed(Database::Connection &c, long long turno_id,
                       const std::optional<long long> &version) {
    if (version && c.execute("SELECT id FROM turnos WHERE id = ?", {turno_id}).fetchone())
        throw TurnoModificadoError();
    return false;
}

// Every statement below that changes a row also counts the change: the time stamps are kept to
// the second and cannot tell two changes in one second apart, the version can.
bool update_turno(Database::Connection &c, long long turno_id, const Json &datos,
                  const std::optional<long long> &version) {
    std::string sets;
    for (const auto &f : kCampos)
        sets += std::string(f.name) + " = ?, ";
    Database::Params params = values_of(datos);
    // A reminder opened for the old day says nothing about the new one. (The right-hand sides
    // read the row as it was before this statement.)
    params.push_back(field(datos, "fecha"));
    params.emplace_back(turno_id);
    const std::string where = " WHERE id = ?" + con_version(version, params);
    if (c.execute("UPDATE turnos SET " + sets +
                      "recordatorio_enviado = CASE WHEN fecha = ? THEN recordatorio_enviado "
                      "ELSE NULL END, version = version + 1, updated_at = CURRENT_TIMESTAMP" +
                      where,
                  params)
            .rowcount() > 0)
        return true;
    return refuse_if_changed(c, turno_id, version);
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
// Several days are locked in the order of their text (every booking of several days takes them
// in one order, so two of them cannot wait for each other).
void advisory_locks(Database::Connection &c, const std::set<std::string> &fechas,
                    const std::string &medico) {
    if (c.backend() != db_backend::Backend::postgresql)
        return;
    const auto doctor_key = static_cast<std::int32_t>(advisory_key("ostrevia.turnos:" + medico));
    for (const auto &fecha : fechas) {
        c.execute("SELECT pg_advisory_xact_lock(?, CAST(?::date - DATE '2000-01-01' AS INTEGER))",
                  {doctor_key, fecha});
    }
}

// The write lock (SQLite) from the unit of work's first statement, and the days' advisory locks.
// `begin`: false when the unit of work already took the write lock at its start (a batch).
void lock_slots(Database::Connection &c, const std::set<std::string> &fechas,
                const std::string &medico, bool begin = true) {
    if (begin)
        c.begin_immediate();
    advisory_locks(c, fechas, medico);
}

void lock_slot(Database::Connection &c, const std::string &fecha, const std::string &medico,
               bool begin = true) {
    lock_slots(c, {fecha}, medico, begin);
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
    return get_connection(
        [&](Connection &c) { return rows_json(c.execute(sql, params).fetchall()); });
}

Json Database::get_turno_by_id(long long turno_id) const {
    return get_connection([&](Connection &c) {
        return row_or_null(c.execute("SELECT * FROM turnos WHERE id = ?", {turno_id}).fetchone());
    });
}

bool Database::actualizar_turno(long long turno_id, const Json &datos,
                                std::optional<long long> version) const {
    require_turno(datos);
    return get_connection([&](Connection &c) { return update_turno(c, turno_id, datos, version); });
}

bool Database::cambiar_estado_turno(long long turno_id, const std::string &nuevo_estado,
                                    std::optional<long long> version) const {
    return get_connection([&](Connection &c) {
        Params params{nuevo_estado, turno_id};
        const std::string where = " WHERE id = ?" + con_version(version, params);
        if (c.execute("UPDATE turnos SET estado = ?, version = version + 1, "
                      "updated_at = CURRENT_TIMESTAMP" +
                          where,
                      params)
                .rowcount() > 0)
            return true;
        return refuse_if_changed(c, turno_id, version);
    });
}

bool Database::eliminar_turno(long long turno_id, std::optional<long long> version) const {
    return get_connection([&](Connection &c) {
        Params params{turno_id};
        const std::string where = " WHERE id = ?" + con_version(version, params);
        if (c.execute("DELETE FROM turnos" + where, params).rowcount() > 0)
            return true;
        return refuse_if_changed(c, turno_id, version);
    });
}

Json Database::get_turnos_dia(const std::string &fecha) const {
    return get_turnos(fecha, fecha);
}

Json Database::get_turnos_estado(const std::string &fecha, const std::optional<std::string> &medico,
                                 ColumnasEstado columnas) const {
    // Hours are HH:MM text on SQLite and TIME on PostgreSQL: in both the database's order is
    // the order of their text, so the limits below pick exactly the rows that sorting the whole
    // day would. Only these (at most six) rows are read, in one statement: the call in progress
    // and the next five, in that order ("confirmado" sorts before "pendiente").
    // Fixed column lists only: the screen's columns spare the feed the conversion of the others.
    std::string filter = std::string("SELECT ") +
                         (columnas == ColumnasEstado::pantalla
                              ? "id, fecha, hora, estado, paciente_nombre, medico, updated_at"
                              : "*") +
                         " FROM turnos WHERE fecha = ? AND estado = ?";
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
    const auto leer = [&] {
        return get_connection(
            [&](Connection &c) { return rows_json(c.execute(statement, params).fetchall()); },
            db_backend::Lock::none, db_backend::Keep::yes);
    };
    // On a database server each poll costs a round trip and the server's planning of the
    // statement: polls of the same day and filter that arrive together share one read (each
    // still from a read begun after it arrived). A SQLite read in the process costs less than
    // the waiting would.
    if (!registros().postgresql())
        return leer();
    std::string clave = registros().dsn;
    clave.append(1, '\0').append(statement);
    for (const auto &param : params)
        clave.append(1, '\0').append(param.as_text());
    static db_backend::SharedReads<Json> lecturas;
    return lecturas.read(clave, leer);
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

Database::Reprogramacion Database::reprogramar_turno(long long turno_id, const Json &datos,
                                                     std::optional<long long> version) const {
    require_turno(datos);
    const std::string fecha = field(datos, "fecha").as_text();
    const std::string hora = field(datos, "hora").as_text();
    const std::string medico = field(datos, "medico").as_text();
    return get_connection([&](Connection &c) {
        lock_slot(c, fecha, medico);
        const auto row =
            c.execute("SELECT version FROM turnos WHERE id = ?", {turno_id}).fetchone();
        if (!row)
            return Reprogramacion::inexistente;
        // Checked before the slot: a desk that read an older row learns that first.
        if (version && (*row)[0].as_int() != *version)
            throw TurnoModificadoError();
        if (!slot_free(c, fecha, hora, medico, turno_id))
            return Reprogramacion::ocupado;
        update_turno(c, turno_id, datos, std::nullopt);
        return Reprogramacion::actualizado;
    });
}

// ---- series ----------------------------------------------------------------------------------

Database::ReservaSerie Database::reservar_serie(const std::vector<Json> &visitas) const {
    std::set<std::string> fechas;
    std::string medico;
    for (const auto &v : visitas) {
        require_turno(v);
        fechas.insert(field(v, "fecha").as_text());
        medico = field(v, "medico").as_text();
    }
    return get_connection([&](Connection &c) {
        ReservaSerie out;
        lock_slots(c, fechas, medico);
        // Every slot is tested before the first insert: a taken one leaves nothing written.
        std::set<std::pair<std::string, std::string>> propios;
        for (std::size_t i = 0; i < visitas.size(); ++i) {
            const std::string fecha = field(visitas[i], "fecha").as_text();
            const std::string hora = field(visitas[i], "hora").as_text();
            if (!propios.insert({fecha, hora}).second ||
                !slot_free(c, fecha, hora, field(visitas[i], "medico").as_text(), 0)) {
                out.ocupada = i;
                return out;
            }
        }
        for (const auto &v : visitas)
            out.ids.push_back(insert_turno(c, v));
        return out;
    });
}

namespace {

// The appointment and the later pending visits of its series, as turnos_siguientes_de_serie.
Json siguientes(Database::Connection &c, long long turno_id) {
    const auto row = c.execute("SELECT * FROM turnos WHERE id = ?", {turno_id}).fetchone();
    if (!row)
        return Json::array();
    Json out = Json::array({row_or_null(row)});
    const Json &turno = out[0];
    const std::string serie = util::text_of(turno, "serie_id");
    if (serie.empty())
        return out;
    const std::string fecha = util::text_of(turno, "fecha");
    const std::string hora = util::text_of(turno, "hora");
    // Hours compare as text on SQLite and as times on PostgreSQL: either way in day order.
    for (auto &r : rows_json(
             c.execute("SELECT * FROM turnos WHERE serie_id = ? AND id <> ? AND estado = ? AND "
                       "(fecha > ? OR (fecha = ? AND hora >= ?)) ORDER BY fecha, hora, id",
                       {serie, turno_id, "pendiente", fecha, fecha, hora})
                 .fetchall()))
        out.push_back(std::move(r));
    return out;
}

} // namespace

Json Database::turnos_siguientes_de_serie(long long turno_id) const {
    return get_connection([&](Connection &c) { return siguientes(c, turno_id); });
}

std::optional<long long> Database::cancelar_serie(long long turno_id,
                                                  std::optional<long long> version) const {
    return get_connection([&](Connection &c) -> std::optional<long long> {
        c.begin_immediate();
        const Json turnos = siguientes(c, turno_id);
        if (turnos.empty())
            return std::nullopt;
        // The first statement carries the version read (a change since then throws and rolls
        // back), the others none: they are this appointment's series as it is now.
        bool primero = true;
        for (const auto &t : turnos) {
            const long long id = t["id"].get<long long>();
            Params params{"cancelado", id};
            const std::string where =
                " WHERE id = ?" + con_version(primero ? version : std::nullopt, params);
            if (c.execute("UPDATE turnos SET estado = ?, version = version + 1, "
                          "updated_at = CURRENT_TIMESTAMP" +
                              where,
                          params)
                        .rowcount() == 0 &&
                primero)
                refuse_if_changed(c, id, version);
            primero = false;
        }
        return static_cast<long long>(turnos.size());
    });
}

Database::MovimientoSerie Database::mover_turnos(const Json &movimientos) const {
    std::set<std::string> fechas;
    std::set<long long> ids;
    for (const auto &m : movimientos) {
        fechas.insert(m.at("fecha").get<std::string>());
        ids.insert(m.at("id").get<long long>());
    }
    return get_connection([&](Connection &c) {
        MovimientoSerie out;
        // The doctor (whose days are locked) is read under the write lock already.
        c.begin_immediate();
        std::string medico;
        std::vector<Json> filas;
        for (const auto &m : movimientos) {
            Json fila = row_or_null(
                c.execute("SELECT * FROM turnos WHERE id = ?", {m.at("id").get<long long>()})
                    .fetchone());
            if (fila.is_null()) {
                out.existe = false;
                return out;
            }
            medico = util::text_of(fila, "medico");
            filas.push_back(std::move(fila));
        }
        advisory_locks(c, fechas, medico);
        // The moved appointments free their old slots for each other.
        std::set<std::pair<std::string, std::string>> nuevos;
        for (std::size_t i = 0; i < movimientos.size(); ++i) {
            const std::string fecha = movimientos[i]["fecha"].get<std::string>();
            const std::string hora = movimientos[i]["hora"].get<std::string>();
            std::string sql = "SELECT COUNT(*) FROM turnos WHERE fecha = ? AND hora = ? AND "
                              "estado <> 'cancelado' AND medico = ?";
            Params params{fecha, hora, util::text_of(filas[i], "medico")};
            for (const long long id : ids) {
                sql += " AND id <> ?";
                params.emplace_back(id);
            }
            if (!nuevos.insert({fecha, hora}).second ||
                c.execute(sql, params).fetchone().value()[0].as_int() != 0) {
                out.ocupado = i;
                return out;
            }
        }
        // Each row changes only at the version it was read with (a change since throws, and the
        // whole move rolls back).
        for (std::size_t i = 0; i < movimientos.size(); ++i) {
            Json datos = filas[i];
            datos["fecha"] = movimientos[i]["fecha"];
            datos["hora"] = movimientos[i]["hora"];
            const auto &v = movimientos[i].value("version", Json(nullptr));
            const std::optional<long long> version =
                v.is_number_integer() ? std::optional(v.get<long long>()) : std::nullopt;
            // Deleted meanwhile: changed by another person too.
            if (!update_turno(c, datos["id"].get<long long>(), datos, version))
                throw TurnoModificadoError();
        }
        return out;
    });
}

// ---- missed visits ---------------------------------------------------------------------------

Database::Ausencia Database::marcar_ausente(long long turno_id, bool deshacer,
                                            const std::string &usuario, const std::string &momento,
                                            const std::string &hoy,
                                            std::optional<long long> version) const {
    return get_connection([&](Connection &c) {
        // One conditional statement: the checks and the change cannot be told apart by another
        // desk. When it touches nothing, the row tells why.
        Params params =
            deshacer ? Params{Value(), Value(), turno_id} : Params{momento, usuario, turno_id};
        params.insert(params.end(), {"pendiente", hoy});
        const std::string where =
            " WHERE id = ? AND estado = ? AND fecha < ?" + con_version(version, params);
        if (c.execute("UPDATE turnos SET ausente_at = ?, ausente_por = ?, version = version + 1, "
                      "updated_at = CURRENT_TIMESTAMP" +
                          where,
                      params)
                .rowcount() > 0)
            return Ausencia::hecha;
        const Json fila =
            row_or_null(c.execute("SELECT * FROM turnos WHERE id = ?", {turno_id}).fetchone());
        if (fila.is_null())
            return Ausencia::inexistente;
        if (version && fila["version"].get<long long>() != *version)
            throw TurnoModificadoError();
        if (util::text_of(fila, "estado") != "pendiente")
            return Ausencia::no_pendiente;
        return Ausencia::no_pasado;
    });
}

std::vector<long long> Database::contar_ausencias(const std::vector<PacienteAusencias> &pacientes,
                                                  const std::string &desde) const {
    return get_connection([&](Connection &c) {
        std::vector<long long> out;
        for (const auto &p : pacientes) {
            std::string sql =
                "SELECT COUNT(*) FROM turnos WHERE ausente_at IS NOT NULL AND fecha >= ?";
            Params params{desde};
            if (!p.dni.empty()) {
                sql += " AND paciente_dni = ?";
                params.emplace_back(p.dni);
            } else {
                sql += " AND paciente_nombre = ?";
                params.emplace_back(p.nombre);
            }
            if (!p.medico.empty()) {
                sql += " AND medico = ?";
                params.emplace_back(p.medico);
            }
            out.push_back(c.execute(sql, params).fetchone().value()[0].as_int());
        }
        return out;
    });
}

std::vector<long long>
Database::ausencias_del_ultimo_anio(const std::vector<PacienteAusencias> &pacientes) const {
    std::string desde = now_local().substr(0, 10);
    desde = std::to_string(std::stoi(desde.substr(0, 4)) - 1) + desde.substr(4);
    if (desde.substr(5) == "02-29")
        desde.replace(8, 2, "28");
    return contar_ausencias(pacientes, desde);
}

std::string texto_ausencias(long long cantidad) {
    if (cantidad <= 0)
        return "";
    return std::to_string(cantidad) + (cantidad == 1 ? " ausencia" : " ausencias") +
           " en el último año";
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
