#pragma once
// The account store: local user accounts, clinics and memberships, and the waiting-room TV
// devices, all in the users database (`users.db`, or the configured PostgreSQL database), and
// never in a clinic's.
//
// Construction creates and migrates the database and throws when it cannot (start-up stops).
// After that no operation lets an error out: writers give a result, readers print one Spanish
// line to standard output and give an empty list or nothing. The object holds only the path and
// the dialect flag, so one instance serves any number of threads; every call opens its own
// connection and transaction. Records are mappings keyed by column name.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/user.hpp"
#include "core/password_hash.hpp"
#include "core/result.hpp"

namespace ostrevia {

namespace db_backend {
class CompatConnection;
class CompatCursor;
} // namespace db_backend

class AuthService {
  public:
    using Record = nlohmann::ordered_json;
    using Text = std::optional<std::string>;

    // `users_db_path`: the SQLite file of the users database; `dsn`: its PostgreSQL database
    // instead, when not empty (POSTGRES_DSN in PostgreSQL mode); `bcrypt_cost`: the cost of the
    // hashes it makes (tests pass less). Throws db_backend::DbError when the database cannot be
    // created or migrated.
    AuthService(std::string users_db_path, std::string dsn,
                int bcrypt_cost = password_hash::kProductionCost);

    const std::string &users_db_path() const { return users_db_path_; }
    bool postgresql() const { return !dsn_.empty(); }
    int bcrypt_cost() const { return bcrypt_cost_; }

    // --- Local users -------------------------------------------------------------------------

    // (ok, user, message); a disabled account answers as inactive whatever the password.
    Result<User> verificar_credenciales(const std::string &usuario,
                                        const std::string &password) const;
    // username, es_admin, role (resolved), activo, medico_asignado, notas, clinica_id,
    // consultorio; nothing when there is no such user.
    std::optional<Record> obtener_usuario_sin_verificar(const std::string &usuario) const;
    Result<void> crear_usuario(const std::string &username, const std::string &password,
                               const std::string &role = "medico", const std::string &notas = "",
                               const Text &medico_asignado = std::nullopt,
                               const std::string &clinica_id = "default",
                               const Text &consultorio = std::nullopt) const;
    Result<void> cambiar_password(const std::string &username,
                                  const std::string &new_password) const;
    // Only the fields given; a role or consultorio is also written to every membership.
    Result<void> actualizar_usuario(const std::string &username, const Text &role = std::nullopt,
                                    const Text &notas = std::nullopt,
                                    const Text &consultorio = std::nullopt) const;
    Result<void> eliminar_usuario(const std::string &username) const;
    Result<void> activar_usuario(const std::string &username, bool activo = true) const;
    // Ordered by username: username, es_admin, role (as stored), activo, fecha_registro, notas,
    // medico_asignado, clinica_id, consultorio.
    std::vector<Record> listar_usuarios() const;
    // The listar_usuarios columns of one user; with `dsn`, looked up in that PostgreSQL database.
    std::optional<Record> obtener_usuario(const std::string &username,
                                          const Text &dsn = std::nullopt) const;

    // --- Clinics and memberships --------------------------------------------------------------

    Result<void> crear_clinica(const std::string &clinica_id, const std::string &nombre) const;
    // Records of id, nombre, direccion, telefono, fecha_registro, ordered by nombre.
    std::vector<Record> listar_clinicas() const;
    std::optional<Record> obtener_clinica(const std::string &clinica_id) const;
    // True when a clinic was changed; an absent address or telephone is written as null.
    bool actualizar_clinica(const std::string &clinica_id, const std::string &nombre,
                            const Text &direccion = std::nullopt,
                            const Text &telefono = std::nullopt) const;
    // Creates or overwrites the membership of (username, clinica_id), in one transaction.
    Result<void> asignar_usuario_clinica(const std::string &username, const std::string &clinica_id,
                                         const std::string &role = "medico",
                                         const Text &medico_asignado = std::nullopt,
                                         const Text &consultorio = std::nullopt) const;
    // id and nombre of the clinic, role, medico_asignado and consultorio of the membership;
    // memberships of clinics that do not exist are left out.
    std::vector<Record> obtener_clinicas_usuario(const std::string &username) const;
    // Active users with role "medico", by username: {username, display_name}.
    std::vector<Record> listar_medicos() const;
    // The doctor entry every source of doctors gives: {username, display_name}, the username
    // standing in for an empty display name.
    static Record doctor_entry(const std::string &username, const std::string &display_name);

    // --- TV devices ---------------------------------------------------------------------------

    // (true, token) or (false, nothing, text of the error).
    Result<std::string> crear_rpi(const std::string &nombre, const std::string &clinica_id,
                                  const Text &medico_asignado = std::nullopt,
                                  const Text &vpn_ip = std::nullopt,
                                  const Text &ssh_user = std::nullopt,
                                  const Text &ssh_pass = std::nullopt) const;
    // Every column of each device, ssh_pass decrypted; newest first.
    std::vector<Record> listar_rpis(const Text &clinica_id = std::nullopt) const;
    std::optional<Record> get_rpi_by_token(const std::string &token) const;
    // Moves the device to `vpn_ip` (none: no address); see mover_vpn_ip. True when a row changed.
    bool actualizar_vpn_ip(const std::string &token, const Text &vpn_ip) const;
    // The one statement that gives a device another address, on an open connection to the
    // account store or to a clinic's database: a different address (or none) also drops the
    // stored SSH password, so that it never reaches the new address until an administrator
    // types it again. The stored SSH identity stays: it names the device, not the address.
    // Gives the number of rows changed; database errors propagate.
    static long long mover_vpn_ip(db_backend::CompatConnection &c, const std::string &token,
                                  const Text &vpn_ip);
    // True for a token of the form crear_rpi makes: exactly 16 characters of URL-safe base64
    // (12 random bytes, so never padding). Only such tokens are taken from a form or sent to a
    // device.
    static bool es_token_valido(const std::string &token);
    // What a valid token is, to complete "Token inválido: ...".
    static constexpr const char *kFormaDelToken =
        "debe tener exactamente 16 caracteres, solo letras sin acentos, números, «-» o «_»";
    bool eliminar_rpi(long long rpi_id) const;
    // Rewrites every setting: absent or empty values write null; the token changes only when a
    // non-empty one is given.
    bool actualizar_rpi_nombre(long long rpi_id, const Text &nombre, const Text &nombre_visible,
                               const Text &medico_asignado = std::nullopt,
                               const Text &token = std::nullopt, const Text &vpn_ip = std::nullopt,
                               const Text &ssh_user = std::nullopt,
                               const Text &ssh_pass = std::nullopt) const;
    // Stores the fingerprint of the device's SSH host key (absent or empty forgets it); true when
    // a row with that id was changed.
    bool actualizar_ssh_host_key(long long rpi_id, const Text &fingerprint) const;

    // --- Internal steps, public for the tests and the benchmark ------------------------------

    // bcrypt at `cost`, prefix $2b$: the 60-character hash text. Throws on a password holding a
    // NUL byte.
    static std::string _hash_password(const std::string &password, int cost);
    // Constant-time bcrypt check. Throws std::invalid_argument when `password_hash` is not a
    // bcrypt hash.
    static bool _verify_password(const std::string &password, const std::string &password_hash);
    // Local time, YYYY-MM-DD HH:MM:SS.
    static std::string _current_timestamp();
    // Brings the SQLite account store at `path` (created when missing) to this version's tables
    // and columns, as the constructor does, whatever the configured backend (a restore's private
    // copy, or a reference schema to compare a backup with). Throws DbError.
    static void preparar_archivo(const std::string &path);

  private:
    // One unit of work on the users database (or on `dsn`, another database); errors propagate.
    void _get_connection(const std::function<void(db_backend::CompatConnection &)> &work,
                         const Text &dsn = std::nullopt) const;
    // Creates the tables, adds the columns later versions added and moves the data of
    // installations from before memberships.
    void _init_db() const;
    // The steps of _init_db in the caller's unit of work.
    static void _prepare_schema(db_backend::CompatCursor &cursor);
    static void _ensure_column(db_backend::CompatCursor &cursor, const std::string &table,
                               const std::string &column, const std::string &definition);
    static void _migrate_legacy_data(db_backend::CompatCursor &cursor);

    std::string users_db_path_;
    std::string dsn_;
    int bcrypt_cost_;
};

// The shared account store of the installed configuration. Its first call creates and migrates
// the users database, and throws db_backend::DbError when that fails.
AuthService &auth_service();

} // namespace ostrevia
