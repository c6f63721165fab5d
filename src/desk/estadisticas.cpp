// The statistics service: periods, the assembly of the store's counts into the page's figures,
// the merge of insurer spellings and the CSV of each chart.

#include "desk/estadisticas.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "desk/turnero_internal.hpp"
#include "util/csv.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::estadisticas {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// A YYYY-MM-DD day, exactly in that form, that exists.
std::optional<sys_days> leer_dia(const std::string &texto) {
    // The length and the two dashes are settled first, so that the fixed positions read below all
    // exist.
    if (texto.size() != 10 || texto[4] != '-' || texto[7] != '-')
        return std::nullopt;
    // Digits are checked one by one because std::stoi would also take a sign or leading blanks:
    // "2024-+3-05" must not pass as March.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (texto[i] < '0' || texto[i] > '9')
            return std::nullopt;
    }
    const year_month_day ymd{
        std::chrono::year(std::stoi(texto.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(texto.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(texto.substr(8, 2))))};
    // Three well-formed numbers can still name no day, such as 2023-02-29.
    if (!ymd.ok())
        return std::nullopt;
    return sys_days(ymd);
}

// The zero padding matters beyond display: dates written this way sort as text in calendar order,
// which the comparisons with `p.desde` and the maps keyed by week rely on.
std::string escribir_dia(sys_days dia) {
    const year_month_day ymd{dia};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// ISO weekdays run from Monday 1 to Sunday 7, so a Monday stays where it is and a Sunday goes back
// six days: 2024-03-10 gives 2024-03-04.
sys_days lunes_de(sys_days dia) {
    return dia - days(std::chrono::weekday(dia).iso_encoding() - 1);
}

// The months (YYYY-MM) that the period touches, in order.
std::vector<std::string> meses_de(const Periodo &p) {
    std::vector<std::string> out;
    // Both ends are dereferenced unchecked, here and in the other functions that take a Periodo:
    // its dates must be valid, as those written by `leer_periodo` are.
    const year_month_day fin{*leer_dia(p.hasta)};
    year_month_day mes{*leer_dia(p.desde)};
    // Counting starts on the first of the month. From January 31, adding a month would give a
    // February 31 that does not exist, and a period ending on February 10 has to include February
    // too.
    mes = mes.year() / mes.month() / 1;
    while (sys_days(mes) <= sys_days(fin)) {
        out.push_back(escribir_dia(sys_days(mes)).substr(0, 7));
        mes = year_month_day{mes.year() / mes.month() / 1} + std::chrono::months(1);
    }
    return out;
}

// A count as a number, whether the row carries it as a number or as decimal text. An absent or
// null field counts as 0; text that does not start with a number, the empty one included, makes
// std::stoll throw.
long long entero(const Json &fila, const char *clave) {
    const auto it = fila.find(clave);
    if (it == fila.end() || it->is_null())
        return 0;
    if (it->is_number())
        return it->get<long long>();
    return std::stoll(it->get<std::string>());
}

// The accent-free lower-case form of the Latin-1 letters from U+00C0 to U+00FF (ñ stays: it is a
// letter of its own in Spanish); "" where the character is kept as it is.
const char *const kLatinas[64] = {"a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i",
                                  "i", "i", "i", "d", "ñ", "o", "o",  "o", "o", "o", "",  "o", "u",
                                  "u", "u", "u", "y", "",  "",  "a",  "a", "a", "a", "a", "a", "ae",
                                  "c", "e", "e", "e", "e", "i", "i",  "i", "i", "d", "ñ", "o", "o",
                                  "o", "o", "o", "",  "o", "u", "u",  "u", "u", "y", "",  "y"};

// These names are both the fields read from each row of counts and the fields written for each
// week. The weekly columns in `csv` repeat them, so a new state has to be added in both places.
const std::vector<std::string> kEstados = {"pendiente", "confirmado", "atendido", "cancelado",
                                           "ausente"};

// In each pair, index 0 is the period asked for and index 1 the one before it, which the page
// shows as "valor" and "anterior".
Json resumen_de(const Periodo &p, const Json &cuentas) {
    long long visitas[2] = {0, 0}, ausencias[2] = {0, 0}, nuevos[2] = {0, 0};
    for (const auto &f : cuentas.at("turnos")) {
        // Any date before `desde` falls to the previous period, with no lower bound checked here:
        // the counts must not reach further back than `anterior_desde`.
        const int i = util::text_of(f, "fecha") >= p.desde ? 0 : 1;
        visitas[i] += entero(f, "atendido");
        ausencias[i] += entero(f, "ausente");
    }
    for (const auto &f : cuentas.at("nuevos"))
        nuevos[entero(f, "actual") ? 0 : 1] += entero(f, "cantidad");
    // Attendance is the share of attended among attended and missed visits; the other states do
    // not weigh in. With 45 attended and 5 missed it is 0.9. With neither it is null, since 0
    // would read as everybody having missed.
    auto asistencia = [&](int i) -> Json {
        const long long total = visitas[i] + ausencias[i];
        return total == 0 ? Json(nullptr)
                          : Json(static_cast<double>(visitas[i]) / static_cast<double>(total));
    };
    return {{"visitas", {{"valor", visitas[0]}, {"anterior", visitas[1]}}},
            {"asistencia", {{"valor", asistencia(0)}, {"anterior", asistencia(1)}}},
            {"ausencias", {{"valor", ausencias[0]}, {"anterior", ausencias[1]}}},
            {"pacientes_nuevos", {{"valor", nuevos[0]}, {"anterior", nuevos[1]}}}};
}

// The days' counts summed by the Monday of their week; every week of the period, empty or not.
Json turnos_por_semana(const Periodo &p, const Json &cuentas) {
    std::map<std::string, std::map<std::string, long long>> semanas;
    // Indexing the map creates each week with no counts, so quiet weeks still get a row. The first
    // Monday may fall before `desde`; that week then counts just its days from `desde` on.
    for (sys_days s = lunes_de(*leer_dia(p.desde)); s <= *leer_dia(p.hasta); s += days(7))
        semanas[escribir_dia(s)];
    for (const auto &f : cuentas.at("turnos")) {
        const std::string fecha = util::text_of(f, "fecha");
        const auto dia = leer_dia(fecha);
        // The same rows also carry the previous period, which `resumen_de` needs but this chart
        // must leave out.
        if (fecha < p.desde || !dia)
            continue;
        const auto it = semanas.find(escribir_dia(lunes_de(*dia)));
        if (it == semanas.end())
            continue;
        for (const auto &estado : kEstados)
            it->second[estado] += entero(f, estado.c_str());
    }
    Json out = Json::array();
    for (auto &[semana, cantidades] : semanas) {
        Json fila = {{"semana", semana}};
        // A state never counted in a week is created here as 0, so each row has all the fields.
        for (const auto &estado : kEstados)
            fila[estado] = cantidades[estado];
        out.push_back(std::move(fila));
    }
    return out;
}

// One row for each pair of month and doctor, zeros included: three months and two doctors give six
// rows, ordered by month and then by doctor.
Json consultas_por_mes(const Periodo &p, const Alcance &a, const Json &cuentas) {
    std::set<std::string> medicos;
    // A doctor set by the scope gets rows even without a single consultation. Without a scope, the
    // doctors are those found in the counts.
    if (a.medico)
        medicos.insert(*a.medico);
    std::map<std::pair<std::string, std::string>, long long> cantidad;
    for (const auto &f : cuentas.at("consultas")) {
        const std::string medico = util::text_of(f, "medico");
        medicos.insert(medico);
        cantidad[{util::text_of(f, "mes"), medico}] += entero(f, "cantidad");
    }
    Json out = Json::array();
    for (const auto &mes : meses_de(p)) {
        for (const auto &medico : medicos) {
            const auto it = cantidad.find({mes, medico});
            out.push_back({{"mes", mes},
                           {"medico", medico},
                           {"cantidad", it == cantidad.end() ? 0 : it->second}});
        }
    }
    return out;
}

Json pacientes_nuevos_por_mes(const Periodo &p, const Json &cuentas) {
    std::map<std::string, long long> cantidad;
    for (const auto &f : cuentas.at("nuevos")) {
        // Rows not marked as current belong to the previous period and are used by `resumen_de`
        // alone.
        if (entero(f, "actual"))
            cantidad[util::text_of(f, "mes")] += entero(f, "cantidad");
    }
    Json out = Json::array();
    for (const auto &mes : meses_de(p))
        out.push_back({{"mes", mes}, {"cantidad", cantidad[mes]}});
    return out;
}

// Booked against available slots of the grid, Monday (1) to Saturday (6): each doctor offers
// every slot of every working day of the period. Hours off the grid book no slot.
Json ocupacion(const Periodo &p, const Alcance &a, const Json &cuentas) {
    // A set, because a doctor can be both in the scope's list and among those with appointments;
    // counted twice, the available slots would be inflated.
    std::set<std::string> medicos;
    if (a.medico) {
        medicos.insert(*a.medico);
    } else {
        medicos.insert(a.medicos.begin(), a.medicos.end());
        for (const auto &f : cuentas.at("medicos_con_turnos"))
            medicos.insert(util::text_of(f, "medico"));
    }
    std::map<std::pair<unsigned, std::string>, long long> reservados;
    for (const auto &f : cuentas.at("ocupacion")) {
        const auto dia = leer_dia(util::text_of(f, "fecha"));
        // Bookings of the same weekday and hour add up over the whole period. The hour is cut to
        // its first five characters, so "09:30:00" is filed under "09:30", the text looked up for
        // the grid's slots.
        if (dia)
            reservados[{std::chrono::weekday(*dia).iso_encoding(),
                        util::text_of(f, "hora").substr(0, 5)}] += entero(f, "reservados");
    }
    // How many times each weekday occurs in the period, indexed by ISO number: position 0 stays
    // unused, and Sunday, 7, is counted but not shown.
    long long dias[8] = {0};
    for (sys_days d = *leer_dia(p.desde); d <= *leer_dia(p.hasta); d += days(1))
        ++dias[std::chrono::weekday(d).iso_encoding()];
    const long long por_slot = static_cast<long long>(medicos.size());
    Json out = Json::array();
    for (unsigned dia = 1; dia <= 6; ++dia) {
        for (const auto &hora : turnero_routes::grilla()) {
            const auto it = reservados.find({dia, hora});
            // Four Mondays in the period and three doctors make 12 available for each Monday slot.
            out.push_back({{"dia_semana", dia},
                           {"hora", hora},
                           {"reservados", it == reservados.end() ? 0 : it->second},
                           {"disponibles", dias[dia] * por_slot}});
        }
    }
    return out;
}

// Spellings of one insurer merged (shown as the spelling most of its patients carry), the ten
// largest by patients, the rest as "Otras".
Json obras_sociales(const Json &cuentas) {
    // The patients of one insurer in total, and split by each spelling as it was written.
    struct Grupo {
        long long pacientes = 0;
        std::map<std::string, long long> grafias;
    };
    std::map<std::string, Grupo> grupos;
    for (const auto &f : cuentas.at("obras_sociales")) {
        const std::string nombre = util::trim(util::text_of(f, "obra_social"));
        // Spellings meet here when their keys are equal. Blank names share the empty key, which
        // becomes "Sin obra social" and competes for a place among the ten like the other groups.
        Grupo &g = grupos[clave_obra_social(nombre)];
        g.pacientes += entero(f, "pacientes");
        g.grafias[nombre] += entero(f, "pacientes");
    }
    std::vector<std::pair<std::string, long long>> lista;
    for (const auto &[clave, g] : grupos) {
        std::string nombre = "Sin obra social";
        if (!clave.empty()) {
            // The most common spelling; among equals the first in order, so the answer is stable.
            long long mas = -1;
            for (const auto &[grafia, n] : g.grafias) {
                // Strictly greater, so that a tie keeps the earlier spelling; starting at -1 lets
                // even a spelling with 0 patients supply the name.
                if (n > mas) {
                    mas = n;
                    nombre = grafia;
                }
            }
        }
        lista.emplace_back(nombre, g.pacientes);
    }
    // The sort is stable, so insurers with equal patients stay in the order of their keys and the
    // tenth place does not change between calls.
    std::stable_sort(lista.begin(), lista.end(),
                     [](const auto &x, const auto &y) { return x.second > y.second; });
    Json out = Json::array();
    long long otras = 0;
    for (std::size_t i = 0; i < lista.size(); ++i) {
        if (i < 10)
            out.push_back({{"nombre", lista[i].first}, {"pacientes", lista[i].second}});
        else
            otras += lista[i].second;
    }
    // With twelve insurers, the last two are added up in one row; with ten or fewer there is no
    // such row.
    if (otras > 0)
        out.push_back({{"nombre", "Otras"}, {"pacientes", otras}});
    return out;
}

// A value as a CSV field: null, such as an attendance without visits, becomes an empty field, and
// text goes without the quotes that `dump` would add.
std::string texto(const Json &v) {
    if (v.is_null())
        return "";
    if (v.is_string())
        return v.get<std::string>();
    return v.dump();
}

} // namespace

// Yields the period, or the message in Spanish that says why the dates cannot be used. `hoy` is
// read only when both dates are blank; a single one is refused rather than completed.
std::variant<Periodo, std::string> leer_periodo(const std::string &desde_texto,
                                                const std::string &hasta_texto,
                                                const std::string &hoy) {
    const std::string desde_t = util::trim(desde_texto);
    const std::string hasta_t = util::trim(hasta_texto);
    std::optional<sys_days> desde, hasta;
    if (desde_t.empty() && hasta_t.empty()) {
        hasta = leer_dia(hoy);
        if (!hasta)
            return std::string("No se pudo leer la fecha de hoy.");
        // Both ends count, so 29 days back makes a period of 30: from 2024-03-01 when today is
        // 2024-03-30.
        desde = *hasta - days(29);
    } else {
        if (desde_t.empty() || hasta_t.empty())
            return std::string("Indique las dos fechas del período: «desde» y «hasta».");
        desde = leer_dia(desde_t);
        if (!desde)
            return std::string("La fecha «desde» no es válida: use el formato AAAA-MM-DD.");
        hasta = leer_dia(hasta_t);
        if (!hasta)
            return std::string("La fecha «hasta» no es válida: use el formato AAAA-MM-DD.");
    }
    if (*desde > *hasta)
        return std::string("La fecha «desde» no puede ser posterior a «hasta».");
    const long long n = (*hasta - *desde).count() + 1;
    // The message states the limit in words, so it has to change together with the constant.
    if (n > kDiasMaximos)
        return std::string("El período no puede superar los cinco años.");
    // The previous period has the same length and ends the day before this one starts: for
    // 2024-03-01 to 2024-03-30, n is 30 and it runs from 2024-01-31 to 2024-02-29.
    return Periodo{escribir_dia(*desde), escribir_dia(*hasta), escribir_dia(*desde - days(n)),
                   escribir_dia(*desde - days(1)), n};
}

// The key that makes spellings equal despite case, accents and spacing: " Unión  Médica" and
// "UNION MEDICA" both give "union medica". Accents written as separate combining characters are
// not folded, and letters beyond U+00FF keep their case.
std::string clave_obra_social(const std::string &nombre) {
    std::string out;
    bool blanco = false;
    for (std::size_t i = 0; i < nombre.size();) {
        char32_t cp = 0;
        const std::size_t largo = util::decode_utf8(nombre, i, cp);
        // A byte that begins no character is kept as it is.
        if (largo == 0)
            cp = 0xFFFD;
        const std::size_t paso = largo == 0 ? 1 : largo;
        std::string letra = nombre.substr(i, paso);
        if (cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\r' || cp == 0xA0) {
            // A blank is only noted here and written before the next letter. Runs thus shrink to
            // one space, and leading and trailing blanks vanish.
            blanco = !out.empty();
            i += paso;
            continue;
        }
        if (cp >= U'A' && cp <= U'Z') {
            letra = std::string(1, static_cast<char>(cp - U'A' + U'a'));
        } else if (cp >= 0xC0 && cp <= 0xFF && *kLatinas[cp - 0xC0]) {
            letra = kLatinas[cp - 0xC0];
        }
        if (blanco)
            out += ' ';
        blanco = false;
        out += letra;
        i += paso;
    }
    return out;
}

// Builds the page's figures from counts already read, without touching the store. The section
// names set here are the ones `graficos` lists and `csv` looks up.
Json armar(const Periodo &periodo, const Alcance &alcance, const Json &cuentas) {
    Json out = {
        {"desde", periodo.desde},
        {"hasta", periodo.hasta},
        {"anterior", {{"desde", periodo.anterior_desde}, {"hasta", periodo.anterior_hasta}}},
        {"medico", alcance.medico ? Json(*alcance.medico) : Json(nullptr)}};
    out["resumen"] = resumen_de(periodo, cuentas);
    out["turnos_por_semana"] = turnos_por_semana(periodo, cuentas);
    out["consultas_por_mes"] = consultas_por_mes(periodo, alcance, cuentas);
    out["pacientes_nuevos_por_mes"] = pacientes_nuevos_por_mes(periodo, cuentas);
    out["ocupacion"] = ocupacion(periodo, alcance, cuentas);
    out["obras_sociales"] = obras_sociales(cuentas);
    return out;
}

// The read starts at `anterior_desde`, so one call brings both periods, and the functions above
// separate them by date or by the "actual" mark.
Json calcular(const Database &registros, const Periodo &periodo, const Alcance &alcance) {
    return armar(periodo, alcance,
                 registros.estadisticas(
                     {periodo.desde, periodo.hasta, periodo.anterior_desde, alcance.medico}));
}

// A new chart needs its name here, its section in `armar` and its columns in `csv`.
const std::vector<std::string> &graficos() {
    static const std::vector<std::string> g = {"resumen",           "turnos_por_semana",
                                               "consultas_por_mes", "pacientes_nuevos_por_mes",
                                               "ocupacion",         "obras_sociales"};
    return g;
}

std::optional<std::string> csv(const Json &datos, const std::string &grafico) {
    // The summary is an object keyed by indicator, not a list of rows, so it is written apart, one
    // line for each indicator.
    if (grafico == "resumen") {
        std::string out = util::csv_line({"indicador", "valor", "anterior"});
        for (const auto &[indicador, v] : datos.at("resumen").items())
            out += util::csv_line({indicador, texto(v.at("valor")), texto(v.at("anterior"))});
        return out;
    }
    // The columns and their order are fixed here rather than taken from the rows, so a chart
    // without rows still gets its header line.
    static const std::map<std::string, std::vector<std::string>> columnas = {
        {"turnos_por_semana",
         {"semana", "pendiente", "confirmado", "atendido", "cancelado", "ausente"}},
        {"consultas_por_mes", {"mes", "medico", "cantidad"}},
        {"pacientes_nuevos_por_mes", {"mes", "cantidad"}},
        {"ocupacion", {"dia_semana", "hora", "reservados", "disponibles"}},
        {"obras_sociales", {"nombre", "pacientes"}},
    };
    const auto it = columnas.find(grafico);
    // An unknown chart name gives no value, which the caller can tell from a chart that is merely
    // empty.
    if (it == columnas.end())
        return std::nullopt;
    std::string out = util::csv_line(it->second);
    for (const auto &fila : datos.at(grafico)) {
        std::vector<std::string> campos;
        for (const auto &c : it->second)
            campos.push_back(texto(fila.value(c, Json(nullptr))));
        out += util::csv_line(campos);
    }
    return out;
}

} // namespace ostrevia::estadisticas
