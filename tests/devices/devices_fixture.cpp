/*
 * Runs the application against shell scripts that stand in for the WireGuard programs, and drives
 * the device pages as a signed-in administrator. start_devices() must come first, since the other
 * steps need the running server and admin_. Changes go through HTTP forms, while tokens and ids
 * are read back directly from the account service.
 */
#include "devices_fixture.hpp"

#include <filesystem>
#include <fstream>

#include "accounts/auth.hpp"
#include "util/files.hpp"

namespace ostrevia::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

WireguardStandIns::WireguardStandIns() {
    for (const char *name : {"wg", "wg-quick"}) {
        const std::string path = dir_.file(name);
        // The ".sleep" check comes first, so a hanging call leaves no line in "calls". A failing
        // call does, because it is recorded before the ".fail" check ends it with status 3. For
        // example, "wg show wg0" is recorded as wg, show and wg0 with tabs between.
        std::ofstream(path)
            << "#!/bin/sh\n"
               "d='"
            << folder()
            << "'\n"
               "[ -f \"$d/"
            << name
            << ".sleep\" ] && exec sleep 60\n"
               "{ printf '%s' '"
            << name
            << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >> \"$d/calls\"\n"
               "if [ -f \"$d/"
            << name << ".fail\" ]; then cat \"$d/" << name << ".fail\" >&2; exit 3; fi\n";
        fs::permissions(path, fs::perms::owner_all);
    }
}

std::map<std::string, std::string> WireguardStandIns::env() const {
    return {{"WG_PATH", dir_.file("wg")}, {"WG_QUICK_PATH", dir_.file("wg-quick")}};
}

std::string WireguardStandIns::calls() const {
    std::string s;
    util::read_file(dir_.file("calls"), s);
    return s;
}

void WireguardStandIns::clear_calls() const {
    fs::remove(dir_.file("calls"));
}

void DevicesTest::start_devices(std::map<std::string, std::string> env) {
    // emplace keeps a key that is already there, so the caller's values win over these and the
    // ones below.
    for (const auto &[k, v] : wireguard_.env())
        env.emplace(k, v);
    env.emplace("WIREGUARD_SERVER_PUBKEY", kServerKey);
    env.emplace("WIREGUARD_ENDPOINT", kVpnEndpoint);
    // Nothing listens there: a device that the routes try to reach does not answer.
    env.emplace("RPI_SSH_PORT", std::to_string(unused_port()));
    env.emplace("RPI_TV_BASE_HOST", "srv.example/Ostrevia");
    start({.env = env, .scripted_central = true});
    sign_in_admin(std::nullopt);
}

void DevicesTest::sign_in_admin(const std::optional<std::string> &db_url, const std::string &role) {
    json extra = json::object();
    if (db_url)
        extra["db_url"] = *db_url;
    admin_ = server().client_as("admin@x.test", role, "clin-1", extra);
}

std::vector<Flash> DevicesTest::admin_post(const std::string &path, const Form &form) {
    const HttpResult r = admin_->post_form(path, form);
    EXPECT_EQ(r.status, 302) << path << " " << r.body;
    EXPECT_EQ(r.header("location"), "/admin/") << path;
    return server().take_flashes(*admin_);
}

std::string DevicesTest::make_device(const std::string &nombre, const Form &extra) {
    Form form = {{"nombre", nombre}, {"clinica_id", "clin-1"}};
    form.insert(form.end(), extra.begin(), extra.end());
    EXPECT_EQ(admin_post("/admin/rpis/crear", form).size(), 1u) << nombre;
    // Finds the device by name and takes the first match, so a test should give each device its
    // own name.
    for (const auto &d : auth_service().listar_rpis()) {
        if (d["nombre"] == nombre)
            return d["token"].get<std::string>();
    }
    ADD_FAILURE() << "no se creó " << nombre;
    return "";
}

json DevicesTest::device(const std::string &token) {
    return auth_service().get_rpi_by_token(token).value_or(json());
}

long long DevicesTest::id_of(const std::string &token) {
    // For an unknown token device() gives null, and the conversion to a number throws.
    return device(token)["id"].get<long long>();
}

std::string DevicesTest::device_path(const std::string &token, const std::string &action) {
    return "/admin/rpis/" + std::to_string(id_of(token)) + "/" + action;
}

} // namespace ostrevia::testing
