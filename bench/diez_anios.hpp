#pragma once
// The ten-year data set of a busy clinic, for the benchmarks: five doctors (`medico00@…` to
// `medico04@…`), 50,000 patients (10,000 each), 1,000,000 `historia_clinica` rows (each patient's
// card and 1 to 200 consultations: most patients a few, some many) and 500,000 appointments over
// the ten years before a given day and the two months after it, with Spanish names with accents.
// The same seed and day give the same data on every machine: the draws use only the raw output
// of std::mt19937_64, whose sequence the language fixes.
//
// Written into a clinic database through the store's connection (multi-row INSERTs, both
// backends) or, on PostgreSQL, with COPY through libpq (much faster for a million rows).

#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "clinical/database.hpp"

namespace ostrevia::bench::diez_anios {

using Celda = std::optional<std::string>;
using Fila = std::vector<Celda>;

struct Opciones {
    std::uint64_t semilla = 20261214;
    int anio = 2026, mes = 12, dia = 14; // the data set's "today"
    int pacientes = 50000;
    long long filas = 1'000'000;
    long long turnos = 500'000;
};

inline const std::vector<std::string> &columnas_historia() {
    static const std::vector<std::string> c = {
        "nombre",          "fecha_nac",        "sexo",
        "nro_id",          "contacto",         "direccion",
        "email",           "obra_social",      "num_afiliado",
        "nacionalidad",    "profesion",        "motivo",
        "historia_actual", "diagnostico",      "plan_tratamiento",
        "evolucion",       "es_solo_paciente", "estado",
        "fecha_registro",  "usuario"};
    return c;
}

inline const std::vector<std::string> &columnas_turnos() {
    static const std::vector<std::string> c = {
        "paciente_nombre", "paciente_dni",  "paciente_telefono",
        "paciente_email",  "fecha",         "hora",
        "motivo",          "estado",        "tipo_consulta",
        "medico",          "observaciones", "created_by",
        "created_at",      "updated_at"};
    return c;
}

namespace detail {

// Days since 1970-01-01 and back (the proleptic Gregorian calendar).
inline long long dias_desde_civil(int y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline std::string fecha(long long dias) {
    dias += 719468;
    const long long era = (dias >= 0 ? dias : dias - 146096) / 146097;
    const long long doe = dias - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const long long y = yoe + era * 400 + (m <= 2);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", y, m, d);
    return buf;
}

// 0 Monday … 6 Sunday.
inline int dia_semana(long long dias) {
    return static_cast<int>(((dias % 7) + 7 + 3) % 7);
}

inline const char *const kNombresF[] = {"María", "Lucía",    "Sofía",    "Inés",    "Ramona",
                                        "Belén", "Mónica",   "Verónica", "Ángela",  "Noemí",
                                        "Rocío", "Agustina", "Julieta",  "Dolores", "Pía"};
inline const char *const kNombresM[] = {"José",   "Martín",  "Ramón",     "Andrés", "Tomás",
                                        "Julián", "Nicolás", "Sebastián", "Héctor", "Joaquín",
                                        "Óscar",  "Iván",    "Matías",    "Rubén",  "Facundo"};
inline const char *const kApellidos[] = {
    "Peña",       "Núñez",     "Ibáñez",    "Muñoz",     "Gómez",    "Pérez",     "Fernández",
    "Giménez",    "Sánchez",   "Martínez",  "Domínguez", "Álvarez",  "Báez",      "Benítez",
    "Suárez",     "Ríos",      "Acuña",     "Cáceres",   "Quiñones", "Gutiérrez", "Vázquez",
    "Ramírez",    "Godoy",     "Ortiz",     "Castaño",   "Ferreyra", "Olmedo",    "Zárate",
    "Echeverría", "Ledesma",   "Maldonado", "Sosa",      "Villalba", "Ojeda",     "Montes de Oca",
    "Arrúa",      "Espíndola", "Ávila",     "Herrera",   "Luna"};
inline const char *const kObrasSociales[] = {
    "OSDE",   "Osde",         "Swiss Medical", "swiss medical", "Galeno",
    "IOMA",   "PAMI",         "Pami",          "Medifé",        "Medife",
    "OSECAC", "Sancor Salud", "Particular",    "OMINT",         "Federada Salud"};
inline const char *const kMotivos[] = {
    "Control", "Dolor lumbar",        "Cefalea",           "Control de presión arterial",
    "Fiebre",  "Tos persistente",     "Dolor abdominal",   "Resultados de análisis",
    "Mareos",  "Control de diabetes", "Dolor de garganta", "Certificado de aptitud"};
inline const char *const kDiagnosticos[] = {
    "Hipertensión arterial", "Lumbalgia mecánica", "Cefalea tensional", "Diabetes tipo 2",
    "Faringitis aguda",      "Gastritis",          "Ansiedad",          "Sin patología aguda",
    "Hipotiroidismo",        "Bronquitis aguda"};
inline const char *const kFrases[] = {
    "Refiere evolución favorable desde la última consulta, sin signos de alarma.",
    "Se indica control en treinta días con análisis de laboratorio completos.",
    "Presión arterial 130/85 mmHg, frecuencia cardíaca 78 por minuto, afebril.",
    "Se ajusta la medicación habitual y se explican pautas de alarma al paciente.",
    "Examen físico sin particularidades; abdomen blando, depresible e indoloro.",
    "Se solicita radiografía de columna lumbar y se indica reposo relativo.",
    "Buena adherencia al tratamiento; tolera la medicación sin efectos adversos.",
    "Se deriva a especialista para evaluación complementaria y seguimiento.",
    "Dieta hiposódica, actividad física moderada y control del peso corporal.",
    "Refiere dolor de intensidad moderada que cede parcialmente con analgésicos."};

} // namespace detail

// The rows of the data set, in a fixed order: `historia` gives every `historia_clinica` row
// (columnas_historia(), the patient's card first, then the consultations by date), `turnos`
// every appointment (columnas_turnos()). The names worth measuring are known afterwards.
class Generador {
  public:
    explicit Generador(Opciones o = {}) : o_(o), rng_(o.semilla) {
        hoy_ = detail::dias_desde_civil(o.anio, o.mes, o.dia);
        preparar_pacientes();
    }

    // The doctors' user names: accounts' e-mail addresses, so that the benchmarks can sign them
    // in at the central server.
    static std::string medico(int i) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "medico%02d@diez.example", i);
        return buf;
    }

    // A patient of the first doctor with the most consultations, and a search text that finds few.
    const std::string &paciente_mas_consultas() const { return pacientes_[mayor_].nombre; }
    std::string busqueda_rara() const { return pacientes_[mayor_].nombre.substr(0, 12); }
    std::string hoy() const { return detail::fecha(hoy_); }

    void historia(const std::function<void(const Fila &)> &fila) {
        std::mt19937_64 rng(o_.semilla ^ 0x68697374ull);
        const long long desde = hoy_ - 3652;
        for (const Paciente &p : pacientes_) {
            // The first visit anywhere in the ten years; the others after it, in order.
            const long long primera = desde + static_cast<long long>(rng() % 3600);
            std::vector<long long> dias(static_cast<std::size_t>(p.consultas));
            for (auto &d : dias)
                d = primera +
                    static_cast<long long>(
                        rng() % static_cast<std::uint64_t>(std::max<long long>(1, hoy_ - primera)));
            std::sort(dias.begin(), dias.end());
            fila(persona(p, {}, {}, {}, {}, {}, "1", momento(primera, 0)));
            for (std::size_t k = 0; k < dias.size(); ++k) {
                fila(persona(
                    p, detail::kMotivos[rng() % std::size(detail::kMotivos)], texto(rng, 3),
                    detail::kDiagnosticos[rng() % std::size(detail::kDiagnosticos)], texto(rng, 2),
                    texto(rng, 3), "0", momento(dias[k], static_cast<int>(k % 40) + 1)));
            }
        }
    }

    void turnos(const std::function<void(const Fila &)> &fila) {
        std::mt19937_64 rng(o_.semilla ^ 0x7475726eull);
        const long long desde = hoy_ - 3652, hasta = hoy_ + 60;
        // Working days (no Sundays; Saturdays half), the same number for each doctor each day.
        std::vector<long long> dias;
        for (long long d = desde; d <= hasta; ++d) {
            if (detail::dia_semana(d) != 6)
                dias.push_back(d);
        }
        const long long por_dia_medico = o_.turnos / (static_cast<long long>(dias.size()) * 5);
        long long resto = o_.turnos - por_dia_medico * static_cast<long long>(dias.size()) * 5;
        std::vector<int> franjas(48);
        for (const long long d : dias) {
            const std::string f = detail::fecha(d);
            const std::string creado = f + " 07:30:00";
            for (int m = 0; m < 5; ++m) {
                long long n = por_dia_medico + (resto > 0 ? 1 : 0);
                if (resto > 0)
                    --resto;
                for (int i = 0; i < 48; ++i)
                    franjas[static_cast<std::size_t>(i)] = i;
                for (int i = 47; i > 0; --i)
                    std::swap(franjas[static_cast<std::size_t>(i)],
                              franjas[static_cast<std::size_t>(rng() % (i + 1))]);
                n = std::min<long long>(n, 48);
                for (long long i = 0; i < n; ++i) {
                    const int franja = franjas[static_cast<std::size_t>(i)];
                    char hora[16];
                    std::snprintf(hora, sizeof hora, "%02d:%02d", 8 + franja / 4,
                                  (franja % 4) * 15);
                    const Paciente &p = pacientes_[static_cast<std::size_t>(
                        m + 5 * static_cast<int>(
                                    rng() % static_cast<std::uint64_t>(pacientes_.size() / 5)))];
                    fila({p.nombre, p.nro_id, p.contacto, p.email, f, std::string(hora),
                          std::string(detail::kMotivos[rng() % std::size(detail::kMotivos)]),
                          estado_turno(rng, d), std::string("verde"), medico(m), Celda(),
                          std::string("bench"), creado, creado});
                }
            }
        }
    }

  private:
    struct Paciente {
        std::string nombre, fecha_nac, sexo, nro_id, contacto, direccion, email, obra_social,
            num_afiliado, profesion, estado;
        int medico = 0;
        int consultas = 1;
    };

    void preparar_pacientes() {
        std::vector<std::unordered_set<std::string>> usados(5);
        pacientes_.resize(static_cast<std::size_t>(o_.pacientes));
        for (int i = 0; i < o_.pacientes; ++i) {
            Paciente &p = pacientes_[static_cast<std::size_t>(i)];
            p.medico = i % 5;
            const bool mujer = rng_() % 2 == 0;
            const char *nombre = mujer ? detail::kNombresF[rng_() % std::size(detail::kNombresF)]
                                       : detail::kNombresM[rng_() % std::size(detail::kNombresM)];
            const char *ap1 = detail::kApellidos[rng_() % std::size(detail::kApellidos)];
            const char *ap2 = detail::kApellidos[rng_() % std::size(detail::kApellidos)];
            p.nombre = std::string(nombre) + " " + ap1 + " " + ap2;
            for (int n = 2; !usados[static_cast<std::size_t>(p.medico)].insert(p.nombre).second;
                 ++n) {
                p.nombre = std::string(nombre) + " " + ap1 + " " + ap2 + " " + std::to_string(n);
            }
            p.sexo = mujer ? "Femenino" : "Masculino";
            p.fecha_nac = detail::fecha(detail::dias_desde_civil(1930, 1, 1) +
                                        static_cast<long long>(rng_() % 32000));
            p.nro_id = std::to_string(10'000'000 + (static_cast<long long>(i) * 7919) % 89'000'000);
            p.contacto = "11 4" + std::to_string(100'000 + rng_() % 900'000) + "0";
            p.direccion = std::string("Calle ") + ap2 + " " + std::to_string(1 + rng_() % 3000);
            p.email = "paciente" + std::to_string(i) + "@correo.example";
            p.obra_social = detail::kObrasSociales[rng_() % std::size(detail::kObrasSociales)];
            p.num_afiliado = std::to_string(100'000'000 + rng_() % 900'000'000);
            p.profesion = i % 3 == 0 ? "Docente" : (i % 3 == 1 ? "Comerciante" : "Jubilada/o");
            p.estado = rng_() % 50 == 0 ? "exportado" : "activo";
            // A long tail: most patients a few consultations, some up to 200.
            const double u = static_cast<double>((rng_() >> 11) + 1) * 0x1.0p-53;
            p.consultas = static_cast<int>(std::min(200.0, 4.4 / std::pow(u, 1.0 / 1.3)));
            p.consultas = std::max(1, p.consultas);
        }
        // Exactly the rows asked for: cards plus consultations.
        long long total = o_.pacientes;
        for (const auto &p : pacientes_)
            total += p.consultas;
        while (total != o_.filas) {
            Paciente &p = pacientes_[rng_() % pacientes_.size()];
            if (total < o_.filas && p.consultas < 200) {
                ++p.consultas;
                ++total;
            } else if (total > o_.filas && p.consultas > 1) {
                --p.consultas;
                --total;
            }
        }
        for (std::size_t i = 0; i < pacientes_.size(); i += 5) {
            if (pacientes_[i].consultas > pacientes_[mayor_].consultas)
                mayor_ = i;
        }
    }

    Fila persona(const Paciente &p, Celda motivo, Celda historia, Celda diagnostico, Celda plan,
                 Celda evolucion, const char *solo_paciente, std::string cuando) const {
        return {p.nombre,
                p.fecha_nac,
                p.sexo,
                p.nro_id,
                p.contacto,
                p.direccion,
                p.email,
                p.obra_social,
                p.num_afiliado,
                std::string("Argentina"),
                p.profesion,
                std::move(motivo),
                std::move(historia),
                std::move(diagnostico),
                std::move(plan),
                std::move(evolucion),
                std::string(solo_paciente),
                p.estado,
                std::move(cuando),
                medico(p.medico)};
    }

    static std::string texto(std::mt19937_64 &rng, int frases) {
        std::string t;
        for (int i = 0; i < frases; ++i) {
            if (i)
                t += ' ';
            t += detail::kFrases[rng() % std::size(detail::kFrases)];
        }
        return t;
    }

    static std::string momento(long long dia, int orden) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %02d:%02d:00", 8 + orden / 4 % 12, (orden % 4) * 15);
        return detail::fecha(dia) + buf;
    }

    std::string estado_turno(std::mt19937_64 &rng, long long dia) const {
        const int r = static_cast<int>(rng() % 100);
        if (dia < hoy_)
            return r < 78 ? "atendido" : r < 88 ? "cancelado" : r < 95 ? "pendiente" : "confirmado";
        return r < 70 ? "pendiente" : r < 95 ? "confirmado" : "cancelado";
    }

    Opciones o_;
    std::mt19937_64 rng_;
    long long hoy_ = 0;
    std::vector<Paciente> pacientes_;
    std::size_t mayor_ = 0;
};

// Inserts rows in multi-row statements (one round trip per batch on PostgreSQL).
inline void insertar_lotes(Database::Connection &c, const std::string &tabla,
                           const std::vector<std::string> &columnas,
                           const std::vector<db_backend::Params> &filas) {
    constexpr std::size_t kLote = 400;
    std::string cabeza = "INSERT INTO " + tabla + " (";
    for (std::size_t k = 0; k < columnas.size(); ++k)
        cabeza += (k ? ", " : "") + columnas[k];
    cabeza += ") VALUES ";
    for (std::size_t inicio = 0; inicio < filas.size(); inicio += kLote) {
        const std::size_t fin = std::min(filas.size(), inicio + kLote);
        std::string sql = cabeza;
        db_backend::Params params;
        for (std::size_t i = inicio; i < fin; ++i) {
            sql += i == inicio ? "(" : ", (";
            for (std::size_t k = 0; k < columnas.size(); ++k)
                sql += k ? ", ?" : "?";
            sql += ")";
            params.insert(params.end(), filas[i].begin(), filas[i].end());
        }
        c.execute(sql, params);
    }
}

// The data set written through the store's connection to the clinic database that `db`
// selects now (SQLite or PostgreSQL), in one unit of work per table.
inline void cargar(const Database &db, Generador &g) {
    const auto escribir =
        [&](const std::string &tabla, const std::vector<std::string> &columnas,
            const std::function<void(const std::function<void(const Fila &)> &)> &filas) {
            db.get_connection([&](Database::Connection &c) {
                std::vector<db_backend::Params> lote;
                filas([&](const Fila &f) {
                    db_backend::Params p;
                    for (const Celda &v : f) {
                        if (v)
                            p.emplace_back(*v);
                        else
                            p.emplace_back();
                    }
                    lote.push_back(std::move(p));
                    if (lote.size() == 20000) {
                        insertar_lotes(c, tabla, columnas, lote);
                        lote.clear();
                    }
                });
                insertar_lotes(c, tabla, columnas, lote);
            });
        };
    escribir("historia_clinica", columnas_historia(), [&](const auto &f) { g.historia(f); });
    escribir("turnos", columnas_turnos(), [&](const auto &f) { g.turnos(f); });
}

// The data set in the SQLite database `db` selects now, whose file is `archivo`: copied from the
// file that OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE names when it exists (the store then brings its
// schema up to date, as at a program's start), else written, and kept in that file when the
// variable is set. No connection may be open on `archivo` yet.
inline void preparar_sqlite(const Database &db, const std::string &archivo, Generador &g) {
    const char *guardada = std::getenv("OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE");
    if (guardada && *guardada && std::filesystem::exists(guardada)) {
        std::filesystem::create_directories(std::filesystem::path(archivo).parent_path());
        for (const char *resto : {"-wal", "-shm"})
            std::filesystem::remove(archivo + resto); // of an earlier file: never over the copy
        std::filesystem::copy_file(guardada, archivo,
                                   std::filesystem::copy_options::overwrite_existing);
        Database::olvidar_esquemas();
        db.get_connection([](Database::Connection &) {});
        return;
    }
    cargar(db, g);
    if (guardada && *guardada) {
        db.get_connection(
            [](Database::Connection &c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
        std::filesystem::copy_file(archivo, guardada);
    }
}

// The same with COPY, on the PostgreSQL database of `dsn` (whose tables exist already). The
// table of current rows and its trigger are dropped first, so that the rows go in without a
// trigger call each: the caller forgets the known schemas (Database::olvidar_esquemas()) and
// opens a connection, which builds the table again from the rows, as for a database of an
// earlier version.
inline void cargar_copy(const std::string &dsn, Generador &g) {
    PGconn *conn = PQconnectdb(dsn.c_str());
    struct Cerrar {
        PGconn *c;
        ~Cerrar() { PQfinish(c); }
    } cerrar{conn};
    if (PQstatus(conn) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(conn));
    PGresult *sin_actuales = PQexec(conn, "DROP TRIGGER IF EXISTS pacientes_actuales ON "
                                          "historia_clinica; DROP TABLE IF EXISTS "
                                          "pacientes_actuales");
    const bool quitadas = PQresultStatus(sin_actuales) == PGRES_COMMAND_OK;
    PQclear(sin_actuales);
    if (!quitadas)
        throw std::runtime_error(PQerrorMessage(conn));
    const auto copiar =
        [&](const std::string &tabla, const std::vector<std::string> &columnas,
            const std::function<void(const std::function<void(const Fila &)> &)> &filas) {
            std::string sql = "COPY " + tabla + " (";
            for (std::size_t k = 0; k < columnas.size(); ++k)
                sql += (k ? ", " : "") + columnas[k];
            sql += ") FROM STDIN";
            PGresult *r = PQexec(conn, sql.c_str());
            const bool listo = PQresultStatus(r) == PGRES_COPY_IN;
            PQclear(r);
            if (!listo)
                throw std::runtime_error(PQerrorMessage(conn));
            std::string buf;
            const auto enviar = [&] {
                if (PQputCopyData(conn, buf.data(), static_cast<int>(buf.size())) != 1)
                    throw std::runtime_error(PQerrorMessage(conn));
                buf.clear();
            };
            filas([&](const Fila &f) {
                for (std::size_t k = 0; k < f.size(); ++k) {
                    if (k)
                        buf += '\t';
                    if (!f[k]) {
                        buf += "\\N";
                        continue;
                    }
                    for (const char ch : *f[k]) {
                        if (ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r')
                            buf += '\\';
                        buf += ch == '\n' ? 'n' : ch == '\r' ? 'r' : ch == '\t' ? 't' : ch;
                    }
                }
                buf += '\n';
                if (buf.size() > (1 << 20))
                    enviar();
            });
            enviar();
            if (PQputCopyEnd(conn, nullptr) != 1)
                throw std::runtime_error(PQerrorMessage(conn));
            r = PQgetResult(conn);
            const bool bien = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!bien)
                throw std::runtime_error(PQerrorMessage(conn));
            while ((r = PQgetResult(conn)))
                PQclear(r);
        };
    copiar("historia_clinica", columnas_historia(), [&](const auto &f) { g.historia(f); });
    copiar("turnos", columnas_turnos(), [&](const auto &f) { g.turnos(f); });
    PQclear(PQexec(conn, "ANALYZE"));
}

} // namespace ostrevia::bench::diez_anios
