#pragma once
// Storage of the central account server: clinics, accounts, the digests of the issued tokens and
// the record of received backups, on SQLite or PostgreSQL through db_backend. Every function
// works inside the caller's unit of work and lets database errors (db_backend::DbError) out.
// Secrets arrive here already hashed, digested or encrypted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db_backend.hpp"

namespace ostrevia::central {

using db_backend::CompatConnection;

struct DbCredentials {
    std::string host, port, database, user;
    std::string password; // encrypted in the store, clear once the service decrypted it
};

struct Clinic {
    std::string id, nombre, grupo, kdf_salt, fecha_registro;
    std::optional<DbCredentials> db;
};

struct Account {
    std::string email, password_hash, role, clinica_id;
    bool activo = true;
    std::string display_name, notas;
    std::optional<std::string> consultorio, medico_asignado;
    std::string fecha_registro;
    bool dos_pasos = false; // the second sign-in step is on (a confirmed one-time-code secret)
};

// The second sign-in step of an account: the secret (encrypted) once confirmed, the one being
// enrolled (encrypted) until it is, and the last time step whose code was accepted.
struct SegundoPaso {
    std::optional<std::string> secreto, pendiente;
    std::optional<std::int64_t> ultimo_paso;
};

// A pending sign-in: the password was right and the account's code is awaited.
struct Desafio {
    std::string email, installation;
    std::int64_t vence = 0;
    int fallos = 0;
};

// An installation that the clinic's administrator registered as one of the clinic's servers: the
// only computers that receive the clinic's database credentials at sign-in. The secret is kept as
// its SHA-256 digest; a revoked registration keeps its record with the time it ended.
struct Server {
    std::string clinica_id, installation_id, nombre, registrado_por, registrado;
    std::optional<std::string> ultimo_inicio, revocado;
};

struct ApiSession {
    Account account;
    std::string installation;
    std::int64_t vence = 0;
};

class CentralStore {
  public:
    // SQLite file `sqlite_path`, or PostgreSQL at `dsn` when it is not empty. Creates the tables.
    CentralStore(std::string sqlite_path, std::string dsn);

    // One unit of work (commit on return, rollback on a throw). `immediate` takes the write lock
    // at once, for read-then-write steps.
    void run(const std::function<void(CompatConnection &)> &work, bool immediate = false) const;
    bool postgresql() const { return !dsn_.empty(); }

    // --- clinics
    static std::optional<Clinic> find_clinic(CompatConnection &c, const std::string &id);
    static std::vector<Clinic> list_clinics(CompatConnection &c);
    static std::vector<Clinic> list_clinics_of_group(CompatConnection &c, const std::string &grupo);
    // Whether an id equal to `id` but for the case of its letters exists (a desktop on a file
    // system that ignores case would name both clinics' files alike).
    static bool clinic_id_taken(CompatConnection &c, const std::string &id);
    // False when the id is taken.
    static bool insert_clinic(CompatConnection &c, const Clinic &clinic);
    static long long count_clinics(CompatConnection &c);
    // Replaces the clinic's database credentials (the password already encrypted).
    static void set_clinic_db(CompatConnection &c, const std::string &id, const DbCredentials &db);

    // --- registered servers
    // Registers (or registers again, with a new secret, after a revocation) an installation as a
    // server of the clinic.
    static void register_server(CompatConnection &c, const Server &server,
                                const std::string &digest);
    // Gives every live registration of `installation` in the clinic group `grupo` the secret
    // `digest`: an installation holds one secret, whichever of the group's clinics it serves.
    static void set_server_secret(CompatConnection &c, const std::string &grupo,
                                  const std::string &installation, const std::string &digest);
    // The clinic's registrations, live ones first, each group by name.
    static std::vector<Server> list_servers(CompatConnection &c, const std::string &clinica_id);
    // The secret's digest of a live registration; nothing when the installation is not (or no
    // longer) a server of the clinic.
    static std::optional<std::string> server_secret(CompatConnection &c,
                                                    const std::string &clinica_id,
                                                    const std::string &installation);
    // The digests of the live secrets of `installation` as a server of any clinic.
    static std::vector<std::string> live_server_secrets(CompatConnection &c,
                                                        const std::string &installation);
    static void note_server_sign_in(CompatConnection &c, const std::string &clinica_id,
                                    const std::string &installation, const std::string &when);
    // True when there was a live registration to end.
    static bool revoke_server(CompatConnection &c, const std::string &clinica_id,
                              const std::string &installation, const std::string &when);

    // --- accounts
    static std::optional<Account> find_account(CompatConnection &c, const std::string &email);
    static std::vector<Account> list_accounts(CompatConnection &c,
                                              const std::optional<std::string> &clinica_id);
    // False when the e-mail is taken.
    static bool insert_account(CompatConnection &c, const Account &account);
    static void set_password_hash(CompatConnection &c, const std::string &email,
                                  const std::string &hash);
    static void set_active(CompatConnection &c, const std::string &email, bool activo);
    // Removes the account, its API tokens and its upload tokens.
    static void delete_account(CompatConnection &c, const std::string &email);

    // --- second sign-in step
    static SegundoPaso find_segundo_paso(CompatConnection &c, const std::string &email);
    static void set_totp_pendiente(CompatConnection &c, const std::string &email,
                                   const std::string &encrypted);
    // Turns the step on with the confirmed secret and the step of the code that confirmed it;
    // the pending secret goes.
    static void activate_totp(CompatConnection &c, const std::string &email,
                              const std::string &encrypted, std::int64_t step);
    // Records `step` as used; false when it (or a later one) was already used, so that two
    // simultaneous sign-ins with one code cannot both pass.
    static bool use_totp_step(CompatConnection &c, const std::string &email, std::int64_t step);
    // Turns the step off: secret, pending secret, last step and recovery codes go.
    static void deactivate_totp(CompatConnection &c, const std::string &email);
    static void replace_recovery_codes(CompatConnection &c, const std::string &email,
                                       const std::vector<std::string> &digests);
    // Removes the recovery code with this digest; false when the account has none such.
    static bool use_recovery_code(CompatConnection &c, const std::string &email,
                                  const std::string &digest);
    static long long count_recovery_codes(CompatConnection &c, const std::string &email);

    // --- pending sign-ins (the digest of the challenge handed out)
    static void insert_desafio(CompatConnection &c, const std::string &digest, const Desafio &d);
    static std::optional<Desafio> find_desafio(CompatConnection &c, const std::string &digest,
                                               std::int64_t now);
    static void count_desafio_failure(CompatConnection &c, const std::string &digest);
    static void delete_desafio(CompatConnection &c, const std::string &digest);
    static void delete_desafios_of(CompatConnection &c, const std::string &email);
    static void delete_expired_desafios(CompatConnection &c, std::int64_t now);

    // --- API tokens (digests)
    static void insert_api_token(CompatConnection &c, const std::string &digest,
                                 const std::string &email, const std::string &installation,
                                 std::int64_t vence);
    // The token's account and installation while `now` is before its end; nothing otherwise.
    static std::optional<ApiSession> find_api_token(CompatConnection &c, const std::string &digest,
                                                    std::int64_t now);
    static void extend_api_token(CompatConnection &c, const std::string &digest,
                                 std::int64_t vence);
    // All tokens of an account except `keep` (a digest, may be empty).
    static void delete_api_token(CompatConnection &c, const std::string &digest);
    static void delete_api_tokens_of(CompatConnection &c, const std::string &email,
                                     const std::string &keep);
    static void delete_expired_api_tokens(CompatConnection &c, std::int64_t now);

    // --- upload tokens: one per clinic and installation, bound to the account that signed in
    // there. `installation` is the desktop's installation id (its hardware_id when it sent none).
    static void replace_backup_token(CompatConnection &c, const std::string &clinica_id,
                                     const std::string &installation, const std::string &digest,
                                     const std::string &email, std::int64_t now,
                                     std::int64_t vence);
    // The installation the token was issued to, when it is the live token of that clinic: not
    // past its end, and its account (if it has one) exists and is active. A token stored before
    // tokens had an end or an account ends `legacy_lifetime` seconds after it was issued.
    static std::optional<std::string> find_backup_token(CompatConnection &c,
                                                        const std::string &clinica_id,
                                                        const std::string &digest, std::int64_t now,
                                                        std::int64_t legacy_lifetime);
    // True when there was a token to revoke.
    static bool delete_backup_token(CompatConnection &c, const std::string &clinica_id,
                                    const std::string &installation);
    // Every upload token of a clinic; gives how many there were.
    static long long delete_backup_tokens_of_clinic(CompatConnection &c,
                                                    const std::string &clinica_id);
    static void delete_backup_tokens_of(CompatConnection &c, const std::string &email);
    static void delete_expired_backup_tokens(CompatConnection &c, std::int64_t now,
                                             std::int64_t legacy_lifetime);

    // --- received backups
    static long long insert_backup(CompatConnection &c, const std::string &clinica_id,
                                   const std::string &archivo, const std::string &sha256,
                                   long long tamano, const std::string &nombre_original,
                                   const std::string &installation, const std::string &recibido);
    // Removes all but the newest `keep` records of the clinic, whatever their installation, and
    // gives the stored file names of those removed.
    static std::vector<std::string> trim_backups(CompatConnection &c, const std::string &clinica_id,
                                                 int keep);
    // Removes the clinic's oldest records, whatever their installation, until its backups take
    // at most `max_bytes`; the record `keep_id` (the newest) always stays. Gives the stored file
    // names of those removed.
    static std::vector<std::string> trim_clinic_bytes(CompatConnection &c,
                                                      const std::string &clinica_id,
                                                      long long max_bytes, long long keep_id);

  private:
    void create_tables() const;
    std::string sqlite_path_;
    std::string dsn_;
};

} // namespace ostrevia::central
