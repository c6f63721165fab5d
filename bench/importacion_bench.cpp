// The import of a clinic's patients through the real application over HTTP: a 50,000-patient
// CSV as an old spreadsheet saves it (Windows-1252, ";" between fields, accents in the names),
// timed from the upload to the preview (aim: under 1 s) and from the confirmation to the end of
// the writing (aim: under 10 s on SQLite, under 30 s on PostgreSQL), on the clinic's SQLite file
// and, when OSTREVIA_BENCH_PG_DSN is set, on a PostgreSQL database (the session's `db_url`).
// Then the doctor's CSV export of those patients. Figures only; nothing is asserted.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_factory.hpp"
#include "clinical/database.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"
#include "util/random.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr int kPacientes = 50000;

double segundos(Clock::time_point desde) {
    return std::chrono::duration<double>(Clock::now() - desde).count();
}

// Windows-1252: "ñ" is 0xF1, "é" 0xE9, "á" 0xE1.
std::string planilla() {
    std::string out = "Apellido y nombre;DNI;Tel\xE9"
                      "fono;F. nac.;Obra social;Nro. afiliado;"
                      "Domicilio;E-mail\r\n";
    const char *apellidos[] = {"Pe\xF1"
                               "a",
                               "Nu\xF1"
                               "ez",
                               "G\xF3"
                               "mez",
                               "Mart\xED"
                               "nez",
                               "Fern\xE1"
                               "ndez"};
    for (int i = 0; i < kPacientes; ++i) {
        out += std::string(apellidos[i % 5]) + ", Paciente " + std::to_string(i) + ";" +
               std::to_string(20000000 + i) + ";+54 11 " + std::to_string(40000000 + i) + ";" +
               std::to_string(1 + i % 28) + "/" + std::to_string(1 + i % 12) + "/" +
               std::to_string(1940 + i % 80) + ";OSDE;" + std::to_string(900000 + i) + ";\"Calle " +
               std::to_string(i) + ", piso 2\";p" + std::to_string(i) + "@correo.test\r\n";
    }
    return out;
}

void medir(testing::ServerThread &server, const std::string &nombre, const json &extra,
           const std::string &csv) {
    testing::HttpClient c(server.port());
    const std::string medico = "medico-" + util::uuid4_hex().substr(0, 8) + "@x.test";
    json session = testing::signed_in_session(medico, "medico");
    session.update(extra);
    c.set_cookie("session", testing::make_session_cookie(server.app(), session));

    auto inicio = Clock::now();
    const auto subida = c.post_multipart("/pacientes/importar", {},
                                         {{"archivo", "pacientes.csv", "text/csv", csv}});
    const std::string id = subida.header("location").substr(std::string("/importaciones/").size());
    const json vista = c.get("/api/importaciones/" + id).json();
    const double vista_previa = segundos(inicio);

    std::vector<std::pair<std::string, std::string>> form;
    for (std::size_t i = 0; i < vista["mapeo"].size(); ++i)
        form.emplace_back("columna_" + std::to_string(i), vista["mapeo"][i].get<std::string>());
    inicio = Clock::now();
    c.post_form("/importaciones/" + id + "/confirmar", form);
    json fin;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fin = c.get("/api/importaciones/" + id).json();
    } while (fin["estado"] == "en_curso");
    const double importacion = segundos(inicio);

    inicio = Clock::now();
    const auto exportado = c.get("/pacientes/exportar.csv");
    const double exportacion = segundos(inicio);

    std::cout << nombre << ": vista previa " << vista_previa << " s (objetivo < 1 s), "
              << "importación " << importacion << " s (" << fin["estado"].get<std::string>() << ", "
              << fin["creados"] << " creados, " << fin["rechazados"] << " rechazados), exportación "
              << exportacion << " s (" << exportado.body.size() / 1024 << " KiB)" << std::endl;
}

} // namespace
} // namespace ostrevia

int main() {
    using namespace ostrevia;
    testing::TempDir dir;
    const auto config = testing::install_test_config(dir.path(), {{"SECRET_KEY", "bench"}});
    testing::ServerThread server(create_app(*config));
    const std::string csv = planilla();
    std::cout << "Archivo: " << kPacientes << " pacientes, " << csv.size() / 1024
              << " KiB, Windows-1252, separador ';'" << std::endl;
    medir(server, "SQLite", json::object(), csv);
    if (const char *dsn = std::getenv("OSTREVIA_BENCH_PG_DSN"); dsn && *dsn) {
        medir(server, "PostgreSQL", {{"db_url", dsn}}, csv);
    } else {
        std::cout << "OSTREVIA_BENCH_PG_DSN no definido: solo SQLite" << std::endl;
    }
    return 0;
}
