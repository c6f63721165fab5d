#pragma once
// The local tenant registry: one SQLite file, `.rpi_registry.db` in the data directory, whatever
// backend the clinical records use. It maps TV device tokens to their clinic and database, and
// caches each clinic's connection string, its staff's display data and its cloud-backup
// credentials for the parts that run without a signed-in user.
//
// Connection strings, upload tokens and derived keys are stored as tokens of the installation
// key (encrypt_secret) and come back decrypted. The file is created and migrated at the first
// use in each run and restricted to its owner (mode 0600). Nothing is caught here: a database
// error reaches the caller as db_backend::DbError. Safe to call from any thread; every call is
// one short transaction on its own connection. Records are mappings keyed by column name.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::tenant_registry {

using Record = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// DATA_DIR/.rpi_registry.db of the running configuration.
std::string registry_path();
// The registry of the data directory `data_dir`: the calls below that take one use it, for work
// that keeps the configuration it was started with (the backup thread).
std::string registry_path(const std::string &data_dir);

// Brings the registry file at `path` (created when missing) to this version's tables and
// columns, as its first use in a run does (a restore's private copy, or a reference schema to
// compare a backup with). Throws db_backend::DbError.
void preparar_archivo(const std::string &path);

// Creates or rewrites the entry of `token`; vpn_ip is never touched, and an absent or empty
// `dsn` keeps the one stored.
void guardar_rpi(const std::string &token, const std::string &clinica_id, const Text &nombre,
                 const Text &nombre_visible = std::nullopt,
                 const Text &medico_asignado = std::nullopt, const Text &dsn = std::nullopt);
// Every column of the entry, dsn decrypted; nothing when the token has no entry. Besides the
// names and the clinic: vpn_ip and wg_pubkey of its VPN enrolment, and codigo_alta (the SHA-256
// digest of its pending enrolment code) with codigo_alta_vence (seconds since the epoch).
std::optional<Record> obtener_rpi(const std::string &token);
// The device entry of `token` (as obtener_rpi gives it) together with its clinic's staff, read in
// one unit of work: {"rpi": entry, "staff": {username: {display_name, consultorio, role}}}.
// Nothing when the token has no entry. Made for the waiting-room feed, which asks on every poll.
std::optional<Record> obtener_rpi_con_staff(const std::string &token);
void eliminar_rpi_por_token(const std::string &token);
// Moves the entry of `old_token`, with its enrolment, to `new_token` (an entry already there is
// replaced); nothing happens when `old_token` has none.
void cambiar_token(const std::string &old_token, const std::string &new_token);
// Turns the spoken call of the device's screen on or off and sets its volume (0 to 100); true
// when the token has an entry. obtener_rpi gives them as `voz_activa` (0 or 1) and `voz_volumen`.
bool guardar_voz_rpi(const std::string &token, bool activa, int volumen);
// True when an entry was changed.
bool actualizar_vpn_ip(const std::string &token, const std::string &vpn_ip);
// Every address handed out, in no defined order.
std::vector<std::string> listar_vpn_ips();
std::vector<std::string> listar_vpn_ips(const std::string &data_dir);

// --- VPN enrolment ---------------------------------------------------------------------------

// Stores the digest of the device's enrolment code and the second it expires, replacing any
// earlier code; true when the token has an entry.
bool guardar_codigo_alta(const std::string &token, const std::string &digest, std::int64_t vence);
// The entry (as obtener_rpi gives it) whose pending code has `digest` and expires after `now`.
std::optional<Record> obtener_rpi_por_codigo(const std::string &digest, std::int64_t now);
// Records an enrolment: the address and the device's WireGuard key, and spends its code. True
// when an entry was changed.
bool registrar_alta_vpn(const std::string &token, const std::string &vpn_ip,
                        const std::string &wg_pubkey);
// Forgets the device's address and key (its code, if any, stays); true when an entry was changed.
bool liberar_vpn(const std::string &token);
// The token of the entry enrolled with `wg_pubkey`.
std::optional<std::string> token_por_clave(const std::string &wg_pubkey);
// {token, vpn_ip, codigo_alta_vence} of every entry, in no defined order.
std::vector<Record> listar_estado_vpn();

// Caches the clinic's connection string and copies it to the clinic's devices; does nothing
// unless both are non-empty.
void actualizar_dsn_clinica(const std::string &clinica_id, const Text &dsn);
// {clinica_id, dsn} of every clinic with a known connection string, in no defined order.
std::vector<Record> listar_clinicas_dsn();
std::vector<Record> listar_clinicas_dsn(const std::string &data_dir);

// Creates or rewrites a staff entry: absent display name or consulting room write null, an
// absent role keeps the stored one. Does nothing unless both keys are non-empty.
void guardar_staff(const std::string &clinica_id, const std::string &username,
                   const Text &display_name = std::nullopt, const Text &consultorio = std::nullopt,
                   const Text &role = std::nullopt);
// {display_name, consultorio, role}; nothing for an empty key or no entry.
std::optional<Record> obtener_staff(const std::string &clinica_id, const std::string &username);
// {username, display_name} of the clinic's doctors by username; the username stands in for a
// missing display name.
std::vector<Record> listar_medicos_clinica(const std::string &clinica_id);

// Creates or replaces the clinic's cloud-backup credentials; does nothing unless clinica_id and
// token are non-empty.
void guardar_backup_token(const std::string &clinica_id, const std::string &token,
                          const Text &kdf_salt, const Text &clave_derivada);
// Every column, token and clave_derivada decrypted; nothing for an empty id or no row.
std::optional<Record> obtener_backup_token(const std::string &clinica_id);
std::optional<Record> obtener_backup_token(const std::string &data_dir,
                                           const std::string &clinica_id);
void eliminar_backup_token(const std::string &clinica_id);

} // namespace ostrevia::tenant_registry
