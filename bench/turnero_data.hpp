#pragma once
// The appointment data of the waiting-room and desk benchmarks: five doctors, a number of
// appointments a day over a range of days, written into whichever clinic database `where` names
// (a clinic id: its SQLite file; a session db_url: that PostgreSQL database).

#include <cstdio>
#include <string>

#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "desk/turnero_routes.hpp"

namespace ostrevia::bench {

inline const char *const kMedicos[] = {"ana@c.test", "beto@c.test", "caro@c.test", "dani@c.test",
                                       "eli@c.test"};

inline std::string hora_de(int i) {
    char buf[8];
    const int minutos = 8 * 60 + (i % 48) * 15;
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutos / 60, minutos % 60);
    return buf;
}

// A Buenos Aires landline, different for each appointment: its reminder has a WhatsApp link.
inline std::string telefono_de(int day, int i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "011 4%03d-%04d", (day * 7 + i) % 1000, 1000 + i);
    return buf;
}

// `per_day` appointments a day for `days` days starting `first_day` days from today, spread
// over the five doctors; days before today are attended, today has one call in progress.
inline void seed(const Database &where, int first_day, int days, int per_day) {
    where.get_connection([&](Database::Connection &c) {
        for (int d = 0; d < days; ++d) {
            const int offset = first_day + d;
            const std::string fecha = turnero_routes::fecha_local(offset);
            for (int i = 0; i < per_day; ++i) {
                std::string estado = offset < 0 ? "atendido" : "pendiente";
                if (offset == 0 && i < per_day / 4)
                    estado = "atendido";
                if (offset == 0 && i == per_day / 4)
                    estado = "confirmado";
                c.execute("INSERT INTO turnos (paciente_nombre, paciente_dni, paciente_telefono, "
                          "paciente_email, fecha, hora, motivo, estado, tipo_consulta, medico, "
                          "observaciones, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {"Paciente Núñez " + std::to_string(d) + "-" + std::to_string(i),
                           "30111222", telefono_de(d, i), "p" + std::to_string(i) + "@x.test",
                           fecha, hora_de(i / 5), "Control", estado, "verde", kMedicos[i % 5],
                           "Sin observaciones", "bench"});
            }
        }
    });
}

inline void seed(const std::string &clinica_id, int first_day, int days, int per_day) {
    seed(clinic_db(clinica_id), first_day, days, per_day);
}

} // namespace ostrevia::bench
