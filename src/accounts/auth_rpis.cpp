// Waiting-room TV devices: their records in `rpis`, the device token and the SSH password,
// which is stored only as a token of the installation key.

#include "accounts/auth_internal.hpp"
#include "core/crypto_utils.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace ostrevia {

using namespace auth_internal;

namespace {

// The list and the token lookup both start from this text and append their own WHERE and ORDER BY,
// so it has to end at the table name. to_device reads `ssh_pass` by name, so that column must stay
// in the list.
constexpr const char *kRpiSelect =
    "SELECT id, nombre, nombre_visible, token, clinica_id, medico_asignado, vpn_ip, ssh_user, "
    "ssh_pass, fecha_registro, ultima_conexion, ssh_host_key FROM rpis";

// Keep this a multiple of 3: 12 / 3 * 4 gives the 16 characters that es_token_valido insists on.
// With another size, tokens already stored in `rpis` would no longer pass that check.
constexpr std::size_t kTokenBytes = 12;
// 12 bytes are 96 bits, a whole number of base64 characters: no padding, and every character
// of the alphabet can stand in every place.
constexpr std::size_t kTokenLength = kTokenBytes / 3 * 4;

// Nothing here looks for an existing equal token. The UNIQUE constraint on `rpis.token` does that,
// and a collision makes the insert in crear_rpi fail.
std::string new_device_token() {
    return util::base64url_encode(util::random_bytes(kTokenBytes));
}

// Copies the row and puts the decrypted password in place of the stored token, or null when
// decrypt_secret returns nothing. Records from listar_rpis and get_rpi_by_token therefore carry
// the password in clear.
Record to_device(const ResultRow &row) {
    Record out = row.to_json();
    const auto clear = decrypt_secret(row["ssh_pass"].as_optional_text());
    out["ssh_pass"] = clear ? Record(*clear) : Record(nullptr);
    return out;
}

} // namespace

// The success value is the generated token, not the row's id. `nombre` also fills
// `nombre_visible`, so a new device shows its internal name until actualizar_rpi_nombre changes
// it. On failure the caller receives the text of the exception itself.
Result<std::string> AuthService::crear_rpi(const std::string &nombre, const std::string &clinica_id,
                                           const Text &medico_asignado, const Text &vpn_ip,
                                           const Text &ssh_user, const Text &ssh_pass) const {
    try {
        const std::string token = new_device_token();
        // Encrypting before the connection is requested means that an error here leaves no
        // half-made device behind.
        const Text stored_pass = encrypt_secret(ssh_pass);
        _get_connection([&](CompatConnection &c) {
            c.execute(
                "INSERT INTO rpis (nombre, nombre_visible, token, clinica_id, medico_asignado, "
                "fecha_registro, vpn_ip, ssh_user, ssh_pass) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {nombre, nombre, token, clinica_id, medico_asignado, _current_timestamp(), vpn_ip,
                 ssh_user, stored_pass});
        });
        return Result<std::string>::success(token);
    } catch (...) {
        // Takes no argument and reads the exception being handled, so it has to be called inside
        // the handler.
        const std::string error = current_error_text();
        print_line("Error creando RPi: ", error);
        return Result<std::string>::failure(error);
    }
}

// Without a clinic the devices of all clinics are listed. An empty but present string is still a
// filter and matches only rows with an empty `clinica_id`. The fallback is an empty list, which
// looks the same as having no devices.
std::vector<AuthService::Record> AuthService::listar_rpis(const Text &clinica_id) const {
    return or_print("Error listando RPis: ", std::vector<Record>(), [&] {
        std::vector<ResultRow> rows;
        // Only the fetch happens inside the unit of work; the passwords are decrypted afterwards,
        // when the connection is no longer needed.
        _get_connection([&](CompatConnection &c) {
            // Devices made in the same second keep the order of their creation.
            const std::string order = " ORDER BY fecha_registro DESC, id DESC";
            rows = clinica_id ? c.execute(std::string(kRpiSelect) + " WHERE clinica_id = ?" + order,
                                          {*clinica_id})
                                    .fetchall()
                              : c.execute(std::string(kRpiSelect) + order).fetchall();
        });
        std::vector<Record> out;
        out.reserve(rows.size());
        for (const auto &r : rows)
            out.push_back(to_device(r));
        return out;
    });
}

// `token` is UNIQUE, so one fetch is enough. Nothing comes back for an unknown token and also as
// the fallback after an error.
std::optional<AuthService::Record> AuthService::get_rpi_by_token(const std::string &token) const {
    return or_print("Error buscando RPi por token: ", std::optional<Record>(), [&] {
        std::optional<ResultRow> row;
        _get_connection([&](CompatConnection &c) {
            row = c.execute(std::string(kRpiSelect) + " WHERE token = ?", {token}).fetchone();
        });
        return row ? std::optional<Record>(to_device(*row)) : std::nullopt;
    });
}

// Checks the form only and never asks the database: 16 characters from the base64url alphabet pass
// even if no device has them. A token of 15 characters, or one containing '+', '/' or '=', is
// refused.
bool AuthService::es_token_valido(const std::string &token) {
    if (token.size() != kTokenLength)
        return false;
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Works on the caller's connection, so the change can join a larger unit of work. The CASE
// compares with the old `vpn_ip`, because an UPDATE evaluates its right-hand sides on the row as
// it was. Sending the stored address again keeps the password; a different one sets it to NULL.
long long AuthService::mover_vpn_ip(CompatConnection &c, const std::string &token,
                                    const Text &vpn_ip) {
    // Bound twice, for the comparison and for the new value, so both must come from the same
    // normalised text.
    const Text address = text_or_none(vpn_ip);
    // "vpn_ip = ?" is null, not true, when either side is null: every change drops the password.
    return c
        .execute("UPDATE rpis SET ssh_pass = CASE WHEN vpn_ip = ? THEN ssh_pass ELSE NULL END, "
                 "vpn_ip = ? "
                 "WHERE token = ?",
                 {address, address, token})
        .rowcount();
}

// True means that a device with this token exists, not that its address differs: the row counts as
// updated even when the address stays the same.
bool AuthService::actualizar_vpn_ip(const std::string &token, const Text &vpn_ip) const {
    return or_print("Error actualizando vpn_ip de RPi: ", false, [&] {
        bool changed = false;
        _get_connection([&](CompatConnection &c) { changed = mover_vpn_ip(c, token, vpn_ip) > 0; });
        return changed;
    });
}

// False covers both an unknown id and a failed statement.
bool AuthService::eliminar_rpi(long long rpi_id) const {
    return or_print("Error eliminando RPi: ", false, [&] {
        bool deleted = false;
        _get_connection([&](CompatConnection &c) {
            deleted = c.execute("DELETE FROM rpis WHERE id = ?", {rpi_id}).rowcount() > 0;
        });
        return deleted;
    });
}

// Overwrites the whole editable part of the row, so callers must pass the current value of
// whatever should stay. Only `token` is kept when null, through COALESCE. `nombre` is NOT NULL in
// the table, so a null one makes the statement fail and the answer is false. Unlike mover_vpn_ip,
// a new address does not drop the password here; the one passed in is stored.
bool AuthService::actualizar_rpi_nombre(long long rpi_id, const Text &nombre,
                                        const Text &nombre_visible, const Text &medico_asignado,
                                        const Text &token, const Text &vpn_ip, const Text &ssh_user,
                                        const Text &ssh_pass) const {
    return or_print("Error actualizando nombre de RPi: ", false, [&] {
        const Text stored_pass = encrypt_secret(ssh_pass);
        bool changed = false;
        _get_connection([&](CompatConnection &c) {
            changed =
                c.execute("UPDATE rpis SET nombre = ?, nombre_visible = ?, medico_asignado = ?, "
                          "vpn_ip = ?, ssh_user = ?, ssh_pass = ?, token = COALESCE(?, token) "
                          "WHERE id = ?",
                          {text_or_none(nombre), text_or_none(nombre_visible),
                           text_or_none(medico_asignado), text_or_none(vpn_ip),
                           text_or_none(ssh_user), stored_pass, text_or_none(token), rpi_id})
                    .rowcount() > 0;
        });
        return changed;
    });
}

// Replaces whatever fingerprint the row holds without comparing the two, so deciding whether a
// changed identity is acceptable is up to the caller.
bool AuthService::actualizar_ssh_host_key(long long rpi_id, const Text &fingerprint) const {
    return or_print("Error actualizando la identidad SSH de RPi: ", false, [&] {
        bool changed = false;
        _get_connection([&](CompatConnection &c) {
            changed = c.execute("UPDATE rpis SET ssh_host_key = ? WHERE id = ?",
                                {text_or_none(fingerprint), rpi_id})
                          .rowcount() > 0;
        });
        return changed;
    });
}

} // namespace ostrevia
