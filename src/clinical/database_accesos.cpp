// Clinical store: the access log of the record (`auditoria_accesos`). Each read of a record is
// one row; the administration lists them by user, patient and day, and the patient page shows
// the latest accesses to the patient's record.

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

void Database::registrar_acceso(const std::string &usuario, const std::string &accion,
                                const std::string &paciente_nombre, const std::string &medico,
                                std::optional<long long> registro_id) const {
    // Every page that shows a record writes one of these rows. Waiting for the disk at each of
    // them (SQLite's full synchronisation, PostgreSQL's synchronous commit) cost a page about
    // 20 ms here; this commit alone does not wait: the row is safe from a crash of the program,
    // and reaches the disk with the next synchronised commit or checkpoint (a power cut may lose
    // the last moments of the log, never a clinical row, whose commits keep waiting).
    get_connection([&](Connection &c) {
        if (c.backend() == db_backend::Backend::postgresql) {
            c.execute("SET LOCAL synchronous_commit TO OFF");
        } else {
            c.execute("PRAGMA synchronous = NORMAL");
        }
        c.execute("INSERT INTO auditoria_accesos (usuario, accion, paciente_nombre, medico, "
                  "registro_id, fecha) VALUES (?, ?, ?, ?, ?, ?)",
                  {usuario, accion, paciente_nombre, medico, Value(registro_id), now_local()});
    });
}

namespace {

const char *const kColumnas = "fecha, usuario, accion, paciente_nombre, medico, registro_id";

} // namespace

Json Database::listar_accesos(const FiltroAccesos &filtro, std::optional<long long> limite,
                              long long desde_fila) const {
    // Each filter is an equality or a range on an indexed column whose index is ordered by date:
    // a page of the newest rows reads only what it shows.
    std::string sql = std::string("SELECT ") + kColumnas + " FROM auditoria_accesos WHERE 1 = 1";
    Params params;
    if (!filtro.usuario.empty()) {
        sql += " AND usuario = ?";
        params.emplace_back(filtro.usuario);
    }
    if (!filtro.paciente.empty()) {
        sql += " AND paciente_nombre = ?";
        params.emplace_back(filtro.paciente);
    }
    if (!filtro.desde.empty()) {
        sql += " AND fecha >= ?";
        params.emplace_back(filtro.desde + " 00:00:00");
    }
    if (!filtro.hasta.empty()) {
        sql += " AND fecha <= ?";
        params.emplace_back(filtro.hasta + " 23:59:59");
    }
    sql += " ORDER BY fecha DESC, id DESC";
    if (limite) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(*limite);
        params.emplace_back(desde_fila);
    }
    return get_connection(
        std::nullopt, std::nullopt,
        [&](Connection &c) { return rows_json(c.execute(sql, params).fetchall()); },
        db_backend::Lock::none);
}

Json Database::accesos_paciente(const std::string &nombre, const std::string &medico,
                                long long limite) const {
    return get_connection(
        std::nullopt, std::nullopt,
        [&](Connection &c) {
            return rows_json(c.execute(std::string("SELECT ") + kColumnas +
                                           " FROM auditoria_accesos WHERE medico = ? AND "
                                           "paciente_nombre = ? ORDER BY fecha DESC, id DESC "
                                           "LIMIT ?",
                                       {medico, nombre, limite})
                                 .fetchall());
        },
        db_backend::Lock::none);
}

} // namespace ostrevia
