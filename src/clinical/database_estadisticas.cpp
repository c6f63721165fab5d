// Clinical store: the counts behind the statistics pages. Every figure is counted by the database
// over ranges of its indexes, grouped in index order where it can be (no sort of a year of rows),
// and only the counts reach the program.

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

namespace {

struct Dia {
    int y;
    unsigned m, d;
};

Dia leer(const std::string &dia) {
    Dia out{};
    if (std::sscanf(dia.c_str(), "%d-%u-%u", &out.y, &out.m, &out.d) != 3 ||
        !std::chrono::year_month_day{std::chrono::year(out.y), std::chrono::month(out.m),
                                     std::chrono::day(out.d)}
             .ok()) {
        throw std::invalid_argument("Fecha inválida: " + dia);
    }
    return out;
}

std::string escribir(std::chrono::year_month_day ymd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// The day after a YYYY-MM-DD day.
std::string dia_siguiente(const std::string &dia) {
    const Dia d = leer(dia);
    return escribir(std::chrono::sys_days(std::chrono::year(d.y) / std::chrono::month(d.m) /
                                          std::chrono::day(d.d)) +
                    std::chrono::days(1));
}

// The months the period touches, each as (YYYY-MM, first day counted, day after the last): the
// first and last months cut at the period's ends.
std::vector<std::array<std::string, 3>> meses(const std::string &desde, const std::string &fin) {
    std::vector<std::array<std::string, 3>> out;
    const Dia d = leer(desde);
    auto mes = std::chrono::year(d.y) / std::chrono::month(d.m);
    std::string inicio = desde;
    while (inicio < fin) {
        const auto siguiente = mes + std::chrono::months(1);
        std::string corte = escribir(siguiente / std::chrono::day(1));
        if (corte > fin)
            corte = fin;
        out.push_back({inicio.substr(0, 7), inicio, corte});
        inicio = corte;
        mes = siguiente;
    }
    return out;
}

} // namespace

Json Database::estadisticas(const PeriodoEstadisticas &p) const {
    const std::string fin = dia_siguiente(p.hasta);
    const auto lista_meses = meses(p.desde, fin);
    return get_connection([&](Connection &c) {
        // The doctor's filter: a fixed fragment and its bound value.
        auto de_medico = [&](const char *columna, Params params) {
            std::string sql;
            if (p.medico) {
                sql = std::string(" AND ") + columna + " = ?";
                params.emplace_back(*p.medico);
            }
            return std::make_pair(std::move(sql), std::move(params));
        };
        Json out = Json::object();

        // Each of these reads idx_turnos_estadisticas (fecha, hora, estado, medico, ausente_at)
        // alone and groups in the index's order: no sort of a year of appointments.
        {
            auto [filtro, params] = de_medico("medico", {p.anterior_desde, p.hasta});
            out["turnos"] = rows_json(
                c.execute("SELECT fecha, "
                          "SUM(CASE WHEN estado = 'pendiente' AND ausente_at IS NULL THEN 1 "
                          "ELSE 0 END) AS pendiente, "
                          "SUM(CASE WHEN estado = 'confirmado' AND ausente_at IS NULL THEN 1 "
                          "ELSE 0 END) AS confirmado, "
                          "SUM(CASE WHEN estado = 'atendido' AND ausente_at IS NULL THEN 1 "
                          "ELSE 0 END) AS atendido, "
                          "SUM(CASE WHEN estado = 'cancelado' THEN 1 ELSE 0 END) AS cancelado, "
                          // A missed visit counts as such unless it was cancelled afterwards.
                          "SUM(CASE WHEN ausente_at IS NOT NULL AND estado <> 'cancelado' THEN "
                          "1 ELSE 0 END) AS ausente FROM turnos WHERE fecha BETWEEN ? AND ?" +
                              filtro + " GROUP BY fecha ORDER BY fecha",
                          params)
                    .fetchall());
        }
        {
            auto [filtro, params] = de_medico("medico", {p.desde, p.hasta});
            out["ocupacion"] = rows_json(
                c.execute("SELECT fecha, hora, COUNT(*) AS reservados FROM turnos WHERE fecha "
                          "BETWEEN ? AND ? AND estado <> 'cancelado'" +
                              filtro + " GROUP BY fecha, hora ORDER BY fecha, hora",
                          params)
                    .fetchall());
            out["medicos_con_turnos"] = rows_json(
                c.execute("SELECT DISTINCT medico FROM turnos WHERE fecha BETWEEN ? AND ? AND "
                          "estado <> 'cancelado' AND medico IS NOT NULL AND medico <> ''" +
                              filtro + " ORDER BY medico",
                          params)
                    .fetchall());
        }
        // Consultations: one count per doctor and month, each a range of
        // idx_historia_estadisticas (usuario, es_solo_paciente, fecha_registro); the months are
        // a VALUES list of bound days, the doctors those with patients.
        {
            std::string valores;
            Params params;
            for (const auto &m : lista_meses) {
                valores += valores.empty() ? "(?, ?, ?)" : ", (?, ?, ?)";
                params.insert(params.end(), {m[0], m[1], m[2]});
            }
            auto [filtro, todos] = de_medico("usuario", std::move(params));
            // Months without consultations are left out here rather than in the statement, where
            // PostgreSQL would count each month twice (once for the filter, once for the value).
            Json consultas = Json::array();
            for (auto &fila :
                 rows_json(c.execute("SELECT m.column1 AS mes, d.usuario AS medico, (SELECT "
                                     "COUNT(*) FROM historia_clinica h WHERE h.usuario = "
                                     "d.usuario AND h.es_solo_paciente = 0 AND h.fecha_registro "
                                     ">= m.column2 AND h.fecha_registro < m.column3) AS cantidad "
                                     "FROM (VALUES " +
                                         valores +
                                         ") m, (SELECT DISTINCT usuario FROM pacientes_actuales "
                                         "WHERE 1 = 1" +
                                         filtro + ") d ORDER BY 1, 2",
                                     todos)
                               .fetchall())) {
                if (fila["cantidad"] != 0)
                    consultas.push_back(std::move(fila));
            }
            out["consultas"] = std::move(consultas);
        }
        // New patients: the range of their first days (idx_actuales_primera), in the two
        // periods.
        {
            Params params{p.desde, p.anterior_desde, fin};
            std::string filtro;
            if (p.medico) {
                filtro = " AND a.usuario = ?";
                params.emplace_back(*p.medico);
            }
            out["nuevos"] = rows_json(
                c.execute(std::string("SELECT SUBSTR(a.primera_fecha, 1, 7) AS mes, CASE WHEN "
                                      "a.primera_fecha >= ? THEN 1 ELSE 0 END AS actual, COUNT(*) "
                                      "AS cantidad FROM pacientes_actuales a WHERE "
                                      "a.primera_fecha >= ? AND a.primera_fecha < ?") +
                              filtro + " AND " + kPrimerRegistroImportado +
                              " GROUP BY 1, 2 ORDER BY 1, 2",
                          params)
                    .fetchall());
        }
        // Health insurers of the active patients, from the insurer their current row names.
        {
            auto [filtro, params] = de_medico("a.usuario", {});
            out["obras_sociales"] = rows_json(
                c.execute("SELECT a.obra_social AS obra_social, COUNT(*) AS pacientes FROM "
                          "pacientes_actuales a WHERE COALESCE(a.estado, 'activo') = 'activo'" +
                              filtro + " GROUP BY a.obra_social ORDER BY 2 DESC",
                          params)
                    .fetchall());
        }
        return out;
    });
}

} // namespace ostrevia
