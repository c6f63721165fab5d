// The spoken call's sentence and its audio made by the real speech program (espeak-ng).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desk/voz.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(Voz, TheSentenceNamesTheDestinationAsTheScreenShowsIt) {
    struct Case {
        Json llamando;
        std::string frase;
    };
    const std::vector<Case> cases = {
        {{{"paciente_nombre", "Ana"}, {"consultorio", "Consultorio 3"}, {"medico_display", "X"}},
         "Ana, Consultorio 3"},
        {{{"paciente_nombre", "Ana"}, {"consultorio", nullptr}, {"medico_display", "Dra. Paz"}},
         "Ana, consultorio de la Dra. Paz"},
        {{{"paciente_nombre", "Ana"}, {"consultorio", ""}, {"medico_display", "Dr. Sol"}},
         "Ana, consultorio del Dr. Sol"},
        {{{"paciente_nombre", "Ana"}, {"medico_display", "lopez"}}, "Ana, consultorio de lopez"},
        {{{"paciente_nombre", "Ana"}, {"medico_display", nullptr}}, "Ana"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(voz::frase_llamado(k.llamando), k.frase) << k.llamando.dump();
}

// The real program, with a name that would be an option, a file to write and a command if it
// were ever read as anything but text: Spanish audio comes back, no such file appears, and the
// day's cache holds it under a digest while the folder of an earlier day is gone.
TEST(Voz, TheRealProgramSaysAHostileNameAsText) {
    testing::TempDir dir;
    const auto config = testing::install_test_config(
        dir.path(), {{"SECRET_KEY", "k"}, {"ESPEAK_NG_PATH", "espeak-ng"}});
    const fs::path viejo = fs::path(config->DATA_DIR) / "voz" / "2000-01-01";
    fs::create_directories(viejo);
    const fs::path marca = fs::path(dir.path()) / "escrito-por-la-voz.wav";
    const std::string hostil = "-w " + marca.string() + " 'Ana' \"Gómez\" $(touch " +
                               marca.string() + ") [[a]] <speak>Ñandú</speak>";
    const auto audio = voz::audio(hostil);
    ASSERT_TRUE(audio.ok) << audio.message;
    EXPECT_EQ(audio.value->substr(0, 4), "RIFF");
    EXPECT_EQ(audio.value->substr(8, 4), "WAVE");
    EXPECT_GT(audio.value->size(), 10000u); // seconds of speech, not an empty file
    EXPECT_FALSE(fs::exists(marca));
    EXPECT_FALSE(fs::exists(viejo));
    std::vector<std::string> nombres;
    for (const auto &f : fs::recursive_directory_iterator(fs::path(config->DATA_DIR) / "voz")) {
        if (f.is_regular_file())
            nombres.push_back(f.path().filename().string());
    }
    ASSERT_EQ(nombres.size(), 1u);
    EXPECT_EQ(nombres[0].size(), 64u + 4u);
    // Asked again: the same audio, from the cache.
    EXPECT_EQ(*voz::audio(hostil).value, *audio.value);
}

TEST(Voz, AMissingProgramIsReportedInSpanish) {
    testing::TempDir dir;
    testing::install_test_config(dir.path(),
                                 {{"SECRET_KEY", "k"}, {"ESPEAK_NG_PATH", "/nonexistent/espeak"}});
    const auto audio = voz::audio("Ana");
    EXPECT_FALSE(audio.ok);
    EXPECT_EQ(audio.message, "No se encontró el programa de voz (/nonexistent/espeak)");
}

} // namespace
} // namespace ostrevia
