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

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::tenant_registry {

using Record = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// DATA_DIR/.rpi_registry.db of the running configuration.
std::string registry_path();

// Creates or rewrites the entry of `token`; vpn_ip is never touched, and an absent or empty
// `dsn` keeps the one stored.
void guardar_rpi(const std::string& token, const std::string& clinica_id,
                 const Text& nombre, const Text& nombre_visible = std::nullopt,
                 const Text& medico_asignado = std::nullopt, const Text& dsn = std::nullopt);
// Every column of the entry, dsn decrypted; nothing when the token has no entry.
std::optional<Record> obtener_rpi(const std::string& token);
// The device entry of `token` (as obtener_rpi gives it) together with its clinic's staff, read in
// one unit of work: {"rpi": entry, "staff": {username: {display_name, consultorio, role}}}.
// Nothing when the token has no entry. Made for the waiting-room feed, which asks on every poll.
std::optional<Record> obtener_rpi_con_staff(const std::string& token);
void eliminar_rpi_por_token(const std::string& token);
// True when an entry was changed.
bool actualizar_vpn_ip(const std::string& token, const std::string& vpn_ip);
// Every address handed out, in no defined order.
std::vector<std::string> listar_vpn_ips();

// Caches the clinic's connection string and copies it to the clinic's devices; does nothing
// unless both are non-empty.
void actualizar_dsn_clinica(const std::string& clinica_id, const Text& dsn);
// {clinica_id, dsn} of every clinic with a known connection string, in no defined order.
std::vector<Record> listar_clinicas_dsn();

// Creates or rewrites a staff entry: absent display name or consulting room write null, an
// absent role keeps the stored one. Does nothing unless both keys are non-empty.
void guardar_staff(const std::string& clinica_id, const std::string& username,
                   const Text& display_name = std::nullopt, const Text& consultorio = std::nullopt,
                   const Text& role = std::nullopt);
// {display_name, consultorio, role}; nothing for an empty key or no entry.
std::optional<Record> obtener_staff(const std::string& clinica_id, const std::string& username);
// {username, display_name} of the clinic's doctors by username; the username stands in for a
// missing display name.
std::vector<Record> listar_medicos_clinica(const std::string& clinica_id);

// Creates or replaces the clinic's cloud-backup credentials; does nothing unless clinica_id and
// token are non-empty.
void guardar_backup_token(const std::string& clinica_id, const std::string& token,
                          const Text& kdf_salt, const Text& clave_derivada);
// Every column, token and clave_derivada decrypted; nothing for an empty id or no row.
std::optional<Record> obtener_backup_token(const std::string& clinica_id);
void eliminar_backup_token(const std::string& clinica_id);

}  // namespace ostrevia::tenant_registry
