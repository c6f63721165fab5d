#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.hpp"
#include "util/downloads.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;

TEST(SafeDownloadName, KeepsThePlainNameAndNothingThatLeavesTheFolder) {
    const struct {
        const char *suggested;
        const char *expected;
    } cases[] = {
        {"informe.pdf", "informe.pdf"},
        {"Historia clínica de Pérez.pdf", "Historia clínica de Pérez.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\autoexec.bat", "autoexec.bat"},
        {"carpeta/", "descarga"},
        {"..", "descarga"},
        {".bashrc", "bashrc"},
        {"  . oculto.txt ", "oculto.txt"},
        {"a\nb\tc\x7f.pdf", "abc.pdf"},
        {"", "descarga"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(UniqueDownloadPath, AddsANumberBeforeTheExtensionUntilTheNameIsFree) {
    testing::TempDir dir;
    auto touch = [&](const std::string &name) { std::ofstream(dir.file(name)) << "x"; };

    EXPECT_EQ(util::unique_download_path(dir.path(), "informe.pdf"), dir.file("informe.pdf"));
    touch("informe.pdf");
    EXPECT_EQ(util::unique_download_path(dir.path(), "informe.pdf"), dir.file("informe (1).pdf"));
    touch("informe (1).pdf");
    EXPECT_EQ(util::unique_download_path(dir.path(), "informe.pdf"), dir.file("informe (2).pdf"));

    touch("notas");
    EXPECT_EQ(util::unique_download_path(dir.path(), "notas"), dir.file("notas (1)"));
    touch("copia.tar.gz");
    EXPECT_EQ(util::unique_download_path(dir.path(), "copia.tar.gz"), dir.file("copia.tar (1).gz"));
    // A dangling link is a taken name too: saving through it would write elsewhere.
    fs::create_symlink(dir.file("no-existe"), dir.file("enlace.pdf"));
    EXPECT_EQ(util::unique_download_path(dir.path(), "enlace.pdf"), dir.file("enlace (1).pdf"));
}

TEST(PrepareDownloadFolder, PrefersTheDesktopsFolderThenAnExistingHomeFolder) {
    testing::TempDir home;
    const std::string special = home.file("Mis descargas/pdf");

    // The desktop's configured folder wins and is created with its parents.
    EXPECT_EQ(util::prepare_download_folder(special, home.path()), special);
    EXPECT_TRUE(fs::is_directory(special));

    // Without one: ~/Descargas, created when neither folder exists.
    EXPECT_EQ(util::prepare_download_folder("", home.path()), home.file("Descargas"));
    EXPECT_TRUE(fs::is_directory(home.file("Descargas")));

    // An existing ~/Downloads is used when there is no ~/Descargas.
    testing::TempDir english;
    fs::create_directory(english.file("Downloads"));
    EXPECT_EQ(util::prepare_download_folder("", english.path()), english.file("Downloads"));
    EXPECT_FALSE(fs::exists(english.file("Descargas")));

    // A folder that cannot be made gives an empty answer.
    std::ofstream(home.file("archivo")) << "x";
    EXPECT_EQ(util::prepare_download_folder(home.file("archivo/sub"), home.path()), "");
}

} // namespace
} // namespace ostrevia
