#include "devices/vpn_enrolment.hpp"

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "db/db_backend.hpp"
#include "accounts/tenant_registry.hpp"
#include "core/config.hpp"
#include "devices/run_program.hpp"
#include "util/text.hpp"

namespace ostrevia::vpn_enrolment {

namespace {

constexpr int kPoolFirst = 50;
constexpr int kPoolLast = 249;
constexpr std::chrono::seconds kProgramTimeout{10};

// Held from choosing an address until the registry records it.
std::mutex enrolment_mutex;

std::string text_field(const nlohmann::ordered_json& obj, const char* key) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Answer failure(int status, std::string error) {
    Answer a;
    a.status = status;
    a.error = std::move(error);
    return a;
}

// Copies the address to the device's row in the clinic's own database.
void reflect_in_clinic_database(const std::string& dsn, const std::string& token, const std::string& vpn_ip) {
    try {
        db_backend::with_driver(db_backend::open_postgres(dsn), [&](db_backend::CompatConnection& c) {
            c.execute("UPDATE rpis SET vpn_ip = ? WHERE token = ?", {vpn_ip, token});
        });
    } catch (const std::exception& e) {
        std::cout << (util::escape_control(std::string("No se pudo reflejar vpn_ip en la DB de la clínica: ") + e.what()) + "\n")
                  << std::flush;
    }
}

}  // namespace

bool valid_pubkey(const std::string& pubkey) {
    if (pubkey.size() != 44 || pubkey.back() != '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = pubkey[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> first_free_address(const std::vector<std::string>& taken) {
    const std::set<std::string> used(taken.begin(), taken.end());
    for (int i = kPoolFirst; i <= kPoolLast; ++i) {
        std::string ip = "10.8.0." + std::to_string(i);
        if (!used.count(ip)) return ip;
    }
    return std::nullopt;
}

Answer enrol(const nlohmann::ordered_json& request, const Config& config) {
    const std::string token = text_field(request, "token");
    const std::string pubkey = text_field(request, "pubkey");
    if (token.empty() || pubkey.empty()) return failure(400, "Missing token or pubkey");
    if (!valid_pubkey(pubkey)) return failure(400, "Invalid pubkey format");
    // A token that the registry does not hold never reaches the VPN programs.
    const auto entry = tenant_registry::obtener_rpi(token);
    if (!entry) return failure(403, "Invalid token");

    std::string vpn_ip;
    {
        const std::lock_guard lock(enrolment_mutex);
        const auto free = first_free_address(tenant_registry::listar_vpn_ips());
        if (!free) return failure(503, "No hay direcciones VPN libres");
        vpn_ip = *free;
        const auto set = devices::run_program(
            {config.WG_PATH, "set", "wg0", "peer", pubkey, "allowed-ips", vpn_ip + "/32"}, kProgramTimeout);
        if (!set.ok) return failure(500, "Error configurando VPN: " + set.error);
        const auto save = devices::run_program({config.WG_QUICK_PATH, "save", "wg0"}, kProgramTimeout);
        if (!save.ok) return failure(500, "Error configurando VPN: " + save.error);
        tenant_registry::actualizar_vpn_ip(token, vpn_ip);
    }

    const auto dsn = entry->find("dsn");
    if (dsn != entry->end() && dsn->is_string() && !dsn->get<std::string>().empty()) {
        reflect_in_clinic_database(dsn->get<std::string>(), token, vpn_ip);
    }
    Answer a;
    a.vpn_ip = vpn_ip;
    a.server_pubkey = config.WIREGUARD_SERVER_PUBKEY;
    a.endpoint = config.WIREGUARD_ENDPOINT;
    return a;
}

}  // namespace ostrevia::vpn_enrolment
