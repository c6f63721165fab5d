#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/app_factory.hpp"
#include "db/db_backend.hpp"
#include "accounts/tenant_registry.hpp"
#include "util/files.hpp"
#include "devices/vpn_enrolment.hpp"
#include "support/fake_peer.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;

const std::string kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kServerKey = std::string(43, 'S') + "=";

// The application with stand-ins for wg and wg-quick (named by WG_PATH and WG_QUICK_PATH) that
// record every call, one line per call: the program's name and its arguments, tab-separated.
class VpnEnrolment : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        for (const char* name : {"wg", "wg-quick"}) {
            // A file "<name>.fail" makes the stand-in fail with its content; "<name>.sleep" makes
            // it hang.
            const std::string path = bin_ + "/" + name;
            std::ofstream(path) << "#!/bin/sh\n"
                                   "d='" << bin_ << "'\n"
                                   "[ -f \"$d/" << name << ".sleep\" ] && exec sleep 60\n"
                                   "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >> \"$d/calls\"\n"
                                   "if [ -f \"$d/" << name << ".fail\" ]; then cat \"$d/" << name << ".fail\" >&2; exit 3; fi\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        config_ = testing::install_test_config(dir_.path(), {{"SECRET_KEY", "k"},
                                                             {"LICENSE_SERVER_URL", peer_.url()},
                                                             {"WG_PATH", bin_ + "/wg"},
                                                             {"WG_QUICK_PATH", bin_ + "/wg-quick"},
                                                             {"WIREGUARD_SERVER_PUBKEY", kServerKey},
                                                             {"WIREGUARD_ENDPOINT", "vpn.example:51820"},
                                                             {"TRUSTED_PROXIES", "127.0.0.1"}});
        server_ = std::make_unique<testing::ServerThread>(create_app(*config_));
        client_ = std::make_unique<HttpClient>(server_->port());
    }

    // One enrolment from its own client address (loopback is configured as a trusted proxy), so that the rate
    // limit of one address does not mix into other cases.
    HttpResult enrol(const std::string& body, HttpClient* client = nullptr, std::string from = "") {
        if (from.empty()) from = "192.0.2." + std::to_string(++sender_);
        return (client ? client : client_.get())
            ->post_body("/admin/api/rpi/join_vpn", body, "application/json", {{"X-Forwarded-For", from}});
    }
    HttpResult enrol(const std::string& token, const std::string& pubkey) {
        return enrol(json({{"token", token}, {"pubkey", pubkey}}).dump());
    }
    std::string calls() {
        std::string s;
        util::read_file(bin_ + "/calls", s);
        return s;
    }
    static std::string wg_calls(const std::string& key, const std::string& ip) {
        return "wg\tset\twg0\tpeer\t" + key + "\tallowed-ips\t" + ip + "/32\nwg-quick\tsave\twg0\n";
    }
    static json vpn_ip_of(const std::string& token) { return tenant_registry::obtener_rpi(token).value()["vpn_ip"]; }

    testing::TempDir dir_;
    std::string bin_ = dir_.file("bin");
    testing::FakePeer peer_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<testing::ServerThread> server_;
    std::unique_ptr<HttpClient> client_;
    int sender_ = 0;
};

TEST_F(VpnEnrolment, RefusesBadRequestsWithoutRunningWireguard) {
    tenant_registry::guardar_rpi("tok-conocido", "clin-1", "TV");
    struct Case {
        std::string body;
        int status;
        const char* error;
    };
    const std::string k43 = kKey.substr(0, 43);
    const std::vector<Case> cases = {
        {"", 400, "Missing token or pubkey"},
        {"{}", 400, "Missing token or pubkey"},
        {"no es json", 400, "Missing token or pubkey"},
        {json({{"token", "tok-conocido"}}).dump(), 400, "Missing token or pubkey"},
        {json({{"pubkey", kKey}}).dump(), 400, "Missing token or pubkey"},
        {json({{"token", ""}, {"pubkey", kKey}}).dump(), 400, "Missing token or pubkey"},
        {json({{"token", "tok-conocido"}, {"pubkey", 7}}).dump(), 400, "Missing token or pubkey"},
        {json({{"token", "tok-conocido"}, {"pubkey", k43 + "A"}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-conocido"}, {"pubkey", "-" + k43.substr(1) + "="}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-conocido"}, {"pubkey", "_" + k43.substr(1) + "="}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-conocido"}, {"pubkey", k43}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-conocido"}, {"pubkey", kKey + "="}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-conocido"}, {"pubkey", kKey + "\n"}}).dump(), 400, "Invalid pubkey format"},
        {json({{"token", "tok-desconocido"}, {"pubkey", kKey}}).dump(), 403, "Invalid token"},
        {json({{"token", "TOK-CONOCIDO"}, {"pubkey", kKey}}).dump(), 403, "Invalid token"},
    };
    for (const auto& c : cases) {
        const HttpResult r = enrol(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(vpn_ip_of("tok-conocido").is_null());
}

TEST_F(VpnEnrolment, HandsOutTheFirstFreeAddressOfThePool) {
    for (const char* t : {"tv-a", "tv-b", "tv-c"}) tenant_registry::guardar_rpi(t, "clin-1", t);
    HttpResult r = enrol("tv-a", kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json({{"vpn_ip", "10.8.0.50"}, {"server_pubkey", kServerKey}, {"endpoint", "vpn.example:51820"}}));
    EXPECT_EQ(calls(), wg_calls(kKey, "10.8.0.50"));
    EXPECT_EQ(vpn_ip_of("tv-a"), "10.8.0.50");

    // With .50 and .52 taken, .51 is next.
    ASSERT_TRUE(tenant_registry::actualizar_vpn_ip("tv-c", "10.8.0.52"));
    r = enrol("tv-b", kKey);
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.51");

    // Enrolling again gives another address; the registry keeps only the newer one.
    r = enrol("tv-a", kKey);
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.53");
    EXPECT_EQ(vpn_ip_of("tv-a"), "10.8.0.53");
    const auto taken = tenant_registry::listar_vpn_ips();
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()),
              (std::set<std::string>{"10.8.0.51", "10.8.0.52", "10.8.0.53"}));
}

TEST_F(VpnEnrolment, FirstFreeAddressSkipsTakenOnesAndEndsWithThePool) {
    EXPECT_EQ(vpn_enrolment::first_free_address({}), "10.8.0.50");
    EXPECT_EQ(vpn_enrolment::first_free_address({"10.8.0.1", "10.8.0.49", "10.8.0.250"}), "10.8.0.50");
    std::vector<std::string> all;
    for (int i = 50; i <= 248; ++i) all.push_back("10.8.0." + std::to_string(i));
    EXPECT_EQ(vpn_enrolment::first_free_address(all), "10.8.0.249");
    all.push_back("10.8.0.249");
    EXPECT_EQ(vpn_enrolment::first_free_address(all), std::nullopt);
}

TEST_F(VpnEnrolment, AFullPoolAnswers503) {
    tenant_registry::guardar_rpi("nuevo", "clin-1", "nuevo");
    // Every address of the pool held by another device, written in one transaction.
    db_backend::with_driver(db_backend::open_sqlite(tenant_registry::registry_path()), [](db_backend::CompatConnection& c) {
        for (int i = 50; i <= 249; ++i) {
            c.execute("INSERT INTO rpi_registry (token, clinica_id, vpn_ip) VALUES (?, ?, ?)",
                      {"lleno-" + std::to_string(i), "clin-1", "10.8.0." + std::to_string(i)});
        }
    });
    ASSERT_EQ(tenant_registry::listar_vpn_ips().size(), 200u);
    const HttpResult r = enrol("nuevo", kKey);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json(), json({{"error", "No hay direcciones VPN libres"}}));
    EXPECT_EQ(calls(), "");
}

TEST_F(VpnEnrolment, WireguardFailuresRecordNothing) {
    tenant_registry::guardar_rpi("tv", "clin-1", "tv");
    const std::string wg = bin_ + "/wg";
    const std::string wg_quick = bin_ + "/wg-quick";
    std::ofstream(bin_ + "/wg.fail") << "Unable to modify interface: Operation not permitted";
    HttpResult r = enrol("tv", kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), json({{"error", "Error configurando VPN: " + wg +
                                             " terminó con código 3: Unable to modify interface: Operation not permitted"}}));
    EXPECT_EQ(calls(), "wg\tset\twg0\tpeer\t" + kKey + "\tallowed-ips\t10.8.0.50/32\n");  // wg-quick never ran
    fs::remove(bin_ + "/wg.fail");

    std::ofstream(bin_ + "/wg-quick.fail") << "sin permiso";
    r = enrol("tv", kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Error configurando VPN: " + wg_quick + " terminó con código 3: sin permiso");
    fs::remove(bin_ + "/wg-quick.fail");

    fs::rename(wg, bin_ + "/otro");
    r = enrol("tv", kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Error configurando VPN: no se encontró el programa " + wg);
    fs::rename(bin_ + "/otro", wg);

    std::ofstream(bin_ + "/wg.sleep") << "";
    r = enrol("tv", kKey);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Error configurando VPN: " + wg + " no terminó en 10 segundos");
    fs::remove(bin_ + "/wg.sleep");

    EXPECT_TRUE(vpn_ip_of("tv").is_null());
    // Working again: the pool starts where it did.
    EXPECT_EQ(enrol("tv", kKey).json()["vpn_ip"], "10.8.0.50");
}

TEST_F(VpnEnrolment, ParallelEnrolmentsGetDifferentAddresses) {
    constexpr int kDevices = 30;
    for (int i = 0; i < kDevices; ++i) tenant_registry::guardar_rpi("par-" + std::to_string(i), "clin-1", "tv");
    std::vector<HttpResult> results(kDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        threads.emplace_back([&, i] {
            HttpClient client(server_->port());
            results[i] = enrol(json({{"token", "par-" + std::to_string(i)}, {"pubkey", kKey}}).dump(), &client,
                               "198.51.100." + std::to_string(i + 1));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> handed_out;
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_EQ(results[i].status, 200) << results[i].body;
        const std::string ip = results[i].json()["vpn_ip"];
        handed_out.insert(ip);
        EXPECT_EQ(vpn_ip_of("par-" + std::to_string(i)), ip);
    }
    std::set<std::string> expected;
    for (int i = 50; i < 50 + kDevices; ++i) expected.insert("10.8.0." + std::to_string(i));
    EXPECT_EQ(handed_out, expected);
}

TEST_F(VpnEnrolment, TenRequestsPerMinuteFromOneAddress) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(enrol("{}", nullptr, "203.0.113.9").status, 400);
    const HttpResult r = enrol(json({{"token", "x"}, {"pubkey", kKey}}).dump(), nullptr, "203.0.113.9");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(enrol("{}", nullptr, "203.0.113.10").status, 400);  // another address is counted apart
}

TEST_F(VpnEnrolment, AClinicDatabaseThatCannotBeReachedIsOnlyReported) {
    tenant_registry::guardar_rpi("tv", "clin-1", "tv", "tv", std::nullopt,
                                 "host=127.0.0.1 port=1 dbname=nada user=nadie connect_timeout=3");
    ::testing::internal::CaptureStdout();
    const HttpResult r = enrol("tv", kKey);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["vpn_ip"], "10.8.0.50");
    EXPECT_NE(out.find("No se pudo reflejar vpn_ip en la DB de la clínica: "), std::string::npos) << out;
    EXPECT_EQ(vpn_ip_of("tv"), "10.8.0.50");
}

TEST_F(VpnEnrolment, TheAddressReachesTheClinicsPostgresDatabase) {
    OSTREVIA_REQUIRE_POSTGRES();
    testing::PgSchema schema;
    db_backend::with_driver(db_backend::open_postgres(schema.dsn()), [](db_backend::CompatConnection& c) {
        c.execute("CREATE TABLE rpis (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, token TEXT, vpn_ip TEXT)");
        c.execute("INSERT INTO rpis (token) VALUES ('tv'), ('otra')");
    });
    tenant_registry::guardar_rpi("tv", "clin-1", "tv", "tv", std::nullopt, schema.dsn());
    const HttpResult r = enrol("tv", kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto rows = db_backend::with_driver(db_backend::open_postgres(schema.dsn()), [](db_backend::CompatConnection& c) {
        return c.execute("SELECT token, vpn_ip FROM rpis ORDER BY id").fetchall();
    });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["vpn_ip"].as_text(), "10.8.0.50");
    EXPECT_TRUE(rows[1]["vpn_ip"].is_null());
}

}  // namespace
}  // namespace ostrevia
