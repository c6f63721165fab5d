// Issuing a document from a consultation with a logo on the letterhead (aim: under 50 ms): the
// stored row with its snapshot and the one-page PDF, on the clinic's SQLite file; and a reprint.
// Figures only; nothing is asserted.

#include <benchmark/benchmark.h>
#include <png.h>

#include <nlohmann/json.hpp>
#include <random>

#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "records/documentos.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using Json = nlohmann::ordered_json;

// A photograph-like 800 x 400 PNG (noise compresses badly, so the file is large).
std::string logo_png() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 800;
    image.height = 400;
    image.format = PNG_FORMAT_RGB;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<char>(i % 3 == 0 ? rng() % 64 : (i / 2400) % 256);
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

struct Fixture {
    testing::TempDir dir;
    std::shared_ptr<const Config> config = testing::install_test_config(dir.path(), {});
    Json registro;
    Fixture() {
        const std::string logo = logo_png();
        std::printf("logo PNG de %zu bytes\n", logo.size());
        bench::installation_db().guardar_membrete({{"nombre_impreso", "Clínica del Sur"},
                                                   {"direccion", "Av. Siempreviva 742"},
                                                   {"localidad", "Rosario"},
                                                   {"telefono", "341-555-0101"},
                                                   {"email", "turnos@sur.test"}},
                                                  Database::Logo{logo, "image/png"}, false,
                                                  "admin@x.test");
        bench::installation_db().guardar_datos_profesionales(
            "ana@x.test",
            {{"nombre_impreso", "Dra. Ana Pérez"},
             {"especialidad", "Clínica médica"},
             {"matriculas", "M.N. 123456 - M.P. 7890"}},
            "ana@x.test");
        const long long id = bench::installation_db().crear_consulta(
            {{"nombre", "José Núñez"}, {"usuario", "ana@x.test"}, {"nro_id", "30111222"}});
        const auto r = documentos::preparar(
            bench::installation_db().get_consulta_by_id(id),
            {{"tipo", "certificado"},
             {"texto", "Cursa un cuadro respiratorio agudo.\nDebe guardar reposo."},
             {"dias_reposo", "3"},
             {"desde", ""}},
            "ana@x.test", "Clínica", "Ana");
        registro = *r.value;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_EmitirConLogo(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        const auto emitido = documentos::emitir(bench::installation_db(), f.registro);
        benchmark::DoNotOptimize(emitido.pdf.size());
    }
}
BENCHMARK(BM_EmitirConLogo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReimprimirConLogo(benchmark::State &state) {
    Fixture &f = fixture();
    const Json doc = documentos::emitir(bench::installation_db(), f.registro).documento;
    for (auto _ : state)
        benchmark::DoNotOptimize(documentos::reimprimir(bench::installation_db(), doc).size());
}
BENCHMARK(BM_ReimprimirConLogo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
