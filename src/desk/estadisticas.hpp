#pragma once
// The statistics of the clinic (administrator) and of each doctor: the period asked for and the
// one before it, the figures assembled from the clinical store's counts (weeks with no
// appointment and months with no consultation included, insurers spelt differently merged), as
// the JSON the statistics page draws and as the CSV of each chart. Pure functions besides
// `calcular`, which reads the store; the routes live in the same module (register_routes).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clinical/database.hpp"
#include "web/app.hpp"

namespace ostrevia::estadisticas {

using Json = nlohmann::ordered_json;

// A period of whole days (YYYY-MM-DD, both included) and the previous one of the same length,
// which ends the day before `desde`.
struct Periodo {
    std::string desde;
    std::string hasta;
    std::string anterior_desde;
    std::string anterior_hasta;
    long long dias = 0;
};

// The longest period asked for at once, in days (five years).
inline constexpr long long kDiasMaximos = 1830;

// The period of the `desde` and `hasta` parameters (trimmed); both empty: the 30 days ending
// `hoy`. Otherwise the Spanish message that refuses them (a missing or malformed date, `desde`
// after `hasta`, longer than kDiasMaximos).
std::variant<Periodo, std::string> leer_periodo(const std::string &desde, const std::string &hasta,
                                                const std::string &hoy);

// The insurer's name as spellings of one insurer share it: lower case, accents removed (ñ kept),
// blanks trimmed and collapsed. Empty for no insurer.
std::string clave_obra_social(const std::string &nombre);

// Whose figures: one doctor (`medico`), or the whole clinic, whose doctors (`medicos`, usernames)
// count for the available slots together with any other doctor who had appointments in the period.
struct Alcance {
    std::optional<std::string> medico;
    std::vector<std::string> medicos;
};

// The page's figures from the store's counts (Database::estadisticas): `desde`, `hasta`,
// `anterior` ({desde, hasta}), `resumen`, `turnos_por_semana`, `consultas_por_mes`,
// `pacientes_nuevos_por_mes`, `ocupacion` and `obras_sociales`.
Json armar(const Periodo &periodo, const Alcance &alcance, const Json &cuentas);
// Reads the counts of the request's clinic database and assembles them. Throws the store's
// errors.
Json calcular(const Database &registros, const Periodo &periodo, const Alcance &alcance);

// The charts that have a CSV, in page order.
const std::vector<std::string> &graficos();
// The CSV of one chart of `datos` (as armar gives it), through the project's CSV writer, with a
// header line; nothing for an unknown chart.
std::optional<std::string> csv(const Json &datos, const std::string &grafico);

// The pages `/admin/estadisticas` (admin group: the active clinic, any doctor or all) and
// `/estadisticas` (medico group: the doctor's own figures), each with its JSON
// (`/admin/api/estadisticas`, `/api/estadisticas`) and CSV (`…/estadisticas.csv`) routes.
void register_routes(web::RouteGroup &admin, web::RouteGroup &medico);

} // namespace ostrevia::estadisticas
