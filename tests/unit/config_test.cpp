/*
 * These tests drive Config::load and installed_resource_dir against throwaway directories and
 * hand-built environment maps, so no result depends on the real process environment. Most go
 * through the local load helper, which treats a temporary directory as the program folder and
 * captures what the loader prints. Tests that need a resource folder, or a packaged run with its
 * own data directory, fill ConfigSources themselves. Many pass SECRET_KEY=k so that loading does
 * not generate a key; the tests about key creation leave it out or blank.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

using testing::TempDir;

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// closed before the caller loads anything. Binary mode keeps the bytes exact, and an existing file
// is replaced, which the version test relies on when it rewrites VERSION.
void write(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read(const std::string &path) {
    std::string s;
    util::read_file(path, s);
    return s;
}

// Runs one load with dir as the program folder. The text printed during the load replaces *out
// instead of being appended, so a second call with the same string shows only its own output. If
// the load throws, *out keeps its old value.
Config load(const TempDir &dir, std::map<std::string, std::string> env, std::string *out = nullptr,
            bool packaged = false) {
    ConfigSources src;
    src.program_dir = dir.path();
    src.packaged = packaged;
    src.env = Environment::from_map(std::move(env));
    // The loader receives a pointer to this stream, so it has to stay alive until Config::load
    // returns.
    std::ostringstream captured;
    src.out = &captured;
    Config c = Config::load(std::move(src));
    if (out)
        *out = captured.str();
    return c;
}

struct DotenvCase {
    const char *line;
    const char *name;
    // nullopt means the name must not be set at all, while an empty string means it is set with an
    // empty value, as with the line "G=".
    std::optional<std::string> expected;
};

class DotenvTest : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(DotenvTest, LineIsReadAsDocumented) {
    TempDir dir;
    write(dir.file(".env"), std::string(GetParam().line) + "\n");
    const Config c = load(dir, {{"SECRET_KEY", "k"}});
    EXPECT_EQ(c.env.get(GetParam().name), GetParam().expected) << GetParam().line;
}

// The rows fix how little syntax is understood: the name ends at the first '=', so F keeps
// "a=b=c"; blanks around name and value go; E loses both layers of quotes. A later '#' stays in
// the value, "export" stays part of the name, and $HOME is not expanded. The commented line
// appears twice to show that neither "H" nor "#H" gets set.
INSTANTIATE_TEST_SUITE_P(
    Lines, DotenvTest,
    ::testing::Values(
        DotenvCase{"A=plain", "A", "plain"}, DotenvCase{"  B =  spaced  ", "B", "spaced"},
        DotenvCase{"C=\"double\"", "C", "double"}, DotenvCase{"D='single'", "D", "single"},
        DotenvCase{"E=\"'both'\"", "E", "both"}, DotenvCase{"F=a=b=c", "F", "a=b=c"},
        DotenvCase{"G=", "G", ""}, DotenvCase{"#H=commented", "H", std::nullopt},
        DotenvCase{"#H=commented", "#H", std::nullopt},
        DotenvCase{"I_no_equals", "I_no_equals", std::nullopt},
        DotenvCase{"J=value # not a comment", "J", "value # not a comment"},
        DotenvCase{"export K=1", "export K", "1"}, DotenvCase{"L=$HOME", "L", "$HOME"}));

TEST(DotenvFile, EnvironmentAndFirstLineWin) {
    TempDir dir;
    write(dir.file(".env"), "X=from_file\nY=first\nY=second\n");
    // X is in both places and keeps the environment's value; Y is only in the file, where the
    // repeated line does not replace the first.
    const Config c = load(dir, {{"SECRET_KEY", "k"}, {"X", "from_env"}});
    EXPECT_EQ(c.env.get("X"), "from_env");
    EXPECT_EQ(c.env.get("Y"), "first");
}

TEST(DotenvFile, KeysSeeTheirVariablesFromDotenv) {
    TempDir dir;
    write(dir.file(".env"),
          "SECRET_KEY=from-dotenv\nPOSTGRES_DSN=host=x\nFERNET_KEY=abc\nBACKUP_INTERVAL=60\n");
    // With an empty environment every value checked below has to come from the file. POSTGRES_DSN
    // alone is enough to switch the backend to postgresql.
    const Config c = load(dir, {});
    EXPECT_EQ(c.SECRET_KEY, "from-dotenv");
    EXPECT_EQ(c.DATABASE_BACKEND, "postgresql");
    EXPECT_EQ(c.BACKUP_INTERVAL, 60);
    EXPECT_EQ(c.env.get("FERNET_KEY"), "abc");
    // A key supplied through .env counts as configured, so no key file is written.
    EXPECT_FALSE(std::filesystem::exists(dir.file(".secret_key")));
}

TEST(DotenvFile, InvalidUtf8StopsTheStart) {
    TempDir dir;
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so the line cannot be taken as text.
    write(dir.file(".env"), "A=\xff\xfe\n");
    EXPECT_THROW(load(dir, {}), ConfigError);
}

// A missing .env is accepted, as the tests that never write one show; one that exists but cannot
// be read is an error.
TEST(DotenvFile, UnreadableFileStopsTheStart) {
    TempDir dir;
    std::filesystem::create_directory(dir.file(".env")); // exists, cannot be read as a file
    EXPECT_THROW(load(dir, {}), ConfigError);
}

TEST(SecretKey, CreatedOnceWithModeAndWarningThenReused) {
    TempDir dir;
    std::string out;
    const Config first = load(dir, {}, &out);
    const std::string path = dir.file(".secret_key");
    EXPECT_EQ(first.SECRET_KEY.size(), 64u);
    EXPECT_EQ(first.SECRET_KEY.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read(path), first.SECRET_KEY); // no line end
    struct stat st {};
    // Fatal on failure, because the mode checked next means nothing if stat did not fill the
    // structure.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(out, "ADVERTENCIA: SECRET_KEY no configurado en .env. Se generó una clave nueva y se "
                   "guardó en " +
                       path + ". Configurá SECRET_KEY explícitamente en el .env de producción.\n");

    // Same directory, so this load finds the key file left by the first one. It must return that
    // key and print no warning.
    const Config second = load(dir, {}, &out);
    EXPECT_EQ(second.SECRET_KEY, first.SECRET_KEY);
    EXPECT_EQ(out, "");
}

// Both sources hold only blanks: neither may be used as a key, and the blank file is overwritten
// with the newly generated one.
TEST(SecretKey, BlankValuesCountAsUnset) {
    TempDir dir;
    write(dir.file(".secret_key"), "  \n ");
    std::string out;
    const Config c = load(dir, {{"SECRET_KEY", "   "}}, &out);
    EXPECT_EQ(c.SECRET_KEY.size(), 64u);
    EXPECT_EQ(read(dir.file(".secret_key")), c.SECRET_KEY);
    EXPECT_NE(out.find("ADVERTENCIA: SECRET_KEY"), std::string::npos);
}

TEST(SecretKey, EnvironmentIsTrimmedAndWins) {
    TempDir dir;
    write(dir.file(".secret_key"), "stored");
    EXPECT_EQ(load(dir, {{"SECRET_KEY", "  env-key \n"}}).SECRET_KEY, "env-key");
    // Still "stored", which also shows that the load before it used the environment's key without
    // writing it over the file.
    EXPECT_EQ(load(dir, {}).SECRET_KEY, "stored");
}

struct KeyCase {
    std::map<std::string, std::string> env;
    // Turns the setting under test into a string, so that text, numbers and flags can share one
    // table.
    std::function<std::string(const Config &)> read;
    std::string expected;
};

TEST(ConfigKeys, ValuesFollowTheirRules) {
    auto backend = [](const Config &c) { return c.DATABASE_BACKEND; };
    auto secure = [](const Config &c) { return std::string(c.SESSION_COOKIE_SECURE ? "1" : "0"); };
    const std::vector<KeyCase> cases = {
        {{}, backend, "sqlite"},
        {{{"POSTGRES_DSN", " host=db "}}, backend, "postgresql"},
        {{{"POSTGRES_DSN", "host=db"}, {"DATABASE_BACKEND", "SQLITE"}}, backend, "sqlite"},
        {{{"DATABASE_BACKEND", " PostgreSQL "}}, backend, "postgresql"},
        {{{"POSTGRES_DSN", " host=db "}},
         [](const Config &c) { return c.POSTGRES_DSN; },
         "host=db"},
        {{{"LICENSE_SERVER_URL", "https://c.example//"}},
         [](const Config &c) { return c.LICENSE_SERVER_URL; },
         "https://c.example"},
        {{{"APP_BASE_URL", "http://h:1/"}},
         [](const Config &c) { return c.APP_BASE_URL; },
         "http://h:1"},
        {{}, [](const Config &c) { return c.APP_BASE_URL; }, "http://127.0.0.1:5001"},
        {{{"PG_DUMP_PATH", "   "}}, [](const Config &c) { return c.PG_DUMP_PATH; }, "pg_dump"},
        {{{"PSQL_PATH", " /opt/psql "}}, [](const Config &c) { return c.PSQL_PATH; }, "/opt/psql"},
        {{{"SESSION_COOKIE_SECURE", "TrUe"}}, secure, "1"},
        {{{"SESSION_COOKIE_SECURE", "1"}}, secure, "0"},
        {{}, secure, "0"},
        {{{"BACKUP_INTERVAL", " 90 "}},
         [](const Config &c) { return std::to_string(c.BACKUP_INTERVAL); },
         "90"},
        {{}, [](const Config &c) { return std::to_string(c.BACKUP_INTERVAL); }, "1800"},
        {{{"RPI_SSH_DEFAULT_USER", " pi "}},
         [](const Config &c) { return c.RPI_SSH_DEFAULT_USER; },
         "pi"},
        {{}, [](const Config &c) { return c.CHARTJS_DIR; }, "/usr/share/javascript/chart.js"},
        {{{"CHARTJS_DIR", " /opt/chart "}},
         [](const Config &c) { return c.CHARTJS_DIR; },
         "/opt/chart"},
        {{{"CHARTJS_DIR", "  "}},
         [](const Config &c) { return c.CHARTJS_DIR; },
         "/usr/share/javascript/chart.js"},
        {{}, [](const Config &c) { return std::to_string(c.MAX_CONNECTIONS_PER_ADDRESS); }, "32"},
        {{{"MAX_CONNECTIONS_PER_ADDRESS", " 6 "}},
         [](const Config &c) { return std::to_string(c.MAX_CONNECTIONS_PER_ADDRESS); },
         "6"},
    };
    for (const auto &kc : cases) {
        // A fresh directory for each row keeps files from one load out of the next.
        TempDir dir;
        auto env = kc.env;
        env["SECRET_KEY"] = "k";
        EXPECT_EQ(kc.read(load(dir, env)), kc.expected);
    }
}

TEST(ConfigKeys, PathsLiveInTheDataDirectory) {
    TempDir dir;
    const Config c = load(dir, {{"SECRET_KEY", "k"}});
    EXPECT_EQ(c.DATA_DIR, dir.path());
    EXPECT_EQ(c.DATABASE_PATH, dir.file("historia_clinica.db"));
    EXPECT_EQ(c.USERS_DATABASE_PATH, dir.file("users.db"));
    EXPECT_EQ(c.BACKUP_DIR, dir.file("backups"));
    EXPECT_EQ(c.UPLOAD_FOLDER, dir.file("uploads"));
    EXPECT_EQ(c.MAX_CONTENT_LENGTH, 16 * 1024 * 1024);
    EXPECT_EQ(c.PERMANENT_SESSION_LIFETIME, std::chrono::hours(8));
    EXPECT_EQ(c.MAX_BACKUPS, 20);
}

// The empty string is rejected here instead of falling back to 1800, which applies when the
// variable is absent. "10.5" and "1e3" are numbers, but not written as whole ones.
TEST(ConfigKeys, BackupIntervalMustBeAWholeNumber) {
    for (const char *bad : {"", "abc", "10.5", "1e3", "--1"}) {
        TempDir dir;
        EXPECT_THROW(load(dir, {{"SECRET_KEY", "k"}, {"BACKUP_INTERVAL", bad}}), ConfigError)
            << bad;
    }
}

// Zero and negative values parse as whole numbers, so they test the lower bound of 1, while "abc"
// and "2.5" test the format.
TEST(ConfigKeys, ConnectionsPerAddressMustBeAPositiveWholeNumber) {
    for (const char *bad : {"0", "-3", "abc", "2.5"}) {
        TempDir dir;
        EXPECT_THROW(load(dir, {{"SECRET_KEY", "k"}, {"MAX_CONNECTIONS_PER_ADDRESS", bad}}),
                     ConfigError)
            << bad;
    }
}

TEST(Version, FirstNonBlankCandidateElseDevVersion) {
    TempDir dir;
    EXPECT_EQ(load(dir, {{"SECRET_KEY", "k"}}).APP_VERSION, "0.0.0-dev");
    write(dir.file("VERSION"), "  \n");
    EXPECT_EQ(load(dir, {{"SECRET_KEY", "k"}}).APP_VERSION, "0.0.0-dev");
    write(dir.file("VERSION"), " 2.3.1\n");
    EXPECT_EQ(load(dir, {{"SECRET_KEY", "k"}}).APP_VERSION, "2.3.1");

    // A packaged build looks in its resource folder first, and passes over a blank file there.
    TempDir resources;
    TempDir home;
    // Builds new sources on each call, since loading consumes them, and captures by reference, so
    // each call sees the VERSION files as they are at that moment.
    auto packaged = [&] {
        ConfigSources src;
        src.program_dir = dir.path();
        src.resource_dir = resources.path();
        src.packaged = true;
        src.env = Environment::from_map(
            {{"SECRET_KEY", "k"}, {"HOME", home.path()}, {"XDG_DATA_HOME", ""}});
        return Config::load(std::move(src));
    };
    write(resources.file("VERSION"), "\t");
    // The tab-only file in the resource folder is skipped, so the version comes from the program
    // folder's file written above.
    EXPECT_EQ(packaged().APP_VERSION, "2.3.1");
    write(resources.file("VERSION"), "3.0.0");
    EXPECT_EQ(packaged().APP_VERSION, "3.0.0");
    // The empty XDG_DATA_HOME counts as unset, so the path is built from HOME.
    EXPECT_EQ(packaged().DATA_DIR, home.path() + "/.local/share/Ostrevia");
}

TEST(DataDirectory, PackagedBuildUsesTheUserDataFolder) {
    TempDir program;
    TempDir xdg;
    ConfigSources src;
    src.program_dir = program.path();
    src.packaged = true;
    // XDG_DATA_HOME takes precedence over HOME, which names a folder that does not exist. No
    // SECRET_KEY is given, so a key file must be created, and its place shows which directory is
    // really used.
    src.env = Environment::from_map({{"XDG_DATA_HOME", xdg.path()}, {"HOME", "/nonexistent"}});
    std::ostringstream out;
    src.out = &out;
    const Config c = Config::load(std::move(src));
    EXPECT_EQ(c.DATA_DIR, xdg.path() + "/Ostrevia");
    EXPECT_TRUE(std::filesystem::is_regular_file(c.DATA_DIR + "/.secret_key"));
    EXPECT_FALSE(std::filesystem::exists(program.file(".secret_key")));
}

TEST(DataDirectory, UncreatableFolderStopsTheStart) {
    TempDir program;
    write(program.file("blocker"), "a file, not a folder");
    ConfigSources src;
    src.program_dir = program.path();
    src.packaged = true;
    // The data folder would have to be created beneath a regular file, which the file system
    // refuses.
    src.env = Environment::from_map({{"XDG_DATA_HOME", program.file("blocker")}});
    // Caught by hand instead of with EXPECT_THROW because the message is checked too.
    try {
        Config::load(std::move(src));
        FAIL() << "se esperaba ConfigError";
    } catch (const ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("No se pudo crear el directorio de datos"),
                  std::string::npos);
    }
}

// A program runs as installed when share/ostrevia beside its folder holds the templates; any
// other place (a build folder, a prefix where only part of it exists) is a development run.
TEST(InstalledResources, FoundBesideTheProgramFolderOnlyWithTheTemplates) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.file("bin"));
    EXPECT_EQ(installed_resource_dir(prefix.file("bin")), std::nullopt);
    // The app folder without templates is still not enough; once templates exists, the result is
    // share/ostrevia itself, not the templates folder.
    std::filesystem::create_directories(prefix.file("share/ostrevia/app"));
    EXPECT_EQ(installed_resource_dir(prefix.file("bin")), std::nullopt);
    std::filesystem::create_directories(prefix.file("share/ostrevia/app/templates"));
    EXPECT_EQ(installed_resource_dir(prefix.file("bin")), prefix.file("share/ostrevia"));
    EXPECT_EQ(installed_resource_dir(""), std::nullopt);
}

} // namespace
} // namespace ostrevia
