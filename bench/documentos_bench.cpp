// Issuing a document from a consultation with a logo on the letterhead (aim: under 50 ms): the
// stored row with its snapshot and the one-page PDF, on the clinic's SQLite file; a reprint; and
// the preparing of a large logo on upload (decoding, averaging down to 1200 px, encoding again).
// Figures only; nothing is asserted.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "records/documentos.hpp"
#include "records/pdf/layout.hpp"
#include "support/images.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using Json = nlohmann::ordered_json;
using testing::Pattern;

struct Fixture {
    testing::TempDir dir;
    std::shared_ptr<const Config> config = testing::install_test_config(dir.path(), {});
    Json registro;
    Fixture() {
        // A photograph-like PNG (noise compresses badly, so the file is large), stored as the
        // upload stores it.
        const std::string original = testing::png_picture(800, 400, Pattern::noise);
        const pdf::PreparedImage logo = pdf::prepare_logo(original);
        std::printf("logo PNG de %zu bytes, guardado como %s de %zu bytes\n", original.size(),
                    logo.content_type.c_str(), logo.bytes.size());
        bench::installation_db().guardar_membrete({{"nombre_impreso", "Clínica del Sur"},
                                                   {"direccion", "Av. Siempreviva 742"},
                                                   {"localidad", "Rosario"},
                                                   {"telefono", "341-555-0101"},
                                                   {"email", "turnos@sur.test"}},
                                                  Database::Logo{logo.bytes, logo.content_type},
                                                  false, "admin@x.test");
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
        std::printf("certificado de %zu bytes\n",
                    documentos::emitir(bench::installation_db(), registro).pdf.size());
    }
};

Fixture &fixture() {
    // Built on the first call and shared by both benchmarks, so the setup runs once even though
    // the library may call each function several times to settle its iteration count.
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

// The largest logos an upload accepts: 4096 x 4096 pixels, as PNG and as JPEG.
void BM_PrepararLogo(benchmark::State &state) {
    const bool png = state.range(0) == 0;
    const std::string original = png ? testing::png_picture(4096, 4096, Pattern::gradient)
                                     : testing::jpeg_picture(4096, 4096, Pattern::gradient, 75);
    std::size_t stored = 0;
    for (auto _ : state) {
        stored = pdf::prepare_logo(original).bytes.size();
        benchmark::DoNotOptimize(stored);
    }
    state.SetLabel(std::string(png ? "PNG" : "JPEG") + " de " + std::to_string(original.size()) +
                   " bytes, guardado en " + std::to_string(stored));
}
BENCHMARK(BM_PrepararLogo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
