/*
 * Keeps the installation's SQLite registry of devices, staff, clinic DSNs and backup tokens in one
 * file under the data directory. Reads and writes go through with_registry or with_registry_at,
 * which prepare the file on its first use in this process, open a connection and run the caller's
 * callback on it. DSNs, backup tokens and derived keys are encrypted before they are written, and
 * with_secrets_decrypted turns them back when a record is read. The writers that return bool tell
 * whether a row matched the token.
 */
#include "accounts/tenant_registry.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/auth.hpp"
#include "core/config.hpp"
#include "core/crypto_utils.hpp"
#include "db/db_backend.hpp"
#include "db/dialect.hpp"

namespace ostrevia::tenant_registry {

namespace {

using db_backend::CompatConnection;
using db_backend::ResultRow;

// Files initialised in this run. Keyed by path rather than a single flag, so that a process
// that changes its data directory (the tests do) initialises each file once.
std::mutex g_init_mutex;
// Read and changed only while g_init_mutex is held.
std::set<std::string> g_initialised;

} // namespace

// Can run again on a file of any age: tables are created only if absent and later columns are
// added only if missing. A new column therefore needs an upgrade step here; adding it to the
// CREATE TABLE text alone would not reach files that already have the table. SQLite accepts an
// added NOT NULL column only with a non-null default, as the voice columns have.
void preparar_archivo(const std::string &path) {
    db_backend::with_driver(db_backend::open_sqlite(path), [](CompatConnection &c) {
        auto cur = c.cursor();
        cur.execute(
            "CREATE TABLE IF NOT EXISTS rpi_registry ("
            "token TEXT PRIMARY KEY, clinica_id TEXT NOT NULL, nombre TEXT, nombre_visible TEXT, "
            "medico_asignado TEXT, dsn TEXT, vpn_ip TEXT, "
            "updated_at TEXT DEFAULT CURRENT_TIMESTAMP)");
        cur.execute("CREATE TABLE IF NOT EXISTS staff_directory ("
                    "clinica_id TEXT NOT NULL, username TEXT NOT NULL, display_name TEXT, "
                    "consultorio TEXT, updated_at TEXT DEFAULT CURRENT_TIMESTAMP, "
                    "PRIMARY KEY (clinica_id, username))");
        cur.execute(
            "CREATE TABLE IF NOT EXISTS clinica_dsn ("
            "clinica_id TEXT PRIMARY KEY, dsn TEXT, updated_at TEXT DEFAULT CURRENT_TIMESTAMP)");
        cur.execute("CREATE TABLE IF NOT EXISTS backup_tokens ("
                    "clinica_id TEXT PRIMARY KEY, token TEXT, kdf_salt TEXT, clave_derivada TEXT, "
                    "updated_at TEXT DEFAULT CURRENT_TIMESTAMP)");
        // Files from before the role column gain it, null in every existing row.
        if (db_backend::get_existing_columns(cur, "staff_directory").count("role") == 0) {
            cur.execute("ALTER TABLE staff_directory ADD COLUMN role TEXT");
        }
        // The VPN enrolment: the device's WireGuard key, and the SHA-256 digest of its pending
        // enrolment code with the second (since the epoch) it expires. Older files gain them.
        db_backend::dialect::add_missing_columns(
            cur, "rpi_registry",
            {{"wg_pubkey", "TEXT"}, {"codigo_alta", "TEXT"}, {"codigo_alta_vence", "INTEGER"}});
        // The spoken call of the device's screen: on or off (off by default) and its volume in
        // percent.
        db_backend::dialect::add_missing_columns(cur, "rpi_registry",
                                                 {{"voz_activa", "INTEGER NOT NULL DEFAULT 0"},
                                                  {"voz_volumen", "INTEGER NOT NULL DEFAULT 80"}});
    });
    ::chmod(path.c_str(), 0600); // a failure here is not worth refusing the registry
}

namespace {

// One unit of work on the registry file, initialising it first when this run has not. The
// waiting-room feed's lookup of its device keeps its connection (Keep::yes).
template <typename F>
auto with_registry_at(const std::string &path, F &&work,
                      db_backend::Keep keep = db_backend::Keep::no) {
    {
        // The lock is held through the preparation, so two threads cannot alter the same new file
        // at once, and is released before the caller's work, so ordinary reads and writes do not
        // queue on it.
        std::lock_guard lock(g_init_mutex);
        if (g_initialised.count(path) == 0) {
            // The path is remembered only after the preparation returns. If it throws, the next
            // call tries again.
            preparar_archivo(path);
            g_initialised.insert(path);
        }
    }
    return db_backend::with_driver(db_backend::open_sqlite(path, keep), std::forward<F>(work));
}

// The path is worked out again on each call, so a changed data directory takes effect from the
// next operation.
template <typename F> auto with_registry(F &&work, db_backend::Keep keep = db_backend::Keep::no) {
    return with_registry_at(registry_path(), std::forward<F>(work), keep);
}

// Ends without a trailing space, so a condition appended to it must begin with one. It includes
// the encrypted dsn, which its callers decrypt before handing the record out.
constexpr const char *kEntrySelect =
    "SELECT token, clinica_id, nombre, nombre_visible, medico_asignado, dsn, vpn_ip, updated_at, "
    "wg_pubkey, codigo_alta, codigo_alta_vence, voz_activa, voz_volumen FROM rpi_registry";

// The row as a record, with the named secret columns decrypted.
Record with_secrets_decrypted(const ResultRow &row, std::initializer_list<const char *> columns) {
    // Columns not named in the list keep their stored form, so a query that selects a further
    // encrypted column must also name it here. A secret for which decrypt_secret gives nothing
    // becomes null in the record, not an error.
    Record out = row.to_json();
    for (const char *column : columns) {
        const auto clear = decrypt_secret(row[column].as_optional_text());
        out[column] = clear ? Record(*clear) : Record(nullptr);
    }
    return out;
}

} // namespace

std::string registry_path() {
    return registry_path(current_config().DATA_DIR);
}

std::string registry_path(const std::string &data_dir) {
    return (std::filesystem::path(data_dir) / ".rpi_registry.db").string();
}

// Inserts the device or, when the token is already registered, updates its row. The names and the
// assigned doctor are overwritten even by null; only the DSN survives an absent value. With nombre
// "Sala 1" and a DSN stored, a call passing null for both leaves nombre null and the DSN as it
// was. The VPN address, WireGuard key, enrolment code and voice settings are not named in the
// update and so stay untouched.
void guardar_rpi(const std::string &token, const std::string &clinica_id, const Text &nombre,
                 const Text &nombre_visible, const Text &medico_asignado, const Text &dsn) {
    const Text stored_dsn = encrypt_secret(dsn);
    // One statement: an absent DSN keeps the stored one without a separate read.
    with_registry([&](CompatConnection &c) {
        c.execute("INSERT INTO rpi_registry (token, clinica_id, nombre, nombre_visible, "
                  "medico_asignado, dsn, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                  "ON CONFLICT (token) DO UPDATE SET clinica_id = excluded.clinica_id, "
                  "nombre = excluded.nombre, nombre_visible = excluded.nombre_visible, "
                  "medico_asignado = excluded.medico_asignado, "
                  "dsn = COALESCE(excluded.dsn, rpi_registry.dsn), updated_at = CURRENT_TIMESTAMP",
                  {token, clinica_id, nombre, nombre_visible, medico_asignado, stored_dsn});
    });
}

std::optional<Record> obtener_rpi(const std::string &token) {
    const auto row = with_registry([&](CompatConnection &c) {
        return c.execute(std::string(kEntrySelect) + " WHERE token = ?", {token}).fetchone();
    });
    if (!row)
        return std::nullopt;
    // Decryption happens after the unit of work has ended, on the row already fetched.
    return with_secrets_decrypted(*row, {"dsn"});
}

// Reads the device and its clinic's staff in one unit of work. The staff part is an object keyed
// by username, empty when the clinic has nobody listed, while an unknown token gives no record at
// all.
std::optional<Record> obtener_rpi_con_staff(const std::string &token) {
    std::optional<Record> out;
    with_registry(
        [&](CompatConnection &c) {
            // Names its own columns instead of using kEntrySelect, so the WireGuard key and the
            // enrolment code stay out of this record.
            const auto row =
                c.execute("SELECT token, clinica_id, nombre, nombre_visible, medico_asignado, "
                          "dsn, vpn_ip, updated_at, voz_activa, voz_volumen FROM rpi_registry "
                          "WHERE token = ?",
                          {token})
                    .fetchone();
            // Leaves out unset, which the caller sees as an unknown device, and skips the staff
            // query.
            if (!row)
                return;
            Record staff = Record::object();
            const std::string clinica_id = (*row)["clinica_id"].as_text();
            for (const auto &r : c.execute("SELECT username, display_name, consultorio, role FROM "
                                           "staff_directory WHERE clinica_id = ?",
                                           {clinica_id})
                                     .fetchall()) {
                staff[r["username"].as_text()] = {
                    {"display_name", db_backend::to_json(r["display_name"])},
                    {"consultorio", db_backend::to_json(r["consultorio"])},
                    {"role", db_backend::to_json(r["role"])}};
            }
            out =
                Record{{"rpi", with_secrets_decrypted(*row, {"dsn"})}, {"staff", std::move(staff)}};
        },
        db_backend::Keep::yes);
    return out;
}

// Deletes the device's row alone; the clinic's entries in the other tables remain. An unknown
// token is no error.
void eliminar_rpi_por_token(const std::string &token) {
    with_registry([&](CompatConnection &c) {
        c.execute("DELETE FROM rpi_registry WHERE token = ?", {token});
    });
}

// SQLite counts a matched row even when its values do not change, so false means that no device
// has this token. The volume is written as given, and keeping it a valid percentage is up to the
// caller.
bool guardar_voz_rpi(const std::string &token, bool activa, int volumen) {
    return with_registry([&](CompatConnection &c) {
        return c.execute("UPDATE rpi_registry SET voz_activa = ?, voz_volumen = ?, "
                         "updated_at = CURRENT_TIMESTAMP WHERE token = ?",
                         {activa ? 1 : 0, volumen, token})
                   .rowcount() > 0;
    });
}

// Changes the address alone; the stored key and any pending enrolment code stay as they are,
// unlike in registrar_alta_vpn.
bool actualizar_vpn_ip(const std::string &token, const std::string &vpn_ip) {
    return with_registry([&](CompatConnection &c) {
        return c.execute("UPDATE rpi_registry SET vpn_ip = ?, updated_at = CURRENT_TIMESTAMP "
                         "WHERE token = ?",
                         {vpn_ip, token})
                   .rowcount() > 0;
    });
}

// Each device has room for one code, so a new one replaces the pending one and its expiry. The
// digest is stored as received: the caller does the hashing, and must hash the same way for
// obtener_rpi_por_codigo to find it.
bool guardar_codigo_alta(const std::string &token, const std::string &digest, std::int64_t vence) {
    return with_registry([&](CompatConnection &c) {
        return c.execute("UPDATE rpi_registry SET codigo_alta = ?, codigo_alta_vence = ?, "
                         "updated_at = CURRENT_TIMESTAMP WHERE token = ?",
                         {digest, vence, token})
                   .rowcount() > 0;
    });
}

// The expiry is exclusive: a code with vence 1000 is found when now is 999 and no longer at 1000.
// Devices with no pending code hold NULL in both columns, and a comparison with NULL never selects
// a row.
std::optional<Record> obtener_rpi_por_codigo(const std::string &digest, std::int64_t now) {
    const auto row = with_registry([&](CompatConnection &c) {
        return c
            .execute(std::string(kEntrySelect) + " WHERE codigo_alta = ? AND codigo_alta_vence > ?",
                     {digest, now})
            .fetchone();
    });
    if (!row)
        return std::nullopt;
    return with_secrets_decrypted(*row, {"dsn"});
}

// One UPDATE stores the address and key and clears the code, so no reader sees the device enrolled
// with its code still pending. After it, obtener_rpi_por_codigo no longer finds the device by that
// code.
bool registrar_alta_vpn(const std::string &token, const std::string &vpn_ip,
                        const std::string &wg_pubkey) {
    return with_registry([&](CompatConnection &c) {
        return c.execute("UPDATE rpi_registry SET vpn_ip = ?, wg_pubkey = ?, codigo_alta = NULL, "
                         "codigo_alta_vence = NULL, updated_at = CURRENT_TIMESTAMP WHERE token = ?",
                         {vpn_ip, wg_pubkey, token})
                   .rowcount() > 0;
    });
}

// Clears the address and the key together, so listar_vpn_ips and token_por_clave both stop finding
// the device. A pending enrolment code is left in place.
bool liberar_vpn(const std::string &token) {
    return with_registry([&](CompatConnection &c) {
        return c.execute("UPDATE rpi_registry SET vpn_ip = NULL, wg_pubkey = NULL, "
                         "updated_at = CURRENT_TIMESTAMP WHERE token = ?",
                         {token})
                   .rowcount() > 0;
    });
}

std::optional<std::string> token_por_clave(const std::string &wg_pubkey) {
    const auto row = with_registry([&](CompatConnection &c) {
        return c.execute("SELECT token FROM rpi_registry WHERE wg_pubkey = ?", {wg_pubkey})
            .fetchone();
    });
    if (!row)
        return std::nullopt;
    // Read by position: token is the only column selected.
    return (*row)[0].as_text();
}

void cambiar_token(const std::string &old_token, const std::string &new_token) {
    // Not just a shortcut: with equal tokens the DELETE below would remove the very row the UPDATE
    // is meant to rename.
    if (old_token == new_token)
        return;
    with_registry([&](CompatConnection &c) {
        // An entry left under the new token by an earlier run belongs to no device any more.
        c.execute("DELETE FROM rpi_registry WHERE token = ?", {new_token});
        // Must come after the DELETE, because token is the primary key and a row left under the
        // new value would make this fail. The row is renamed in place, so its names, DSN, VPN data
        // and voice settings go with it.
        c.execute(
            "UPDATE rpi_registry SET token = ?, updated_at = CURRENT_TIMESTAMP WHERE token = ?",
            {new_token, old_token});
    });
}

// Selects no encrypted column, so the rows go out as they are. Devices without an address or a
// code are included, with nulls in those fields.
std::vector<Record> listar_estado_vpn() {
    const auto rows = with_registry([](CompatConnection &c) {
        return c.execute("SELECT token, vpn_ip, codigo_alta_vence FROM rpi_registry").fetchall();
    });
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto &r : rows)
        out.push_back(r.to_json());
    return out;
}

std::vector<std::string> listar_vpn_ips() {
    return listar_vpn_ips(current_config().DATA_DIR);
}

// Takes the data directory as an argument and does not consult current_config, so it also serves a
// caller working on a given folder. Devices without an address are filtered out in the query, so
// the result may be shorter than the list of devices.
std::vector<std::string> listar_vpn_ips(const std::string &data_dir) {
    const auto rows = with_registry_at(registry_path(data_dir), [](CompatConnection &c) {
        return c.execute("SELECT vpn_ip FROM rpi_registry WHERE vpn_ip IS NOT NULL").fetchall();
    });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto &r : rows)
        out.push_back(r[0].as_text());
    return out;
}

void actualizar_dsn_clinica(const std::string &clinica_id, const Text &dsn) {
    // An absent or empty DSN is ignored, so a call without credentials cannot wipe those already
    // stored.
    if (clinica_id.empty() || !dsn || dsn->empty())
        return;
    const Text stored = encrypt_secret(dsn);
    // Writes the clinic's own entry and then every device row of that clinic, so that no device is
    // left with earlier credentials. Both get the same encrypted text. A clinic with no devices
    // still gets its entry, as the UPDATE then simply matches nothing.
    with_registry([&](CompatConnection &c) {
        c.execute("INSERT INTO clinica_dsn (clinica_id, dsn, updated_at) "
                  "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT (clinica_id) DO UPDATE SET "
                  "dsn = excluded.dsn, updated_at = CURRENT_TIMESTAMP",
                  {clinica_id, stored});
        c.execute(
            "UPDATE rpi_registry SET dsn = ?, updated_at = CURRENT_TIMESTAMP WHERE clinica_id = ?",
            {stored, clinica_id});
    });
}

std::vector<Record> listar_clinicas_dsn() {
    return listar_clinicas_dsn(current_config().DATA_DIR);
}

// Clinics stored without a DSN are filtered out in the query, but a record's dsn can still be null
// here when decrypt_secret gives nothing, so callers need to check it.
std::vector<Record> listar_clinicas_dsn(const std::string &data_dir) {
    const auto rows = with_registry_at(registry_path(data_dir), [](CompatConnection &c) {
        return c.execute("SELECT clinica_id, dsn FROM clinica_dsn WHERE dsn IS NOT NULL")
            .fetchall();
    });
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto &r : rows)
        out.push_back(with_secrets_decrypted(r, {"dsn"}));
    return out;
}

// The display name and office follow the latest call, even when it passes null, but a null role
// keeps the stored one. A person saved as "medico" and saved again without a role is therefore
// still listed by listar_medicos_clinica.
void guardar_staff(const std::string &clinica_id, const std::string &username,
                   const Text &display_name, const Text &consultorio, const Text &role) {
    if (clinica_id.empty() || username.empty())
        return;
    with_registry([&](CompatConnection &c) {
        c.execute(
            "INSERT INTO staff_directory (clinica_id, username, display_name, consultorio, role, "
            "updated_at) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
            "ON CONFLICT (clinica_id, username) DO UPDATE SET "
            "display_name = excluded.display_name, consultorio = excluded.consultorio, "
            "role = COALESCE(excluded.role, staff_directory.role), updated_at = CURRENT_TIMESTAMP",
            {clinica_id, username, display_name, consultorio, role});
    });
}

// No result means that the person is not in the clinic's directory; a known person with nothing
// filled in gives a record whose fields are null.
std::optional<Record> obtener_staff(const std::string &clinica_id, const std::string &username) {
    if (clinica_id.empty() || username.empty())
        return std::nullopt;
    const auto row = with_registry([&](CompatConnection &c) {
        return c
            .execute("SELECT display_name, consultorio, role FROM staff_directory "
                     "WHERE clinica_id = ? AND username = ?",
                     {clinica_id, username})
            .fetchone();
    });
    if (!row)
        return std::nullopt;
    return row->to_json();
}

// Matches the role "medico" exactly. Rows whose role is null, such as those from before that
// column existed, do not appear until guardar_staff gives them a role.
std::vector<Record> listar_medicos_clinica(const std::string &clinica_id) {
    if (clinica_id.empty())
        return {};
    const auto rows = with_registry([&](CompatConnection &c) {
        return c
            .execute("SELECT username, display_name FROM staff_directory "
                     "WHERE clinica_id = ? AND role = ? ORDER BY username ASC",
                     {clinica_id, "medico"})
            .fetchall();
    });
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto &r : rows) {
        // Built by AuthService::doctor_entry, so doctors from this directory have the same shape
        // as the entries that function makes elsewhere.
        out.push_back(
            AuthService::doctor_entry(r["username"].as_text(), r["display_name"].as_text()));
    }
    return out;
}

// Keeps one token per clinic. The salt and derived key are replaced together with the token, even
// by null, so the three values in a row come from the same call and an old key is never paired
// with a new token.
void guardar_backup_token(const std::string &clinica_id, const std::string &token,
                          const Text &kdf_salt, const Text &clave_derivada) {
    if (clinica_id.empty() || token.empty())
        return;
    const Text stored_token = encrypt_secret(token);
    // The token and the derived key are encrypted, while kdf_salt is stored as given;
    // obtener_backup_token must decrypt exactly these two.
    const Text stored_key = encrypt_secret(clave_derivada);
    with_registry([&](CompatConnection &c) {
        c.execute(
            "INSERT INTO backup_tokens (clinica_id, token, kdf_salt, clave_derivada, updated_at) "
            "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT (clinica_id) DO UPDATE SET "
            "token = excluded.token, kdf_salt = excluded.kdf_salt, "
            "clave_derivada = excluded.clave_derivada, updated_at = CURRENT_TIMESTAMP",
            {clinica_id, stored_token, kdf_salt, stored_key});
    });
}

std::optional<Record> obtener_backup_token(const std::string &clinica_id) {
    return obtener_backup_token(current_config().DATA_DIR, clinica_id);
}

std::optional<Record> obtener_backup_token(const std::string &data_dir,
                                           const std::string &clinica_id) {
    if (clinica_id.empty())
        return std::nullopt;
    const auto row = with_registry_at(registry_path(data_dir), [&](CompatConnection &c) {
        return c
            .execute("SELECT clinica_id, token, kdf_salt, clave_derivada, updated_at "
                     "FROM backup_tokens WHERE clinica_id = ?",
                     {clinica_id})
            .fetchone();
    });
    if (!row)
        return std::nullopt;
    // These are the two columns guardar_backup_token encrypts. A token saved without a derived key
    // comes back with clave_derivada null.
    return with_secrets_decrypted(*row, {"token", "clave_derivada"});
}

// Removes the token, salt and derived key together, as they share one row; a clinic without one is
// no error.
void eliminar_backup_token(const std::string &clinica_id) {
    if (clinica_id.empty())
        return;
    with_registry([&](CompatConnection &c) {
        c.execute("DELETE FROM backup_tokens WHERE clinica_id = ?", {clinica_id});
    });
}

} // namespace ostrevia::tenant_registry
