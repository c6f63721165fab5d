#pragma once
// The application as the TV device tests need it: stand-ins for wg and wg-quick that record
// every call, the VPN server's key and endpoint, no device that answers SSH (a closed port), a
// scripted central server, and an administrator of clinic clin-1 with the device page's steps.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"

namespace ostrevia::testing {

// The VPN server's public key and endpoint that the application hands out.
inline const std::string kServerKey = "c2Vydmlkb3Itdm9uLXBydWViYS1jbGF2ZS0zMmJ5dGU=";
inline const std::string kVpnEndpoint = "vpn.example:51820";

// wg and wg-quick in a folder of their own. Each call is recorded as one line: the program's name
// and its arguments, tab-separated. A file "<name>.fail" in the folder makes the program fail
// with that file's content on its standard error; a file "<name>.sleep" makes it hang.
class WireguardStandIns {
  public:
    WireguardStandIns();
    const std::string &folder() const { return dir_.path(); }
    // WG_PATH and WG_QUICK_PATH naming them.
    std::map<std::string, std::string> env() const;
    std::string calls() const;
    void clear_calls() const;

  private:
    TempDir dir_;
};

class DevicesTest : public AppTest {
  protected:
    void SetUp() override { start_devices(); }
    void TearDown() override {
        admin_.reset();
        AppTest::TearDown();
    }

    // Starts the application, `env` over the devices' settings, with admin_ signed in.
    void start_devices(std::map<std::string, std::string> env = {});
    // admin_ signed in again as the administrator (or `role`) of clin-1, whose session names the
    // clinic database `db_url` when given.
    void sign_in_admin(const std::optional<std::string> &db_url, const std::string &role = "admin");
    HttpClient &admin() { return *admin_; }

    // Posts an administration form; the answer must be the redirect to the dashboard. Gives the
    // flashes it left, taken out of the session.
    std::vector<Flash> admin_post(const std::string &path, const Form &form = {});
    // Registers a device of clin-1 through the page (one flash); gives its token.
    std::string make_device(const std::string &nombre, const Form &extra = {});

    static nlohmann::ordered_json device(const std::string &token);
    static long long id_of(const std::string &token);
    // "/admin/rpis/<id>/<action>" of the device with `token`.
    static std::string device_path(const std::string &token, const std::string &action);

    WireguardStandIns wireguard_;
    std::unique_ptr<HttpClient> admin_;
};

} // namespace ostrevia::testing
