/*
 * Runs the real setup script as a child process against the test application and checks both ends
 * of the enrolment. The script writes into a scratch folder that stands for the device's root, so
 * its WireGuard and kiosk files can be read back, while the fixture's recorded `wg` calls and the
 * registry show what the server did. One test follows a successful enrolment and then repeats it
 * with codes that must fail; the other gives arguments the script has to refuse by itself. Each
 * run needs a registry entry and a code made for it beforehand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "accounts/tenant_registry.hpp"
#include "devices/rpi_manager.hpp"
#include "devices/run_program.hpp"
#include "devices/vpn_enrolment.hpp"
#include "devices_fixture.hpp"
#include "test_sshd.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable file fails the test but yields an empty string, so the later checks still run and
// report.
std::string read_text(const std::string &path) {
    std::string s;
    EXPECT_TRUE(util::read_file(path, s)) << path;
    return s;
}

// The device's own setup script, in dry-run mode, against the running application.
class TvDeviceSetup : public testing::DevicesTest {
  protected:
    // The options and the address come first, then the arguments under test. The address is given
    // with a trailing slash on purpose: the kiosk check below expects it joined to "/tv/" with a
    // single one.
    devices::ProgramResult setup(const std::vector<std::string> &args) {
        // The device's own wg (real wireguard-tools) makes its key pair.
        std::vector<std::string> argv = {
            "/bin/sh",           std::string(OSTREVIA_SOURCE_DIR) + "/scripts/tv-device-setup",
            "--dry-run",         device_,
            "--usuario",         "pi",
            server().url() + "/"};
        argv.insert(argv.end(), args.begin(), args.end());
        return devices::run_program(argv, 60s);
    }

    // Declared before device_, whose initialiser uses it.
    testing::TempDir root_;
    std::string device_ = root_.file("device");
};

TEST_F(TvDeviceSetup, WritesTheVpnAndKioskConfigurationThatEnrolmentReturned) {
    const std::string token = "Tv_token-0000001";
    tenant_registry::guardar_rpi(token, "clin-1", "TV");
    // The code belongs to this token's registry entry, so the entry is stored first.
    const std::string code = vpn_enrolment::make_code(token).value.value();
    const auto r = setup({token, code});
    ASSERT_TRUE(r.ok) << r.error << r.output;

    const std::string conf = read_text(device_ + "/etc/wireguard/wg0.conf");
    const std::string private_key = read_text(device_ + "/etc/wireguard/privatekey");
    EXPECT_NE(conf.find("Address = 10.8.0.50/32\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("PublicKey = " + testing::kServerKey + "\n"), std::string::npos);
    EXPECT_NE(conf.find("Endpoint = vpn.example:51820\n"), std::string::npos);
    // Compared with the whole key file, so both files must hold the same key.
    EXPECT_NE(conf.find("PrivateKey = " + private_key), std::string::npos);
    for (const char *f : {"/etc/wireguard/wg0.conf", "/etc/wireguard/privatekey"}) {
        // The mask leaves only the nine permission bits, which must be exactly 0600: both files
        // contain the private key.
        EXPECT_EQ(fs::status(device_ + f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << f;
    }
    // Only the public key travelled: the server added the key derived from the private one.
    const std::string pubkey = testing::run_ok(
        {"/bin/sh", "-c", "wg pubkey < '" + device_ + "/etc/wireguard/privatekey'"});
    // A WireGuard key is 32 bytes, so 44 base64 characters; the cut drops the newline that `wg
    // pubkey` prints after them.
    EXPECT_EQ(wireguard_.calls(), "wg\tset\twg0\tpeer\t" + pubkey.substr(0, 44) +
                                      "\tallowed-ips\t10.8.0.50/32\nwg-quick\tsave\twg0\n");
    EXPECT_EQ(tenant_registry::obtener_rpi(token).value()["vpn_ip"], "10.8.0.50");

    // The kiosk opens the device's screen, and the application's token change can rewrite it.
    const std::string autostart = device_ + "/home/pi/.config/lxsession/LXDE-pi/autostart";
    const std::string screen = server().url() + "/tv/" + token;
    const std::string kiosk = read_text(autostart);
    EXPECT_NE(kiosk.find("--kiosk"), std::string::npos);
    EXPECT_NE(kiosk.find("--autoplay-policy=no-user-gesture-required " + screen + "\n"),
              std::string::npos)
        << kiosk;
    // Ties two separate pieces together: the path the application edits must be the one the script
    // wrote, or a token change would miss the kiosk.
    ASSERT_EQ(RPiManager::startup_files("pi", device_ + "/home/").at(1), autostart);
    devices::run_program(
        {"/bin/sh", "-c",
         RPiManager::token_edit_command("pi", "srv.example/Ostrevia", "Otro", device_ + "/home/")},
        30s);
    EXPECT_NE(
        read_text(autostart).find("no-user-gesture-required http://srv.example/Ostrevia/tv/Otro\n"),
        std::string::npos);

    // The code again (spent), or another one: the answer's error, and nothing new written.
    for (const std::string &wrong : {code, vpn_enrolment::new_code()}) {
        // Starts from an empty device, so a wg0.conf found afterwards could only come from this
        // run.
        fs::remove_all(device_);
        const auto refused = setup({token, wrong});
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.output.find(std::string("el servidor rechazó el alta (HTTP 403): ") +
                                      vpn_enrolment::kInvalidCode),
                  std::string::npos)
            << refused.output;
        EXPECT_FALSE(fs::exists(device_ + "/etc/wireguard/wg0.conf"));
    }
}

TEST_F(TvDeviceSetup, RefusesItsArgumentsBeforeAskingTheServer) {
    tenant_registry::guardar_rpi("Tv_token-0000001", "clin-1", "TV");
    // A valid code for a registered token, so each case below fails through its own wrong argument
    // alone.
    const std::string code = vpn_enrolment::make_code("Tv_token-0000001").value.value();
    struct Case {
        std::vector<std::string> args;
        // A piece of the expected message, searched for anywhere in the script's output.
        std::string output;
    };
    // The form is strict about length: the registered token has 16 characters, and the first wrong
    // one drops a zero to make 15. The shell text and the JSON text in later cases must stop at
    // the script's own checks, before they reach a command or a request body.
    const std::vector<Case> cases = {
        // Without the code: the usage text, which names it.
        {{"Tv_token-0000001"}, "URL TOKEN CODIGO"},
        {{"Tv_token-0000001", code, "de-mas"}, "URL TOKEN CODIGO"},
        // Only the token form the application makes.
        {{"Tv_token-000001", code}, "token inválido"},
        {{"x$(touch${IFS}/tmp/pwn)'", code}, "token inválido"},
        // The token where the code goes.
        {{"Tv_token-0000001", "Tv_token-0000001"}, "código de alta inválido"},
        // A code that could break out of the request.
        {{"Tv_token-0000001", "ABCD\", \"token\": \"x"}, "código de alta inválido"},
    };
    for (const auto &c : cases) {
        const auto r = setup(c.args);
        EXPECT_FALSE(r.ok) << c.args.at(0);
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
    // No peer was added and no address stored, so none of the refused runs enrolled the device.
    EXPECT_EQ(wireguard_.calls(), "");
    EXPECT_TRUE(tenant_registry::obtener_rpi("Tv_token-0000001").value()["vpn_ip"].is_null());
}

} // namespace
} // namespace ostrevia
