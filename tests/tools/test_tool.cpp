// Test aid for the browser tests (never installed): acts on the data folder of a running
// ostrevia-server through the real stores, with the same environment the server got.
//   ostrevia-test-tool cookie   PROGRAM_DIR USERNAME ROLE [CLINIC] [DOCTOR]
//                                                                      a session cookie value (a
//                                                                      secretary bound to DOCTOR)
//   ostrevia-test-tool medico   PROGRAM_DIR USERNAME NAME ROOM         a local doctor + staff entry
//   ostrevia-test-tool paciente PROGRAM_DIR NAME DOCTOR ID PHONE EMAIL a patient card
//   ostrevia-test-tool device   PROGRAM_DIR NAME [DOCTOR]              a TV device; prints its
//   token ostrevia-test-tool turno    PROGRAM_DIR DATE HOUR DOCTOR PATIENT [PHONE] [EMAIL] [STATE]
//                                                                      an appointment; prints its
//                                                                      id
//   ostrevia-test-tool ver-turno PROGRAM_DIR ID                        an appointment as JSON
//   ostrevia-test-tool pacientes PROGRAM_DIR DOCTOR COUNT              COUNT patient cards in one
//                                                                      transaction: "Paciente
//                                                                      00001"..., DNI 20000001...
//   ostrevia-test-tool turnos   PROGRAM_DIR DATE DOCTOR COUNT          COUNT pending appointments
//                                                                      that day, "Turno 00001"...
//   ostrevia-test-tool nube     PROGRAM_DIR CLINIC                     cloud backup on, the main
//                                                                      database's clinic CLINIC
//                                                                      and upload credentials

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "accounts/request_context.hpp"
#include "accounts/session_store.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "support/http_support.hpp"
#include "util/random.hpp"
#include "web/session.hpp"

namespace {

using namespace ostrevia;

int usage() {
    std::cerr
        << "uso: ostrevia-test-tool "
           "cookie|medico|paciente|pacientes|device|voz|turno|turnos|ver-turno|nube CARPETA ..."
        << std::endl;
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 3)
        return usage();
    ConfigSources sources = Config::build_sources();
    sources.program_dir = a[1];
    std::ostringstream quiet;
    sources.out = &quiet;
    const auto config = std::make_shared<const Config>(Config::load(std::move(sources)));
    install_config(config);
    const std::string &cmd = a[0];
    if (cmd == "cookie" && a.size() >= 4) {
        const web::SessionCodec codec(config->SECRET_KEY, config->PERMANENT_SESSION_LIFETIME);
        auto session = testing::signed_in_session(a[2], a[3], a.size() > 4 ? a[4] : "default");
        if (a.size() > 5)
            session["medico_asignado"] = a[5];
        // Open on the server side too, in the store the server reads.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string sid = util::to_hex(util::random_bytes(16));
        SqliteSessionStore(SqliteSessionStore::path_in(config->DATA_DIR)).add(sid, now);
        session["_sid"] = sid;
        session["_signed_in"] = now;
        std::cout << codec.encode(session) << std::endl;
        return 0;
    }
    if (cmd == "medico" && a.size() >= 5) {
        const auto r = auth_service().crear_usuario(a[2], "clave-de-prueba", "medico", a[3],
                                                    std::nullopt, "default", a[4]);
        if (!r.ok)
            std::cerr << r.message << std::endl;
        tenant_registry::guardar_staff("default", a[2], a[3], a[4], std::string("medico"));
        return r.ok ? 0 : 1;
    }
    if (cmd == "paciente" && a.size() >= 7) {
        const Database db(request_context::records_of(request_context::Lugares::of(*config),
                                                      "default", std::nullopt));
        db.crear_paciente({{"nombre", a[2]},
                           {"usuario", a[3]},
                           {"nro_id", a[4]},
                           {"contacto", a[5]},
                           {"email", a[6]}});
        return 0;
    }
    if ((cmd == "turno" && a.size() >= 6) || (cmd == "ver-turno" && a.size() >= 3)) {
        const Database db(request_context::records_of(request_context::Lugares::of(*config),
                                                      "default", std::nullopt));
        if (cmd == "ver-turno") {
            std::cout << db.get_turno_by_id(std::stoll(a[2])).dump() << std::endl;
            return 0;
        }
        const auto opcional = [&](std::size_t i) { return a.size() > i ? a[i] : std::string(); };
        const std::string estado = opcional(8);
        std::cout << db.crear_turno({{"fecha", a[2]},
                                     {"hora", a[3]},
                                     {"medico", a[4]},
                                     {"paciente_nombre", a[5]},
                                     {"paciente_telefono", opcional(6)},
                                     {"paciente_email", opcional(7)},
                                     {"motivo", "Control"},
                                     {"estado", estado.empty() ? "pendiente" : estado},
                                     {"created_by", "semilla"}})
                  << std::endl;
        return 0;
    }
    if ((cmd == "pacientes" && a.size() >= 4) || (cmd == "turnos" && a.size() >= 5)) {
        // Many rows at once, for the long-list pages: one transaction, numbered names in order.
        const Database db(request_context::records_of(request_context::Lugares::of(*config),
                                                      "default", std::nullopt));
        const int count = std::stoi(a[cmd == "pacientes" ? 3 : 4]);
        db.get_connection([&](Database::Connection &c) {
            c.begin_immediate();
            for (int i = 1; i <= count; ++i) {
                char numero[16];
                std::snprintf(numero, sizeof numero, "%05d", i);
                if (cmd == "pacientes") {
                    c.execute("INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, "
                              "email, es_solo_paciente, "
                              "fecha_registro) VALUES (?, ?, ?, ?, ?, 1, '2024-05-05 10:00:00')",
                              {std::string("Paciente ") + numero, a[2],
                               std::to_string(20000000 + i), "011 4" + std::string(numero),
                               "p" + std::string(numero) + "@x.test"});
                } else {
                    char hora[8];
                    std::snprintf(hora, sizeof hora, "%02d:%02d", 8 + (i / 4) % 12, (i % 4) * 15);
                    c.execute(
                        "INSERT INTO turnos (paciente_nombre, paciente_telefono, paciente_email, "
                        "fecha, hora, "
                        "motivo, estado, tipo_consulta, medico, created_by) "
                        "VALUES (?, ?, ?, ?, ?, 'Control', 'pendiente', 'verde', ?, 'semilla')",
                        {std::string("Turno ") + numero, std::string("11 5555-1234"),
                         "t" + std::string(numero) + "@x.test", a[2], std::string(hora), a[3]});
                }
            }
        });
        return 0;
    }
    if (cmd == "nube" && a.size() >= 3) {
        settings::set("cloud_backup_enabled", true);
        settings::set("primary_clinica_id", a[2]);
        tenant_registry::guardar_backup_token(a[2], "token-de-prueba",
                                              "c2FsdA==", Fernet::generate_key());
        return 0;
    }
    // voz CARPETA TOKEN: the spoken call on for the device's screen.
    if (cmd == "voz" && a.size() >= 3) {
        return tenant_registry::guardar_voz_rpi(a[2], true, 80) ? 0 : 1;
    }
    if (cmd == "device" && a.size() >= 3) {
        const auto medico = a.size() > 3 ? std::optional<std::string>(a[3]) : std::nullopt;
        const auto r = auth_service().crear_rpi(a[2], "default", medico);
        if (!r.ok) {
            std::cerr << r.message << std::endl;
            return 1;
        }
        tenant_registry::guardar_rpi(*r.value, "default", a[2], std::nullopt, medico);
        std::cout << *r.value << std::endl;
        return 0;
    }
    return usage();
}
