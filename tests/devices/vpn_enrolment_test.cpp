#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "db/db_backend.hpp"
#include "devices/vpn_enrolment.hpp"
#include "devices_fixture.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::Flash;
using testing::Form;
using testing::HttpClient;
using testing::HttpResult;
using testing::kServerKey;

// A key in WireGuard's form, 43 base64 characters and a closing "=". The malformed keys below are
// cut or altered from it.
const std::string kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Enrolments from the devices' side (loopback is configured as a trusted proxy, so that each
// comes from an address of its own) and the administrator's steps.
class VpnEnrolment : public testing::DevicesTest {
  protected:
    // Without this the forwarded addresses would not count and all requests would share the
    // loopback address. The first test alone sends 21, well over the ten a minute that one address
    // may send.
    void SetUp() override { start_devices({{"TRUSTED_PROXIES", "127.0.0.1"}}); }

    // One enrolment from its own client address, so that the rate limit of one address does not
    // mix into other cases.
    HttpResult enrol(const std::string &body, HttpClient *client = nullptr, std::string from = "") {
        // Gives .1, .2 and so on within a test. The counter has no lock, so code that enrols from
        // several threads passes `from` itself.
        if (from.empty())
            from = "192.0.2." + std::to_string(++sender_);
        return (client ? client : client_.get())
            ->post_body("/admin/api/rpi/join_vpn", body, "application/json",
                        {{"X-Forwarded-For", from}});
    }
    HttpResult enrol(const std::string &codigo, const std::string &pubkey) {
        // Going through dump() escapes quotes and newlines, so odd codes and keys still arrive as
        // valid JSON.
        return enrol(json({{"codigo", codigo}, {"pubkey", pubkey}}).dump());
    }
    // A registry entry for `token` and a fresh enrolment code for it.
    static std::string device_with_code(const std::string &token) {
        // An entry that make_device() or an earlier call created is kept, with its name and its
        // database settings.
        if (!tenant_registry::obtener_rpi(token))
            tenant_registry::guardar_rpi(token, "clin-1", token);
        // Each call makes a new code, and the one before it stops working.
        const auto code = vpn_enrolment::make_code(token);
        EXPECT_TRUE(code.ok) << code.message;
        // After a failure the empty string lets the test go on to its own checks.
        return code.value.value_or("");
    }
    std::string calls() const { return wireguard_.calls(); }
    void clear_calls() const { wireguard_.clear_calls(); }
    static std::string wg_calls(const std::string &key, const std::string &ip) {
        return "wg\tset\twg0\tpeer\t" + key + "\tallowed-ips\t" + ip + "/32\nwg-quick\tsave\twg0\n";
    }
    static std::string wg_remove(const std::string &key) {
        // Removal names the peer by key alone, which is why the key has to be stored at enrolment.
        return "wg\tset\twg0\tpeer\t" + key + "\tremove\nwg-quick\tsave\twg0\n";
    }
    static json vpn_ip_of(const std::string &token) {
        // JSON null until the device is enrolled. A token without an entry makes value() throw,
        // which fails the test.
        return tenant_registry::obtener_rpi(token).value()["vpn_ip"];
    }
    static json entry(const std::string &token) {
        return tenant_registry::obtener_rpi(token).value();
    }

    // "Generar código de alta": the page that shows the code; gives the code it shows.
    std::string code_from_page(const std::string &token) {
        // A redirect would mean that no code was made, so the page itself must come back with 200.
        const HttpResult r = admin().post_form(device_path(token, "codigo_alta"), {});
        EXPECT_EQ(r.status, 200) << r.body;
        // The code is the text between this tag and the next "<".
        const std::string mark = "<code id=\"codigo-alta\">";
        const auto at = r.body.find(mark);
        if (at == std::string::npos) {
            ADD_FAILURE() << r.body;
            return "";
        }
        const auto begin = at + mark.size();
        return r.body.substr(begin, r.body.find('<', begin) - begin);
    }

    // Each test gets a fresh fixture object, so the count starts again at 0.
    int sender_ = 0;
};

const std::string kInvalidCode = vpn_enrolment::kInvalidCode;
// A second well-formed key, for cases where a different device key must be told apart from the
// first.
const std::string kOtherKey = std::string(43, 'B') + "=";

TEST_F(VpnEnrolment, RefusesBadRequestsWithoutRunningWireguard) {
    const std::string code = device_with_code("tok-conocido");
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::string k43 = kKey.substr(0, 43);
    const std::string missing = "Faltan el código de alta o la clave pública";
    const std::string bad_key = "La clave pública no tiene el formato de WireGuard";
    const std::string other_code = vpn_enrolment::new_code();
    // Swaps the last letter for another of the same alphabet: an ending "A" becomes "B", anything
    // else becomes "A". The result is well formed and differs from the stored code in one place.
    const std::string last_changed =
        code.substr(0, code.size() - 1) + (code.back() == 'A' ? "B" : "A");
    // The cases go from missing fields to bad keys to wrong codes. A field of the wrong type
    // counts as missing. The bad keys come with the real code, so only the key can be at fault;
    // "-" and "_" belong to the URL form of base64, which WireGuard does not use. Among the wrong
    // codes, "0" is outside the code alphabet of A to Z and 2 to 7.
    const std::vector<Case> cases = {
        {"", 400, missing},
        {"{}", 400, missing},
        {"no es json", 400, missing},
        {json({{"codigo", code}}).dump(), 400, missing},
        {json({{"pubkey", kKey}}).dump(), 400, missing},
        {json({{"codigo", ""}, {"pubkey", kKey}}).dump(), 400, missing},
        {json({{"codigo", code}, {"pubkey", 7}}).dump(), 400, missing},
        {json({{"codigo", 7}, {"pubkey", kKey}}).dump(), 400, missing},
        {json({{"codigo", code}, {"pubkey", k43 + "A"}}).dump(), 400, bad_key},
        {json({{"codigo", code}, {"pubkey", "-" + k43.substr(1) + "="}}).dump(), 400, bad_key},
        {json({{"codigo", code}, {"pubkey", "_" + k43.substr(1) + "="}}).dump(), 400, bad_key},
        {json({{"codigo", code}, {"pubkey", k43}}).dump(), 400, bad_key},
        {json({{"codigo", code}, {"pubkey", kKey + "="}}).dump(), 400, bad_key},
        {json({{"codigo", code}, {"pubkey", kKey + "\n"}}).dump(), 400, bad_key},
        // Wrong codes, well formed or not: one answer.
        {json({{"codigo", other_code}, {"pubkey", kKey}}).dump(), 403, kInvalidCode},
        {json({{"codigo", last_changed}, {"pubkey", kKey}}).dump(), 403, kInvalidCode},
        {json({{"codigo", code.substr(0, code.size() - 1)}, {"pubkey", kKey}}).dump(), 403,
         kInvalidCode},
        {json({{"codigo", code + "A"}, {"pubkey", kKey}}).dump(), 403, kInvalidCode},
        {json({{"codigo", code.substr(0, code.size() - 1) + "0"}, {"pubkey", kKey}}).dump(), 403,
         kInvalidCode},
        {json({{"codigo", "'; DROP TABLE rpi_registry; --"}, {"pubkey", kKey}}).dump(), 403,
         kInvalidCode},
    };
    // Every request comes from its own address, so no 429 can take the place of the expected
    // status.
    for (const auto &c : cases) {
        const HttpResult r = enrol(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(vpn_ip_of("tok-conocido").is_null());
    // None of them spent the code.
    EXPECT_EQ(enrol(code, kKey).status, 200);
}

TEST_F(VpnEnrolment, TheDisplayTokenNoLongerEnrols) {
    const std::string token = make_device("Sala");
    // Makes sure that the token itself is good, so the refusals below are about its use for
    // enrolling.
    ASSERT_TRUE(AuthService::es_token_valido(token));
    // The token as it was sent before, and the token in the code's place.
    HttpResult r = enrol(json({{"token", token}, {"pubkey", kKey}}).dump());
    // A body with a token and no code is treated as one with a missing field.
    EXPECT_EQ(r.status, 400);
    r = enrol(token, kKey);
    // In the code's place the token is just another wrong code, with the same answer.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), json({{"error", kInvalidCode}}));
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(vpn_ip_of(token).is_null());
}

TEST_F(VpnEnrolment, ACodeEnrolsOnceAndIsKeptOnlyAsADigest) {
    const std::string token = make_device("Sala");
    // The expiry is computed somewhere between this reading and the one after the page, so the two
    // give exact bounds without a fixed clock.
    const std::int64_t before = std::time(nullptr);
    const std::string code = code_from_page(token);
    const std::int64_t after = std::time(nullptr);
    // Seven groups of four, 28 characters without the dashes.
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){6}"))) << code;

    // Only the digest of the code, and its expiry 24 hours on, are stored; the page that lists
    // the devices never shows the code again.
    const std::string plain = vpn_enrolment::normalised_code(code).value();
    const json stored = entry(token);
    // The digest is taken of the normalised code, so dashes and letter case cannot change it.
    EXPECT_EQ(stored["codigo_alta"], util::sha256_hex(plain));
    EXPECT_GE(stored["codigo_alta_vence"].get<std::int64_t>(), before + 24 * 3600);
    EXPECT_LE(stored["codigo_alta_vence"].get<std::int64_t>(), after + 24 * 3600);
    std::string files;
    // SQLite in WAL mode may hold recent writes in the "-wal" file only, so both are searched. One
    // that does not exist is passed over.
    for (const char *suffix : {"", "-wal"}) {
        std::string part;
        if (util::read_file(tenant_registry::registry_path() + suffix, part))
            files += part;
    }
    // Searched with and without dashes, as either form would give the code away.
    EXPECT_EQ(files.find(plain), std::string::npos);
    EXPECT_EQ(files.find(code), std::string::npos);
    const HttpResult page = admin().get("/admin/rpis");
    EXPECT_EQ(page.body.find(code), std::string::npos);
    EXPECT_NE(page.body.find("Código de alta sin usar"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"" + device_path(token, "codigo_alta") + "\""),
              std::string::npos);

    // Typed in lower case, without its dashes, it counts.
    std::string typed = plain;
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto &c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    HttpResult r = enrol(typed, kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json({{"vpn_ip", "10.8.0.50"},
                              {"server_pubkey", kServerKey},
                              {"endpoint", "vpn.example:51820"}}));
    EXPECT_EQ(calls(), wg_calls(kKey, "10.8.0.50"));
    EXPECT_EQ(entry(token)["wg_pubkey"], kKey);
    // Success clears the digest, so afterwards there is nothing for the same code to match.
    EXPECT_TRUE(entry(token)["codigo_alta"].is_null());

    // Used: refused with the answer of a wrong code, whatever the key.
    clear_calls();
    // Even the key that is already enrolled gets 403 and not 409: the code is judged before the
    // state of the device.
    for (const std::string &key : {kKey, kOtherKey}) {
        r = enrol(code, key);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json(), json({{"error", kInvalidCode}}));
    }
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(vpn_ip_of(token), "10.8.0.50");
}

TEST_F(VpnEnrolment, ANewCodeReplacesTheEarlierOneAndAnExpiredCodeIsRefused) {
    const std::string first = device_with_code("tv");
    const std::string second = device_with_code("tv");
    EXPECT_NE(first, second);
    // The entry holds one digest, so making the second code overwrote the first.
    HttpResult r = enrol(first, kKey);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), json({{"error", kInvalidCode}}));

    // The clock past the code's expiry: the same stored code is refused.
    db_backend::with_driver(
        db_backend::open_sqlite(tenant_registry::registry_path()),
        [](db_backend::CompatConnection &c) {
            // Only the expiry moves, to one second ago; the digest stays. A refusal can therefore
            // come from the time alone.
            c.execute("UPDATE rpi_registry SET codigo_alta_vence = ? WHERE token = 'tv'",
                      {static_cast<std::int64_t>(std::time(nullptr)) - 1});
        });
    r = enrol(second, kKey);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), json({{"error", kInvalidCode}}));
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(vpn_ip_of("tv").is_null());

    // A code made now works.
    EXPECT_EQ(enrol(device_with_code("tv"), kKey).status, 200);
}

TEST_F(VpnEnrolment, AnEnrolledDeviceEnrolsAgainOnlyAfterAReset) {
    // The record already has an address typed by hand, but that is not an enrolment: a code is
    // still given, and the device ends up with that same .50 address.
    const std::string token =
        make_device("Sala", {{"vpn_ip", "10.8.0.50"}, {"ssh_pass", "frambuesa"}});
    ASSERT_EQ(enrol(code_from_page(token), kKey).status, 200);
    clear_calls();

    // No code for an enrolled device...
    HttpResult r = admin().post_form(device_path(token, "codigo_alta"), {});
    // A redirect with a message, where a device not yet enrolled gets the page with its code.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(
        server().take_flashes(admin()),
        (std::vector<Flash>{
            {"danger", "El televisor ya está dado de alta en la VPN. Para darlo de alta otra vez, "
                       "primero usá «Restablecer VPN»."}}));
    EXPECT_TRUE(entry(token)["codigo_alta"].is_null());
    // ... and one that is valid all the same (stored by hand here) does not enrol it again.
    const std::string code = vpn_enrolment::new_code();
    // Goes around the page's refusal and stores digest and expiry directly, valid for an hour.
    // This reaches the second check, made at the time of enrolment.
    ASSERT_TRUE(tenant_registry::guardar_codigo_alta(
        token, util::sha256_hex(*vpn_enrolment::normalised_code(code)), std::time(nullptr) + 3600));
    r = enrol(code, kOtherKey);
    // 409 and not 403, because the code is right and the device's state is what stands in the way.
    // The device is told what has to happen first.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(
        r.json(),
        json({{"error", "Este televisor ya está dado de alta en la VPN. Un administrador debe usar "
                        "«Restablecer VPN» en Televisores antes de darlo de alta otra vez."}}));
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(vpn_ip_of(token), "10.8.0.50");

    // The page offers the reset, which removes the device's peer from the interface and forgets
    // its address, here and in its record, with the SSH password that went with that address.
    EXPECT_NE(admin()
                  .get("/admin/rpis")
                  .body.find("action=\"" + device_path(token, "restablecer_vpn") + "\""),
              std::string::npos);
    // Three stores change together: the interface, the registry entry and the device's record. The
    // password goes as well, since the address may later belong to another device.
    EXPECT_EQ(
        admin_post(device_path(token, "restablecer_vpn")),
        (std::vector<Flash>{
            {"success", "VPN de «Sala» restablecida: el televisor ya no tiene dirección VPN y se "
                        "borró su contraseña SSH guardada. Para volver a conectarlo, generá un "
                        "código de alta nuevo."}}));
    // The calls were cleared after the enrolment, so this one removal is all that ran, also during
    // the two refused attempts.
    EXPECT_EQ(calls(), wg_remove(kKey));
    EXPECT_TRUE(entry(token)["vpn_ip"].is_null());
    EXPECT_TRUE(entry(token)["wg_pubkey"].is_null());
    const json record = auth_service().get_rpi_by_token(token).value();
    EXPECT_TRUE(record["vpn_ip"].is_null());
    EXPECT_TRUE(record["ssh_pass"].is_null());

    // Enrolled again with a new key: the freed address, and nothing else removed.
    clear_calls();
    r = enrol(code_from_page(token), kOtherKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.50");
    // Only an addition: the old peer left with the reset, so the new enrolment has nothing to take
    // away.
    EXPECT_EQ(calls(), wg_calls(kOtherKey, "10.8.0.50"));

    // The next reset removes the key of the latest enrolment.
    clear_calls();
    admin_post(device_path(token, "restablecer_vpn"));
    // The second key must have replaced the first in the entry, or the wrong peer would be removed
    // here.
    EXPECT_EQ(calls(), wg_remove(kOtherKey));
}

TEST_F(VpnEnrolment, AResetThatWireguardRefusesChangesNothing) {
    const std::string token = make_device("Sala", {{"ssh_pass", "frambuesa"}});
    ASSERT_EQ(enrol(device_with_code(token), kKey).status, 200);
    std::ofstream(wireguard_.folder() + "/wg.fail") << "Operation not permitted";
    EXPECT_EQ(admin_post(device_path(token, "restablecer_vpn")),
              (std::vector<Flash>{
                  {"danger",
                   "No se pudo quitar el televisor de la VPN: " + wireguard_.folder() +
                       "/wg terminó con código 3: Operation not permitted. No se cambió nada."}}));
    // The peer has to leave the interface before anything is forgotten. If the entry were cleared
    // first, a failure here would lose the key needed to remove the peer later.
    EXPECT_EQ(vpn_ip_of(token), "10.8.0.50");
    EXPECT_EQ(entry(token)["wg_pubkey"], kKey);
    EXPECT_EQ(auth_service().get_rpi_by_token(token).value()["ssh_pass"], "frambuesa");

    // Nor is the device deleted while its peer cannot leave.
    const auto f = admin_post(device_path(token, "eliminar"));
    // Stops here unless there is exactly one message, since the next lines index it.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, "danger");
    // rfind from position 0 can only match at the very start, so this is a test of the prefix.
    EXPECT_EQ(f[0].second.rfind("No se pudo quitar el televisor de la VPN: ", 0), 0u)
        << f[0].second;
    EXPECT_TRUE(auth_service().get_rpi_by_token(token));
    EXPECT_EQ(vpn_ip_of(token), "10.8.0.50");

    // Deleted once it can: its peer goes first.
    fs::remove(wireguard_.folder() + "/wg.fail");
    clear_calls();
    EXPECT_EQ(admin_post(device_path(token, "eliminar")),
              (std::vector<Flash>{{"success", "Dispositivo eliminado correctamente"}}));
    // Deleting a device includes taking its key off the interface, with the same two commands as a
    // reset.
    EXPECT_EQ(calls(), wg_remove(kKey));
    EXPECT_FALSE(tenant_registry::obtener_rpi(token));
}

TEST_F(VpnEnrolment, AKeyEnrolsOneDeviceOnly) {
    ASSERT_EQ(enrol(device_with_code("uno"), kKey).status, 200);
    clear_calls();
    // The second device has a valid code of its own, so the key alone causes the conflict.
    // WireGuard knows a peer by its key: adding it again would move the first device's address
    // instead of making a second peer.
    const HttpResult r = enrol(device_with_code("dos"), kKey);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(),
              json({{"error", "Esa clave pública ya está dada de alta para otro televisor"}}));
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(vpn_ip_of("dos").is_null());
}

TEST_F(VpnEnrolment, TheEnrolmentMovesWithATokenChange) {
    const std::string token = make_device("Sala");
    ASSERT_EQ(enrol(device_with_code(token), kKey).status, 200);
    const std::string nuevo = "Nuevo-token_0001";
    Form form = {{"nombre", "Sala"}, {"nombre_visible", "Sala"}, {"token", nuevo}};
    admin_post(device_path(token, "editar"), form);
    // The entry moves to the new token and is not copied; two entries would hold the same key and
    // address.
    EXPECT_FALSE(tenant_registry::obtener_rpi(token));
    EXPECT_EQ(vpn_ip_of(nuevo), "10.8.0.50");
    EXPECT_EQ(entry(nuevo)["wg_pubkey"], kKey);
    clear_calls();
    admin_post(device_path(nuevo, "restablecer_vpn"));
    // Shows that the stored key came along: a reset under the new token still finds the right
    // peer.
    EXPECT_EQ(calls(), wg_remove(kKey));
}

TEST_F(VpnEnrolment, HandsOutTheFirstFreeAddressOfThePool) {
    // Registered ahead because tv-c is given an address directly, without ever enrolling.
    for (const char *t : {"tv-a", "tv-b", "tv-c"})
        tenant_registry::guardar_rpi(t, "clin-1", t);
    HttpResult r = enrol(device_with_code("tv-a"), kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json({{"vpn_ip", "10.8.0.50"},
                              {"server_pubkey", kServerKey},
                              {"endpoint", "vpn.example:51820"}}));
    EXPECT_EQ(calls(), wg_calls(kKey, "10.8.0.50"));
    EXPECT_EQ(vpn_ip_of("tv-a"), "10.8.0.50");

    // With .50 and .52 taken, .51 is next.
    ASSERT_TRUE(tenant_registry::actualizar_vpn_ip("tv-c", "10.8.0.52"));
    r = enrol(device_with_code("tv-b"), kOtherKey);
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.51");
    const auto taken = tenant_registry::listar_vpn_ips();
    // Compared as sets, so the order in which the registry lists them does not matter.
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()),
              (std::set<std::string>{"10.8.0.50", "10.8.0.51", "10.8.0.52"}));
}

// An address typed by hand on the device form (not handed out by enrolment, so not in the
// registry) is taken all the same.
TEST_F(VpnEnrolment, AnAddressTypedByHandIsNotHandedOutAgain) {
    // These two devices have addresses in their records only, so a search of the registry alone
    // would hand out .50 again.
    ASSERT_TRUE(auth_service().crear_rpi("A mano", "clin-1", std::nullopt, "10.8.0.50").ok);
    ASSERT_TRUE(auth_service().crear_rpi("Otra a mano", "clin-1", std::nullopt, "10.8.0.51").ok);
    tenant_registry::guardar_rpi("tv-nuevo", "clin-1", "tv-nuevo");
    const HttpResult r = enrol(device_with_code("tv-nuevo"), kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.52");
    // Joins both sources: the two typed addresses and the one just handed out.
    const auto taken = vpn_enrolment::addresses_in_use();
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()),
              (std::set<std::string>{"10.8.0.50", "10.8.0.51", "10.8.0.52"}));
}

TEST_F(VpnEnrolment, FirstFreeAddressSkipsTakenOnesAndEndsWithThePool) {
    EXPECT_EQ(vpn_enrolment::first_free_address({}), "10.8.0.50");
    // None of these three lies in the pool, which runs from .50 to .249, so they leave .50 free.
    // .49 and .250 are the neighbours just outside each end.
    EXPECT_EQ(vpn_enrolment::first_free_address({"10.8.0.1", "10.8.0.49", "10.8.0.250"}),
              "10.8.0.50");
    std::vector<std::string> all;
    // Fills .50 to .248, 199 addresses, so that only the last one is free. Adding it makes 200 and
    // the answer becomes empty.
    for (int i = 50; i <= 248; ++i)
        all.push_back("10.8.0." + std::to_string(i));
    EXPECT_EQ(vpn_enrolment::first_free_address(all), "10.8.0.249");
    all.push_back("10.8.0.249");
    EXPECT_EQ(vpn_enrolment::first_free_address(all), std::nullopt);
}

TEST_F(VpnEnrolment, AFullPoolAnswers503) {
    tenant_registry::guardar_rpi("nuevo", "clin-1", "nuevo");
    // Every address of the pool held by another device, written in one transaction.
    db_backend::with_driver(
        db_backend::open_sqlite(tenant_registry::registry_path()),
        [](db_backend::CompatConnection &c) {
            // The bounds are the pool's own: .50 to .249 is 200 rows.
            for (int i = 50; i <= 249; ++i) {
                c.execute("INSERT INTO rpi_registry (token, clinica_id, vpn_ip) VALUES (?, ?, ?)",
                          {"lleno-" + std::to_string(i), "clin-1", "10.8.0." + std::to_string(i)});
            }
        });
    // Confirms that the pool is full before the request. The new device has an entry but no
    // address, so it is not counted.
    ASSERT_EQ(tenant_registry::listar_vpn_ips().size(), 200u);
    // A code can still be made now; the pool is looked at only when the device enrols.
    const HttpResult r = enrol(device_with_code("nuevo"), kKey);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json(), json({{"error", "No hay direcciones VPN libres"}}));
    // The address is chosen before WireGuard runs, so a full pool never touches the interface.
    EXPECT_EQ(calls(), "");
}

TEST_F(VpnEnrolment, WireguardFailuresRecordNothing) {
    // The code is spent only by an enrolment that succeeds: the same one serves every attempt.
    const std::string code = device_with_code("tv");
    const std::string wg = wireguard_.folder() + "/wg";
    const std::string wg_quick = wireguard_.folder() + "/wg-quick";
    std::ofstream(wireguard_.folder() + "/wg.fail")
        << "Unable to modify interface: Operation not permitted";
    HttpResult r = enrol(code, kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(
        r.json(),
        json({{"error",
               "Error configurando VPN: " + wg +
                   " terminó con código 3: Unable to modify interface: Operation not permitted"}}));
    // The failed run is logged too. The save is skipped, because there is no change to keep.
    EXPECT_EQ(calls(), "wg\tset\twg0\tpeer\t" + kKey +
                           "\tallowed-ips\t10.8.0.50/32\n"); // wg-quick never ran
    fs::remove(wireguard_.folder() + "/wg.fail");

    // Now `wg` succeeds and the save fails. This later failure must leave the registry just as
    // empty as the first one.
    std::ofstream(wireguard_.folder() + "/wg-quick.fail") << "sin permiso";
    r = enrol(code, kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"],
              "Error configurando VPN: " + wg_quick + " terminó con código 3: sin permiso");
    fs::remove(wireguard_.folder() + "/wg-quick.fail");

    // Moves the program away to get the error for one that cannot be found, then puts it back for
    // the steps that follow.
    fs::rename(wg, wireguard_.folder() + "/otro");
    r = enrol(code, kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Error configurando VPN: no se encontró el programa " + wg);
    fs::rename(wireguard_.folder() + "/otro", wg);

    // Makes `wg` hang until the application gives up on it, so this step takes about ten seconds.
    std::ofstream(wireguard_.folder() + "/wg.sleep") << "";
    r = enrol(code, kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Error configurando VPN: " + wg + " no terminó en 10 segundos");
    fs::remove(wireguard_.folder() + "/wg.sleep");

    EXPECT_TRUE(vpn_ip_of("tv").is_null());
    EXPECT_TRUE(entry("tv")["wg_pubkey"].is_null());
    // Working again: the pool starts where it did.
    EXPECT_EQ(enrol(code, kKey).json()["vpn_ip"], "10.8.0.50");
}

TEST_F(VpnEnrolment, ParallelEnrolmentsGetDifferentAddresses) {
    constexpr int kDevices = 30;
    // Codes are made before the threads start, so only the enrolments themselves compete.
    std::vector<std::string> codes;
    for (int i = 0; i < kDevices; ++i)
        codes.push_back(device_with_code("par-" + std::to_string(i)));
    // Sized in advance: each thread writes its own element and the vector never grows, so no lock
    // is needed.
    std::vector<HttpResult> results(kDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        // `i` is captured by value because the loop goes on changing it; the rest outlives the
        // threads, which are joined below. Each thread has a client of its own.
        threads.emplace_back([&, i] {
            HttpClient client(server().port());
            // Each device its own key: "AAA...A" with the device's number in front.
            const std::string key =
                std::string(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"[i]) + std::string(42, 'A') + "=";
            // An address for each thread keeps the rate limit out of the way and leaves the shared
            // sender_ counter alone.
            results[i] = enrol(json({{"codigo", codes[i]}, {"pubkey", key}}).dump(), &client,
                               "198.51.100." + std::to_string(i + 1));
        });
    }
    for (auto &t : threads)
        t.join();
    std::set<std::string> handed_out;
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_EQ(results[i].status, 200) << results[i].body;
        const std::string ip = results[i].json()["vpn_ip"];
        handed_out.insert(ip);
        // What the device was told must be what the registry holds for it; a mix-up between two
        // requests would show here.
        EXPECT_EQ(vpn_ip_of("par-" + std::to_string(i)), ip);
    }
    std::set<std::string> expected;
    for (int i = 50; i < 50 + kDevices; ++i)
        expected.insert("10.8.0." + std::to_string(i));
    // Thirty devices must fill .50 to .79 without a gap. An address given out twice would leave
    // the set one short.
    EXPECT_EQ(handed_out, expected);
}

TEST_F(VpnEnrolment, TenRequestsPerMinuteFromOneAddress) {
    // Requests that are refused for their body count towards the limit as well.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(enrol("{}", nullptr, "203.0.113.9").status, 400);
    const HttpResult r =
        enrol(json({{"codigo", vpn_enrolment::new_code()}, {"pubkey", kKey}}).dump(), nullptr,
              "203.0.113.9");
    // The eleventh is well formed but has an unknown code. It gets 429 instead of 403, so the
    // limit is applied before the code is looked at, which slows down guessing.
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(enrol("{}", nullptr, "203.0.113.10").status, 400); // another address is counted apart
}

TEST_F(VpnEnrolment, AClinicDatabaseThatCannotBeReachedIsOnlyReported) {
    // A connection string meant to fail: port 1 is not expected to have a database behind it, and
    // the timeout keeps the wait to a few seconds.
    tenant_registry::guardar_rpi("tv", "clin-1", "tv", "tv", std::nullopt,
                                 "host=127.0.0.1 port=1 dbname=nada user=nadie connect_timeout=3");
    const std::string code = device_with_code("tv");
    ::testing::internal::CaptureStdout();
    // Output is captured around this one request, so the text searched for below belongs to it.
    const HttpResult r = enrol(code, kKey);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The enrolment stands although the copy to the clinic's database failed: the registry
    // decides, and the clinic's record only follows it.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.50");
    EXPECT_NE(out.find("No se pudo reflejar vpn_ip en la DB de la clínica: "), std::string::npos)
        << out;
    EXPECT_EQ(vpn_ip_of("tv"), "10.8.0.50");
}

POSTGRES_TEST_F(VpnEnrolment, TheAddressReachesTheClinicsPostgresDatabase) {
    OSTREVIA_REQUIRE_POSTGRES();
    testing::PgSchema schema;
    // The device's record had another address, and an SSH password typed for that one.
    db_backend::with_driver(
        db_backend::open_postgres(schema.dsn()), [](db_backend::CompatConnection &c) {
            // Just the columns this test needs. The id fixes the order in which the rows are read
            // back.
            c.execute("CREATE TABLE rpis (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                      "token TEXT, "
                      "vpn_ip TEXT, ssh_pass TEXT)");
            // The second row belongs to another device and has to come out unchanged, which shows
            // that the update is limited to the token.
            c.execute(
                "INSERT INTO rpis (token, vpn_ip, ssh_pass) VALUES ('tv', '192.168.1.20', 'x'), "
                "('otra', NULL, 'y')");
        });
    // Stored with the connection string first; device_with_code() then finds the entry and leaves
    // it alone.
    tenant_registry::guardar_rpi("tv", "clin-1", "tv", "tv", std::nullopt, schema.dsn());
    const HttpResult r = enrol(device_with_code("tv"), kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    // Read over a connection of its own, so the values seen are those the application committed.
    const auto rows = db_backend::with_driver(
        db_backend::open_postgres(schema.dsn()), [](db_backend::CompatConnection &c) {
            return c.execute("SELECT token, vpn_ip, ssh_pass FROM rpis ORDER BY id").fetchall();
        });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["vpn_ip"].as_text(), "10.8.0.50");
    // The address changed from the typed one, so the password kept for that address is cleared
    // with it.
    EXPECT_TRUE(rows[0]["ssh_pass"].is_null()); // never sent to the new address
    EXPECT_TRUE(rows[1]["vpn_ip"].is_null());
    EXPECT_EQ(rows[1]["ssh_pass"].as_text(), "y");
}

} // namespace
} // namespace ostrevia
