/*
 * Gives TV devices their WireGuard address on wg0 and takes it back. An administrator first
 * obtains a code from make_code, which leaves its hash in the tenant registry; the device then
 * sends that code and its public key to enrol, which picks a free address, adds the peer to the
 * interface and records both in the registry. reset undoes this, and is required before an
 * enrolled device can get another code. make_code, enrol and reset share one mutex, so their
 * registry checks and the changes that follow are not interleaved within this process.
 */
#include "devices/vpn_enrolment.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "core/config.hpp"
#include "db/db_backend.hpp"
#include "devices/run_program.hpp"
#include "util/digest.hpp"
#include "util/json_text.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::vpn_enrolment {

const char *const kInvalidCode = "Código de alta inválido, vencido o ya usado";

namespace {

// Last octets of 10.8.0.x that may be handed out, both ends included: 200 addresses.
constexpr int kPoolFirst = 50;
constexpr int kPoolLast = 249;
constexpr std::chrono::seconds kProgramTimeout{10};
constexpr std::chrono::hours kCodeLifetime{24};

// 32 letters and digits: each random byte's low five bits choose one, all equally likely.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 28 characters of five bits each give 140 random bits. Shown in groups of four, a code is 34
// characters long: seven groups and six hyphens.
constexpr std::size_t kCodeLength = 28;
constexpr std::size_t kCodeGroup = 4;

// Held from choosing an address until the registry records it, and while a peer is removed.
std::mutex enrolment_mutex;

using util::nonempty_text_of;

Answer failure(int status, std::string error) {
    Answer a;
    a.status = status;
    a.error = std::move(error);
    return a;
}

// Unix time from the wall clock, because expiry times are stored in the registry and must still
// compare correctly after a restart; a steady clock has no such fixed origin.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Changes wg0 with `wg set wg0 <set_args>` and saves it: nothing when both ran, else the reason.
std::optional<std::string> change_interface(const Config &config,
                                            const std::vector<std::string> &set_args) {
    // The arguments stay separate words and no shell reads them, so a key or address cannot be
    // split or expanded. Callers hold the mutex meanwhile, for up to about 20 s if both programs
    // run to their time-out.
    std::vector<std::string> argv = {config.WG_PATH, "set", "wg0"};
    argv.insert(argv.end(), set_args.begin(), set_args.end());
    const auto set = devices::run_program(argv, kProgramTimeout);
    if (!set.ok)
        return set.error;
    // `wg set` alters just the running interface; saving writes the peers to its configuration
    // file, without which the change would be lost when wg0 is next brought up.
    const auto save = devices::run_program({config.WG_QUICK_PATH, "save", "wg0"}, kProgramTimeout);
    if (!save.ok)
        return save.error;
    return std::nullopt;
}

// Copies the address to the device's row in the clinic's own database.
void reflect_in_clinic_database(const std::string &dsn, const std::string &token,
                                const std::string &vpn_ip) {
    // A failure here is printed and swallowed: the peer and the registry entry already exist by
    // now, so an unreachable clinic database must not turn a completed enrolment into an error for
    // the device.
    try {
        db_backend::with_driver(
            db_backend::open_postgres(dsn),
            [&](db_backend::CompatConnection &c) { AuthService::mover_vpn_ip(c, token, vpn_ip); });
    } catch (const std::exception &e) {
        std::cout << (util::escape_control(
                          std::string("No se pudo reflejar vpn_ip en la DB de la clínica: ") +
                          e.what()) +
                      "\n")
                  << std::flush;
    }
}

} // namespace

// A WireGuard key is 32 bytes, which base64 writes as 43 characters and one "=". Checking the form
// first keeps other text from reaching the `wg` command line.
bool valid_pubkey(const std::string &pubkey) {
    if (pubkey.size() != 44 || pubkey.back() != '=')
        return false;
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = pubkey[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> first_free_address(const std::vector<std::string> &taken) {
    const std::set<std::string> used(taken.begin(), taken.end());
    for (int i = kPoolFirst; i <= kPoolLast; ++i) {
        std::string ip = "10.8.0." + std::to_string(i);
        if (!used.count(ip))
            return ip;
    }
    return std::nullopt;
}

std::string new_code() {
    const std::string bytes = util::random_bytes(kCodeLength);
    std::string out;
    for (std::size_t i = 0; i < kCodeLength; ++i) {
        if (i > 0 && i % kCodeGroup == 0)
            out += '-';
        // The mask keeps the index within the 32 letters: byte 227 gives 227 & 31 = 3, the letter
        // D.
        out += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 31u];
    }
    return out;
}

// Brings a typed code to the form that is hashed: hyphens and spaces dropped, lower case raised,
// exactly 28 letters of the alphabet. "abcd-ef" begins as "ABCDEF"; a 0, 1, 8 or 9 gives none,
// since the alphabet lacks them.
std::optional<std::string> normalised_code(const std::string &typed) {
    std::string out;
    for (const char c : typed) {
        if (c == '-' || c == ' ')
            continue;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (kCodeAlphabet.find(upper) == std::string_view::npos)
            return std::nullopt;
        out += upper;
        // Stops at the 29th letter, so overlong input is not copied any further.
        if (out.size() > kCodeLength)
            return std::nullopt;
    }
    if (out.size() != kCodeLength)
        return std::nullopt;
    return out;
}

// Reads the registry, not the clinic's device record, so an address typed by hand on the device
// form does not count as enrolled. Gives none for an unknown token.
std::optional<std::string> enrolled_address(const std::string &token) {
    const auto entry = tenant_registry::obtener_rpi(token);
    return entry ? nonempty_text_of(*entry, "vpn_ip") : std::nullopt;
}

std::map<std::string, State> states() {
    const std::int64_t now = now_seconds();
    std::map<std::string, State> out;
    for (const auto &e : tenant_registry::listar_estado_vpn()) {
        const auto &vence = e["codigo_alta_vence"];
        // A code is pending while its expiry lies strictly in the future; a missing expiry, or one
        // equal to `now`, counts as not pending.
        out[e["token"].get<std::string>()] = {nonempty_text_of(e, "vpn_ip"),
                                              vence.is_number_integer() &&
                                                  vence.get<std::int64_t>() > now};
    }
    return out;
}

Result<std::string> make_code(const std::string &token) {
    const std::lock_guard lock(enrolment_mutex);
    const auto entry = tenant_registry::obtener_rpi(token);
    if (!entry)
        return Result<std::string>::failure(
            "El televisor no está en el registro de esta computadora");
    if (nonempty_text_of(*entry, "vpn_ip")) {
        return Result<std::string>::failure(
            "El televisor ya está dado de alta en la VPN. Para darlo de alta otra vez, primero usá "
            "«Restablecer VPN».");
    }
    const std::string code = new_code();
    const std::int64_t expires = now_seconds() + std::chrono::seconds(kCodeLifetime).count();
    // The registry gets the hash, so the code itself can be shown just this once. It is hashed
    // without hyphens, as enrol hashes what was typed; otherwise the two would never match.
    // new_code yields 28 valid letters, so the dereference always has a value.
    if (!tenant_registry::guardar_codigo_alta(token, util::sha256_hex(*normalised_code(code)),
                                              expires)) {
        return Result<std::string>::failure(
            "El televisor no está en el registro de esta computadora");
    }
    return Result<std::string>::success(code);
}

// Joins the registry's addresses with those in the device records. It takes no lock itself: enrol
// calls it with the mutex held, and std::mutex must not be locked twice by one thread.
std::vector<std::string> addresses_in_use(const std::string &except_token) {
    std::vector<std::string> taken = tenant_registry::listar_vpn_ips();
    // An address typed by hand on the device form is held by that device as much as one handed
    // out here; the enrolling device's own does not keep it from getting that one.
    for (const auto &device : auth_service().listar_rpis()) {
        if (util::text_of(device, "token") == except_token && !except_token.empty())
            continue;
        if (const auto ip = nonempty_text_of(device, "vpn_ip"))
            taken.push_back(*ip);
    }
    return taken;
}

Answer enrol(const nlohmann::ordered_json &request, const Config &config) {
    const std::string typed = util::text_of(request, "codigo");
    const std::string pubkey = util::text_of(request, "pubkey");
    if (typed.empty() || pubkey.empty())
        return failure(400, "Faltan el código de alta o la clave pública");
    if (!valid_pubkey(pubkey))
        return failure(400, "La clave pública no tiene el formato de WireGuard");
    // A code of another form is as wrong as an unknown one, and gets the same answer.
    const auto code = normalised_code(typed);
    if (!code)
        return failure(403, kInvalidCode);

    std::string token;
    std::string vpn_ip;
    std::optional<std::string> dsn;
    {
        // Covers everything from the code lookup to the registry entry, so two devices enrolling
        // at once cannot be given the same free address. The block ends before the clinic database
        // is contacted, so a slow connection there does not hold up other enrolments.
        const std::lock_guard lock(enrolment_mutex);
        const auto entry =
            tenant_registry::obtener_rpi_por_codigo(util::sha256_hex(*code), now_seconds());
        if (!entry)
            return failure(403, kInvalidCode);
        token = (*entry)["token"].get<std::string>();
        dsn = nonempty_text_of(*entry, "dsn");
        if (nonempty_text_of(*entry, "vpn_ip")) {
            return failure(409, "Este televisor ya está dado de alta en la VPN. Un administrador "
                                "debe usar «Restablecer "
                                "VPN» en Televisores antes de darlo de alta otra vez.");
        }
        // `wg set` would move the other device's address to this enrolment and leave it without
        // one.
        if (tenant_registry::token_por_clave(pubkey)) {
            return failure(409, "Esa clave pública ya está dada de alta para otro televisor");
        }
        const auto free = first_free_address(addresses_in_use(token));
        if (!free)
            return failure(503, "No hay direcciones VPN libres");
        vpn_ip = *free;
        // The interface changes before the registry does: when `wg` fails, no address is recorded
        // for the device.
        if (const auto error =
                change_interface(config, {"peer", pubkey, "allowed-ips", vpn_ip + "/32"})) {
            return failure(500, "Error configurando VPN: " + *error);
        }
        tenant_registry::registrar_alta_vpn(token, vpn_ip, pubkey);
    }

    if (dsn)
        reflect_in_clinic_database(*dsn, token, vpn_ip);
    Answer a;
    a.vpn_ip = vpn_ip;
    a.server_pubkey = config.WIREGUARD_SERVER_PUBKEY;
    a.endpoint = config.WIREGUARD_ENDPOINT;
    return a;
}

// Succeeds when the registry has no entry for the token, which lets a device unknown to this
// computer still be deleted.
Result<void> reset(const std::string &token, const Config &config) {
    const std::lock_guard lock(enrolment_mutex);
    const auto entry = tenant_registry::obtener_rpi(token);
    if (!entry)
        return Result<void>::success("");
    if (const auto key = nonempty_text_of(*entry, "wg_pubkey")) {
        // The peer goes before the address is released. If removal fails the entry stays as it
        // was, so the address is not offered to another device while the old peer may still use
        // it.
        if (const auto error = change_interface(config, {"peer", *key, "remove"})) {
            return Result<void>::failure("No se pudo quitar el televisor de la VPN: " + *error);
        }
    }
    tenant_registry::liberar_vpn(token);
    return Result<void>::success("");
}

} // namespace ostrevia::vpn_enrolment
