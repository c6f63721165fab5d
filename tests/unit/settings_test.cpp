/*
 * Checks the settings store against the JSON file behind it, both through its own calls and by
 * changing that file from outside. Every case runs on a fixture with a fresh temporary folder,
 * whose configuration is installed before the body starts, so no case sees another's settings.
 * Reads must follow the file as it stands now and fall back to defaults when it is absent or
 * unusable. Writes must keep a fixed key order, carry unknown keys along, survive concurrent
 * callers and report failure by throwing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/settings.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

class SettingsTest : public ::testing::Test {
  protected:
    // Installing the configuration on this folder makes the store use the same settings.json that
    // file() names; it has to happen before the first get or set.
    void SetUp() override { testing::install_test_config(dir_.path(), {{"SECRET_KEY", "k"}}); }
    std::string file() const { return dir_.file("settings.json"); }
    std::string content() const {
        std::string s;
        util::read_file(file(), s);
        return s;
    }
    // Truncates and rewrites the file in place. The temporary stream is closed at the end of the
    // statement, so the text is on file before the next read.
    void write(const std::string &text) const { std::ofstream(file()) << text; }
    testing::TempDir dir_;
};

TEST_F(SettingsTest, DefaultsWithoutFile) {
    EXPECT_EQ(settings::get("cloud_backup_enabled"), json(false));
    EXPECT_EQ(settings::get("backup_secondary_dir"), json(""));
    EXPECT_EQ(settings::get("primary_clinica_id"), json(""));
    EXPECT_EQ(settings::get("no_such_key"), std::nullopt);
}

TEST_F(SettingsTest, FirstSetWritesAllDefaultsInOrderWithoutTrailingNewline) {
    settings::set("cloud_backup_enabled", true);
    // Compared as exact text, since parsing would hide the key order, the two-space indent and a
    // trailing newline.
    EXPECT_EQ(content(), "{\n"
                         "  \"backup_secondary_dir\": \"\",\n"
                         "  \"cloud_backup_enabled\": true,\n"
                         "  \"cloud_backup_last_status\": \"\",\n"
                         "  \"cloud_backup_last_at\": \"\",\n"
                         "  \"cloud_backup_last_error\": \"\",\n"
                         "  \"primary_clinica_id\": \"\"\n"
                         "}");
    EXPECT_EQ(settings::get("cloud_backup_enabled"), json(true));
}

TEST_F(SettingsTest, AFileChangedBySomeoneElseIsReadAgain) {
    settings::set("primary_clinica_id", "c1");
    EXPECT_EQ(settings::get("primary_clinica_id"), json("c1"));
    // Rewritten in place with another length, then replaced whole with the same length.
    write(R"({"primary_clinica_id": "clinica-2"})");
    EXPECT_EQ(settings::get("primary_clinica_id"), json("clinica-2"));
    // "clinica-2" and "clinica-3" have the same length, so the file size alone cannot reveal this
    // change. An empty string returned means the replacement succeeded.
    ASSERT_EQ(util::replace_file_atomically(file(), R"({"primary_clinica_id": "clinica-3"})"), "");
    EXPECT_EQ(settings::get("primary_clinica_id"), json("clinica-3"));
    std::filesystem::remove(file());
    EXPECT_EQ(settings::get("primary_clinica_id"), json(""));
    // What update() hands over is a copy: changing it without storing leaves the file's value.
    settings::update([](json &all) {
        // Returning false tells update() not to store the edited object.
        all["primary_clinica_id"] = "sin guardar";
        return false;
    });
    EXPECT_EQ(settings::get("primary_clinica_id"), json(""));
}

TEST_F(SettingsTest, BrokenFilesGiveDefaultsAndAreReplacedOnSet) {
    // The first and third texts are valid JSON but not objects; the second and the empty one do
    // not parse at all. All must behave like a missing file.
    for (const char *broken : {"[1, 2, 3]", "not json {", "\"text\"", ""}) {
        write(broken);
        EXPECT_EQ(settings::get("cloud_backup_enabled"), json(false)) << broken;
        settings::set("primary_clinica_id", "c1");
        const json stored = json::parse(content());
        // Six is the number of keys with defaults: setting one key writes the whole table and
        // keeps nothing of the broken text.
        EXPECT_EQ(stored.size(), 6u);
        EXPECT_EQ(stored["primary_clinica_id"], "c1");
        EXPECT_EQ(stored["cloud_backup_enabled"], false);
    }
}

TEST_F(SettingsTest, AccentedLettersAreWrittenAsThemselves) {
    settings::set("backup_secondary_dir", "/media/Copias de Información");
    EXPECT_NE(content().find("Copias de Información"), std::string::npos);
    EXPECT_EQ(settings::get("backup_secondary_dir"), json("/media/Copias de Información"));
}

TEST_F(SettingsTest, ExtraKeysAreCarriedAfterTheTableKeys) {
    write(R"({"zeta": 1, "cloud_backup_last_status": "ok", "alfa": [1]})");
    EXPECT_EQ(settings::get("zeta"), json(1));
    settings::set("cloud_backup_last_error", "fallo");
    const json stored = json::parse(content());
    std::vector<std::string> keys;
    for (const auto &[k, v] : stored.items())
        keys.push_back(k);
    // Known keys return to their table order, while the extra ones follow in the order the file
    // had, zeta before alfa. The ordered JSON type matters here: the default one would sort the
    // keys and hide a wrong order.
    EXPECT_EQ(keys, (std::vector<std::string>{"backup_secondary_dir", "cloud_backup_enabled",
                                              "cloud_backup_last_status", "cloud_backup_last_at",
                                              "cloud_backup_last_error", "primary_clinica_id",
                                              "zeta", "alfa"}));
    EXPECT_EQ(stored["cloud_backup_last_status"], "ok");
    EXPECT_EQ(stored["alfa"], json::array({1}));
}

// Each thread writes its own key, but all keys share one file, so every set is a read, change and
// write of the whole. Were two of them to interleave, one would write back a stale copy and undo
// the other's key. Each key must end at 24, the last of 25 rounds counted from 0.
TEST_F(SettingsTest, ConcurrentSetsLoseNoKey) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; ++r) {
                settings::set("clave_" + std::to_string(t), r);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(settings::get("clave_" + std::to_string(t)), json(kRounds - 1)) << t;
    }
    // No temporary file is left behind.
    int files = 0;
    // Counts names that begin with "settings.json", so a leftover with a suffix added to that name
    // would raise the count above one.
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().filename().string().rfind("settings.json", 0) == 0)
            ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsTest, WriteFailureReachesTheCaller) {
    std::filesystem::create_directory(file()); // a folder where the file should be
    EXPECT_THROW(settings::set("primary_clinica_id", "x"), std::runtime_error);
}

} // namespace
} // namespace ostrevia
