// Clinical store: the counts behind the statistics pages. Every figure is a GROUP BY of the
// database over an index range, so that twelve months of a busy clinic cost a few thousand index
// entries read on the server, never the rows themselves carried into the program.

#include <chrono>
#include <cstdio>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

namespace {

// The day after a YYYY-MM-DD day (the periods were checked by the caller).
std::string dia_siguiente(const std::string &dia) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(dia.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
        throw std::invalid_argument("Fecha inválida: " + dia);
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                          std::chrono::day(d)};
    if (!ymd.ok())
        throw std::invalid_argument("Fecha inválida: " + dia);
    const std::chrono::year_month_day next{std::chrono::sys_days(ymd) + std::chrono::days(1)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(next.year()),
                  static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
    return buf;
}

// The fragments in which the two engines differ, fixed texts chosen by backend.
struct Fragmentos {
    const char *lunes;      // the Monday of the week of `fecha`
    const char *dia_semana; // 0 Sunday to 6 Saturday
    const char *hora;       // HH:MM
};

Fragmentos fragmentos(bool pg) {
    if (pg)
        return {"CAST(date_trunc('week', fecha) AS DATE)",
                "CAST(EXTRACT(DOW FROM fecha) AS INTEGER)", "to_char(hora, 'HH24:MI')"};
    // 'weekday 0' moves to the next Sunday (or stays on one); six days earlier is its Monday.
    return {"date(fecha, 'weekday 0', '-6 days')", "CAST(strftime('%w', fecha) AS INTEGER)",
            "SUBSTR(hora, 1, 5)"};
}

// A missed visit counts as such unless it was cancelled afterwards.
constexpr const char *kCategoria =
    "CASE WHEN ausente_at IS NOT NULL AND COALESCE(estado, 'pendiente') <> 'cancelado' THEN "
    "'ausente' ELSE COALESCE(estado, 'pendiente') END";

} // namespace

Json Database::estadisticas(const PeriodoEstadisticas &p) const {
    const std::string fin = dia_siguiente(p.hasta);
    return get_connection([&](Connection &c) {
        const bool pg = c.backend() == db_backend::Backend::postgresql;
        const Fragmentos f = fragmentos(pg);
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

        {
            auto [filtro, params] = de_medico("medico", {p.desde, p.anterior_desde, p.hasta});
            out["turnos"] = rows_json(
                c.execute(std::string("SELECT ") + f.lunes + " AS semana, " + kCategoria +
                              " AS estado, CASE WHEN fecha >= ? THEN 1 ELSE 0 END AS actual, "
                              "COUNT(*) AS cantidad FROM turnos WHERE fecha BETWEEN ? AND ?" +
                              filtro + " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
                          params)
                    .fetchall());
        }
        {
            auto [filtro, params] = de_medico("usuario", {p.desde, fin});
            out["consultas"] = rows_json(
                c.execute("SELECT SUBSTR(fecha_registro, 1, 7) AS mes, usuario AS medico, "
                          "COUNT(*) AS cantidad FROM historia_clinica WHERE fecha_registro >= ? "
                          "AND fecha_registro < ? AND (es_solo_paciente = 0 OR es_solo_paciente "
                          "IS NULL)" +
                              filtro + " GROUP BY 1, 2 ORDER BY 1, 2",
                          params)
                    .fetchall());
        }
        {
            auto [filtro, params] = de_medico("h.usuario", {p.desde, p.anterior_desde, fin});
            out["nuevos"] = rows_json(
                c.execute("SELECT SUBSTR(h.fecha_registro, 1, 7) AS mes, CASE WHEN "
                          "h.fecha_registro >= ? THEN 1 ELSE 0 END AS actual, COUNT(*) AS "
                          "cantidad FROM historia_clinica h WHERE h.fecha_registro >= ? AND "
                          "h.fecha_registro < ?" +
                              filtro + " AND " + kPrimerRegistroNuevo +
                              " GROUP BY 1, 2 ORDER BY 1, 2",
                          params)
                    .fetchall());
        }
        {
            auto [filtro, params] = de_medico("medico", {p.desde, p.hasta});
            out["ocupacion"] = rows_json(
                c.execute(std::string("SELECT COALESCE(medico, '') AS medico, ") + f.dia_semana +
                              " AS dia_semana, " + f.hora +
                              " AS hora, COUNT(*) AS reservados FROM turnos WHERE fecha BETWEEN "
                              "? AND ? AND COALESCE(estado, 'pendiente') <> 'cancelado'" +
                              filtro + " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
                          params)
                    .fetchall());
        }
        {
            auto [filtro, params] = de_medico("a.usuario", {});
            out["obras_sociales"] = rows_json(
                c.execute("SELECT h.obra_social AS obra_social, COUNT(*) AS pacientes FROM "
                          "pacientes_actuales a JOIN historia_clinica h ON h.id = a.registro_id "
                          "WHERE COALESCE(h.estado, 'activo') = 'activo'" +
                              filtro + " GROUP BY h.obra_social ORDER BY 2 DESC",
                          params)
                    .fetchall());
        }
        return out;
    });
}

} // namespace ostrevia
