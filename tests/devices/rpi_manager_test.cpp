#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devices/rpi_manager.hpp"
#include "devices/run_program.hpp"
#include "devices/ssh_session.hpp"
#include "support/http_support.hpp"
#include "test_sshd.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using testing::TestSshd;

std::string read_text(const std::string &path) {
    std::string s;
    EXPECT_TRUE(util::read_file(path, s)) << path;
    return s;
}

void write_text(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// --- The edit command, run locally with /bin/sh ----------------------------------------------

class TokenEditCommand : public ::testing::Test {
  protected:
    // Runs the command built for `user` on start-up files under a temporary home root, with a
    // temporary HOME, as the device's shell would.
    void run_for(const std::string &user, const std::string &server, const std::string &token) {
        const std::string cmd = RPiManager::token_edit_command(user, server, token, root_ + "/");
        // Its status is the last edit's: 2 when that file is missing, which the device ignores.
        const auto r = devices::run_program({"env", "HOME=" + dir_.path(), "/bin/sh", "-c", cmd},
                                            std::chrono::seconds(30));
        ASSERT_TRUE(r.ok || r.error.find("código 2") != std::string::npos) << r.error;
    }
    std::string file(const std::string &user, int i) {
        return RPiManager::startup_files(user, root_ + "/").at(i);
    }

    testing::TempDir dir_;
    std::string root_ = dir_.file("home");
};

TEST_F(TokenEditCommand, ReplacesEveryTvAddressAndNothingElse) {
    struct Case {
        const char *before;
        const char *after;
    };
    const std::vector<Case> cases = {
        // Address with port and a token of letters, digits, "_" and "-": the whole address.
        {"chromium --kiosk http://192.168.1.10:5001/tv/abc_DEF-1 --noerrdialogs\n",
         "chromium --kiosk http://srv.example/Ostrevia/tv/NUEVO_tok-9 --noerrdialogs\n"},
        // A server part with a path, as the previous change wrote it.
        {"@chromium http://tv.ostrevia.example/Ostrevia/tv/VIEJO &\n",
         "@chromium http://srv.example/Ostrevia/tv/NUEVO_tok-9 &\n"},
        // Two addresses on one line: each replaced on its own, the text between them kept.
        {"a http://h1/tv/T1 b http://h2:80/x/y/tv/T2 c\n",
         "a http://srv.example/Ostrevia/tv/NUEVO_tok-9 b "
         "http://srv.example/Ostrevia/tv/NUEVO_tok-9 c\n"},
        // Not TV addresses.
        {"http://h/otra/pagina https://h/tv/T1\n", "http://h/otra/pagina https://h/tv/T1\n"},
        {"xset s off\n", "xset s off\n"},
    };
    std::string before, after;
    for (const auto &c : cases) {
        before += c.before;
        after += c.after;
    }
    write_text(file("pi", 0), before);
    write_text(file("pi", 2), "#!/bin/sh\nwhile true; do chromium http://10.0.0.1/tv/zzz; done\n");
    run_for("pi", "srv.example/Ostrevia", "NUEVO_tok-9");
    EXPECT_EQ(read_text(file("pi", 0)), after);
    // The middle file is missing: skipped silently, the next one still edited.
    EXPECT_FALSE(fs::exists(file("pi", 1)));
    EXPECT_EQ(
        read_text(file("pi", 2)),
        "#!/bin/sh\nwhile true; do chromium http://srv.example/Ostrevia/tv/NUEVO_tok-9; done\n");

    // Two changes in a row: the address written by the first is found by the second.
    run_for("pi", "srv.example/Ostrevia", "SEGUNDO");
    EXPECT_EQ(read_text(file("pi", 2)),
              "#!/bin/sh\nwhile true; do chromium http://srv.example/Ostrevia/tv/SEGUNDO; done\n");
}

// Host names with "-" (clinica-sur.example) and paths with "-": what one change writes, the next
// one finds; when no address is recognised, the command says so.
TEST_F(TokenEditCommand, HyphenatedServersAreFoundAgainAndAMissReported) {
    const std::vector<std::string> servers = {"clinica-sur.example", "clinica-sur.example:8443",
                                              "srv-1.example/sala-de-espera/Ostrevia",
                                              "10.8.0.1:5001/x-y"};
    for (const auto &before : servers) {
        SCOPED_TRACE(before);
        write_text(file("pi", 0), "@chromium --kiosk http://" + before + "/tv/VIEJO_token-1 &\n");
        const std::string cmd = RPiManager::token_edit_command("pi", "otro-host.example/a-b",
                                                               "NUEVO_tok-9", root_ + "/");
        const auto r = devices::run_program({"env", "HOME=" + dir_.path(), "/bin/sh", "-c", cmd},
                                            std::chrono::seconds(30));
        EXPECT_EQ(read_text(file("pi", 0)),
                  "@chromium --kiosk http://otro-host.example/a-b/tv/NUEVO_tok-9 &\n");
        EXPECT_EQ(r.output.find("OSTREVIA_SIN_CAMBIO"), std::string::npos) << r.output;
    }
    // An address of another form (https) is not a TV address of ours: nothing changes, and the
    // command reports it.
    write_text(file("pi", 0), "@chromium https://clinica-sur.example/tv/VIEJO\n");
    const std::string cmd =
        RPiManager::token_edit_command("pi", "clinica-sur.example", "NUEVO_tok-9", root_ + "/");
    const auto r = devices::run_program({"env", "HOME=" + dir_.path(), "/bin/sh", "-c", cmd},
                                        std::chrono::seconds(30));
    EXPECT_EQ(read_text(file("pi", 0)), "@chromium https://clinica-sur.example/tv/VIEJO\n");
    EXPECT_NE(r.output.find("OSTREVIA_SIN_CAMBIO"), std::string::npos) << r.output;
}

TEST_F(TokenEditCommand, HostileValuesStayLiteralText) {
    // A user name, token and server part with blanks, quotes, ";", "&", "|", "\" and a command
    // substitution: written as text, nothing run.
    const std::string user = "tv 1'; touch $HOME/canario_u; echo \"x";
    const std::string token = "t o'k\"; touch $HOME/canario_t; `id` & | \\1";
    const std::string server = "srv&x|y\\1/p$(touch $HOME/canario_s)";
    write_text(file(user, 0), "chromium http://old.example/tv/abc\n");
    run_for(user, server, token);
    EXPECT_EQ(read_text(file(user, 0)), "chromium http://" + server + "/tv/" + token + "\n");
    for (const char *canary : {"canario_u", "canario_t", "canario_s"}) {
        EXPECT_FALSE(fs::exists(dir_.file(canary))) << canary;
    }
}

TEST(RpiManagerQuoting, ShellQuoteGivesOneLiteralWord) {
    for (const std::string s : {"", "simple", "a b", "it's", "'", "$(id) `id` ; & | \\ \" \n x"}) {
        const std::string out =
            testing::run_ok({"/bin/sh", "-c", "printf '%s' " + RPiManager::shell_quote(s)});
        EXPECT_EQ(out, s);
    }
}

// The token goes into a command line on the device: one of another form than the application
// makes is refused before any connection (the address here would refuse one).
TEST(RpiManagerTokens, UpdateTokenRefusesATokenOfAnotherForm) {
    const RPiManager manager("pi", "clave", testing::unused_port(), "srv.example/Ostrevia");
    const std::string refused = "Error al actualizar token: token inválido: debe tener exactamente "
                                "16 caracteres, solo letras sin acentos, "
                                "números, «-» o «_»";
    for (const std::string token :
         {"x$(touch${IFS}/tmp/pwn)'", "abc|def&ghi`jk'l", "Token con blanco",
          "AAAAAAAAAAAAAA==", "AAAAAAAAAAAAAA+/", "Corto", "Largo_01234567890", ""}) {
        const Result<void> r = manager.update_token("127.0.0.1", token);
        EXPECT_FALSE(r.ok) << token;
        EXPECT_EQ(r.message, refused) << token;
    }
    // A token of the right form gets as far as the connection, which fails.
    const Result<void> r = manager.update_token("127.0.0.1", "Nuevo_Token-16ch");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Error al actualizar token: ", 0), 0u);
    EXPECT_NE(r.message, refused);
}

// --- Against a real sshd -----------------------------------------------------------------------

class SshRpiManager : public ::testing::Test {
  protected:
    void SetUp() override {
        OSTREVIA_REQUIRE_SSH();
        account_ = *testing::ssh_account();
        config_ = testing::install_test_config(dir_.path(), {{"SECRET_KEY", "k"}});
        sshd_ = std::make_unique<TestSshd>(account_);
        remove_startup_files();
    }
    void TearDown() override {
        if (sshd_)
            remove_startup_files();
    }

    RPiManager manager(std::string user = "", std::string password = "") const {
        return RPiManager(user.empty() ? account_.user : user,
                          password.empty() ? account_.password : password, sshd_->port(),
                          "srv.example/Ostrevia");
    }
    // The password stored for the device, which goes to any address a call names.
    RPiManager::Text pass() const { return account_.password; }
    std::string startup(int i) const { return RPiManager::startup_files(account_.user).at(i); }
    void remove_startup_files() const {
        for (const auto &f : RPiManager::startup_files(account_.user))
            fs::remove(f);
        fs::remove(account_.home + "/canario");
    }
    // A start-up file in the account's home, owned by the account (sed -i writes beside it).
    void write_startup(int i, const std::string &content) const {
        write_text(startup(i), content);
        for (fs::path p = startup(i); p != fs::path(account_.home); p = p.parent_path()) {
            ::chown(p.c_str(), account_.uid, account_.gid);
        }
    }
    std::string captured(const std::function<void()> &f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    testing::SshAccount account_;
    testing::TempDir dir_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<TestSshd> sshd_;
};

SSH_TEST_F(SshRpiManager, PingSignsInAndTrustsTheHostKeyOnFirstUse) {
    RPiManager::HostKey key;
    EXPECT_TRUE(manager().ping("127.0.0.1", std::nullopt, pass(), &key));
    ASSERT_TRUE(key.presented);
    EXPECT_EQ(*key.presented, sshd_->fingerprint());

    // Wrong password, nothing listening: false, with the reason on the console.
    RPiManager::HostKey wrong;
    std::string out = captured(
        [&] { EXPECT_FALSE(manager().ping("127.0.0.1", std::nullopt, "no-es-esta", &wrong)); });
    EXPECT_EQ(out.rfind("Ping failed for 127.0.0.1: ", 0), 0u) << out;
    EXPECT_FALSE(wrong.presented);
    const RPiManager closed(account_.user, account_.password, testing::unused_port(), "x");
    out = captured([&] { EXPECT_FALSE(closed.ping("127.0.0.1")); });
    EXPECT_EQ(out.rfind("Ping failed for 127.0.0.1: ", 0), 0u) << out;

    // The same key again is accepted.
    RPiManager::HostKey known{key.presented, std::nullopt};
    EXPECT_TRUE(manager().ping("127.0.0.1", std::nullopt, pass(), &known));
    EXPECT_EQ(known.presented, key.presented);

    // Another key at the device's address: refused before the password is sent.
    sshd_->replace_host_key();
    RPiManager::HostKey changed{key.presented, std::nullopt};
    out = captured(
        [&] { EXPECT_FALSE(manager().ping("127.0.0.1", std::nullopt, pass(), &changed)); });
    EXPECT_EQ(out, std::string("Ping failed for 127.0.0.1: ") + devices::kHostKeyChanged + "\n");
    EXPECT_FALSE(changed.presented);
    const Result<void> r = manager().reboot("127.0.0.1", std::nullopt, pass(), &changed);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::string("Error al reiniciar: ") + devices::kHostKeyChanged);
    const auto info = manager().get_info("127.0.0.1", std::nullopt, pass(), &changed);
    EXPECT_EQ(info.logs, std::string("Error de conexión SSH: ") + devices::kHostKeyChanged);
    EXPECT_FALSE(sshd_->sudo_args(false));

    // Forgotten: the new key is trusted like a first one.
    RPiManager::HostKey forgotten;
    EXPECT_TRUE(manager().ping("127.0.0.1", std::nullopt, pass(), &forgotten));
    EXPECT_EQ(forgotten.presented, sshd_->fingerprint());
    EXPECT_NE(forgotten.presented, key.presented);
}

SSH_TEST_F(SshRpiManager, EmptyCredentialsFallBackToTheDefaultsOnlyAtTheEnrolledAddress) {
    // Defaults from the construction: an empty or absent user name takes the default one, an
    // empty or absent password the default one, but only at the device's enrolled VPN address.
    EXPECT_TRUE(manager().ping("127.0.0.1", "", "", nullptr, "127.0.0.1"));
    EXPECT_TRUE(manager().ping("127.0.0.1", std::nullopt, std::nullopt, nullptr, "127.0.0.1"));
    // A call's own credentials win over the defaults, wherever the device is.
    EXPECT_TRUE(manager("nadie", "nada").ping("127.0.0.1", account_.user, account_.password));

    EXPECT_EQ(sshd_->sign_ins(), 3u) << sshd_->log();

    // Another address than the enrolled one (or none enrolled): the default password is not
    // sent, nothing connects, and every operation says why.
    const std::size_t connections = sshd_->connections();
    for (const RPiManager::Text &enrolled : {RPiManager::Text(), RPiManager::Text("10.8.0.50")}) {
        const std::string what = enrolled.value_or("sin alta");
        const std::string out = captured([&] {
            EXPECT_FALSE(manager().ping("127.0.0.1", std::nullopt, "", nullptr, enrolled));
        });
        EXPECT_EQ(out, std::string("Ping failed for 127.0.0.1: ") + kNoPasswordForAddress + "\n")
            << what;
        const Result<void> reboot =
            manager().reboot("127.0.0.1", std::nullopt, std::nullopt, nullptr, enrolled);
        EXPECT_EQ(reboot.message, std::string("Error al reiniciar: ") + kNoPasswordForAddress)
            << what;
        const Result<void> update =
            manager().update_token("127.0.0.1", "Nuevo_Token-16ch", std::nullopt, std::nullopt,
                                   std::nullopt, nullptr, enrolled);
        EXPECT_EQ(update.message,
                  std::string("Error al actualizar token: ") + kNoPasswordForAddress)
            << what;
        const auto info =
            manager().get_info("127.0.0.1", std::nullopt, std::nullopt, nullptr, enrolled);
        EXPECT_EQ(info.logs, std::string("Error de conexión SSH: ") + kNoPasswordForAddress)
            << what;
    }
    EXPECT_FALSE(sshd_->sudo_args(false));
    EXPECT_EQ(sshd_->connections(), connections) << sshd_->log();
    EXPECT_EQ(sshd_->sign_ins(), 3u) << sshd_->log();

    // No defaults configured and none given: every operation fails at sign-in.
    const RPiManager bare("", "", sshd_->port(), "srv.example/Ostrevia");
    EXPECT_EQ(bare.default_user(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(bare.ping("127.0.0.1"));
    ::testing::internal::GetCapturedStdout();
    const Result<void> reboot = bare.reboot("127.0.0.1");
    EXPECT_FALSE(reboot.ok);
    EXPECT_EQ(reboot.message.rfind("Error al reiniciar: ", 0), 0u);
    const Result<void> update = bare.update_token("127.0.0.1", "Nuevo_Token-16ch");
    EXPECT_FALSE(update.ok);
    EXPECT_EQ(update.message.rfind("Error al actualizar token: ", 0), 0u);
    const auto info = bare.get_info("127.0.0.1");
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(info.uptime, "Error");
    EXPECT_EQ(info.logs.rfind("Error de conexión SSH: ", 0), 0u);
    EXPECT_FALSE(sshd_->sudo_args(false));
}

SSH_TEST_F(SshRpiManager, RebootSendsThePasswordOnStandardInputOnly) {
    // The test account's password holds quotes, blanks and shell characters.
    const Result<void> r = manager().reboot("127.0.0.1", std::nullopt, pass());
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Reinicio enviado con éxito");
    EXPECT_EQ(sshd_->sudo_args(), "-S\nreboot\n");
    EXPECT_EQ(sshd_->sudo_stdin(), account_.password + "\n");
}

SSH_TEST_F(SshRpiManager, UpdateTokenEditsTheStartupFilesAndRestarts) {
    write_startup(
        0, "xset s off\n@chromium --kiosk http://192.168.1.10:5001/tv/abc_DEF-1 --incognito\n");
    write_startup(1, "@chromium http://tv.example/tv/otro\n");
    Result<void> r = manager().update_token("127.0.0.1", "Nuevo_Token-16ch", std::nullopt, pass());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Token actualizado y TV reiniciada");
    EXPECT_EQ(read_text(startup(0)),
              "xset s off\n@chromium --kiosk http://srv.example/Ostrevia/tv/Nuevo_Token-16ch "
              "--incognito\n");
    EXPECT_EQ(read_text(startup(1)), "@chromium http://srv.example/Ostrevia/tv/Nuevo_Token-16ch\n");
    EXPECT_EQ(sshd_->sudo_args(), "-S\nreboot\n");
    EXPECT_EQ(sshd_->sudo_stdin(), account_.password + "\n");

    // A second change finds the address the first one wrote; an explicit server part wins.
    sshd_->clear_records();
    r = manager().update_token("127.0.0.1", "Segundo_token-16", account_.user, pass(),
                               "10.1.2.3:5001");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(
        read_text(startup(0)),
        "xset s off\n@chromium --kiosk http://10.1.2.3:5001/tv/Segundo_token-16 --incognito\n");
    EXPECT_TRUE(sshd_->sudo_args());

    // A hostile token never reaches the device: refused before the connection, nothing run.
    sshd_->clear_records();
    const std::string hostile = "a b'c\"; touch $HOME/canario; `touch $HOME/canario` & | \\";
    r = manager().update_token("127.0.0.1", hostile, std::nullopt, pass());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        read_text(startup(0)),
        "xset s off\n@chromium --kiosk http://10.1.2.3:5001/tv/Segundo_token-16 --incognito\n");
    EXPECT_FALSE(fs::exists(account_.home + "/canario"));
    EXPECT_FALSE(sshd_->sudo_args(false));
}

// With a host such as clinica-sur.example the second change found nothing to edit and still
// reported success: now it edits, and a file it cannot edit is reported without a restart.
SSH_TEST_F(SshRpiManager, UpdateTokenWithAHyphenatedHostAndAFileItCannotEdit) {
    write_startup(0, "@chromium --kiosk http://clinica-sur.example/Ostrevia/tv/Viejo_token-16ch\n");
    Result<void> r = manager().update_token("127.0.0.1", "Nuevo_Token-16ch", std::nullopt, pass(),
                                            "clinica-norte.example/Ostrevia");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read_text(startup(0)),
              "@chromium --kiosk http://clinica-norte.example/Ostrevia/tv/Nuevo_Token-16ch\n");

    sshd_->clear_records();
    write_startup(0, "@chromium --kiosk https://clinica-sur.example/tv/Viejo_token-16ch\n");
    r = manager().update_token("127.0.0.1", "Nuevo_Token-16ch", std::nullopt, pass());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Error al actualizar token: los archivos de inicio del televisor no "
                         "tienen una dirección de pantalla reconocible; no se cambió nada y no se "
                         "reinició");
    EXPECT_FALSE(sshd_->sudo_args(false));
}

SSH_TEST_F(SshRpiManager, UpdateTokenWithoutStartupFilesStillRestarts) {
    const Result<void> r =
        manager().update_token("127.0.0.1", "Nuevo_Token-16ch", std::nullopt, pass());
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(sshd_->sudo_args(), "-S\nreboot\n");
}

SSH_TEST_F(SshRpiManager, GetInfoGivesUptimeAndTheLogWithoutWhatsapp) {
    sshd_->set_journal(
        "dic 14 arranque\ndic 14 WhatsApp: mensaje\ndic 14 whatsapp web\ndic 14 kiosco listo\n");
    auto info = manager().get_info("127.0.0.1", std::nullopt, pass());
    ASSERT_TRUE(info.ok) << info.logs;
    EXPECT_EQ(info.uptime.rfind("up ", 0), 0u) << info.uptime;
    EXPECT_EQ(info.logs, "dic 14 arranque\ndic 14 kiosco listo");

    sshd_->set_journal("WhatsApp uno\nWHATSAPP dos\n");
    info = manager().get_info("127.0.0.1", std::nullopt, pass());
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.logs, "No hay logs recientes o no hay permisos.");

    // The last 200 lines of the journal, filtered, of which the last 50 remain: older lines never
    // show, even when the filter leaves fewer than 50.
    std::string journal;
    for (int i = 1; i <= 100; ++i)
        journal += "antigua " + std::to_string(i) + "\n";
    for (int i = 101; i <= 280; ++i)
        journal += "WhatsApp " + std::to_string(i) + "\n";
    for (int i = 281; i <= 300; ++i)
        journal += "reciente " + std::to_string(i) + "\n";
    sshd_->set_journal(journal);
    info = manager().get_info("127.0.0.1", std::nullopt, pass());
    std::string expected;
    for (int i = 281; i <= 300; ++i)
        expected += (expected.empty() ? "" : "\n") + ("reciente " + std::to_string(i));
    EXPECT_EQ(info.logs, expected);
}

} // namespace
} // namespace ostrevia
