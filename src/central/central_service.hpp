#pragma once
// What the central account server does, apart from HTTP: sign-in, the accounts of a clinic
// group, the tokens, the upload store and the operator's commands. Every API operation gives a
// Reply: the HTTP status and the JSON object to send (`success` and a Spanish `message`, plus
// the operation's own members). Database and file errors inside an API operation become a 500
// reply with a generic message and a log line without secrets; nothing is thrown to the caller.
// Thread-safe: holds configuration, the store and the in-memory sign-in throttle.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "central/central_config.hpp"
#include "central/central_store.hpp"
#include "core/crypto_utils.hpp"
#include "core/password_hash.hpp"
#include "core/result.hpp"
#include "util/login_throttle.hpp"
#include "web/rate_limiter.hpp"

namespace ostrevia::central {

using json = nlohmann::ordered_json;
using util::LoginThrottle;

struct Reply {
    int status = 200;
    json body;
};

// Seconds since the epoch; replaced by tests to move time forward.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

// Writes one line to standard output, whole (lines of different threads never mix), with its
// control characters escaped (util::escape_control).
void log_line(const std::string &line);

class CentralService {
  public:
    // `bcrypt_cost`: the cost of the password hashes it makes (the program always uses
    // kProductionCost; in-process tests pass less). Hashes of any cost are still accepted.
    explicit CentralService(const CentralConfig &config, Clock clock = system_clock_seconds,
                            LoginThrottle::Limits throttle = {},
                            int bcrypt_cost = password_hash::kProductionCost);

    const CentralConfig &config() const { return config_; }
    const CentralStore &store() const { return store_; }
    int bcrypt_cost() const { return bcrypt_cost_; }

    // --- HTTP API. `authorization` is the Authorization header as received.
    // `address` is the connection's; `cliente` the client address a registered clinic server
    // names for the sign-in it relays (header X-Ostrevia-Cliente). It is heeded only when the
    // body proves that server by its installation id and secret; the per-address ceiling and
    // the slowing then count that client (within that server), not the server's address.
    Reply login(const json &body, const std::string &address, const std::string &cliente = "");
    // POST /api/auth/logout: the bearer token ends. GET /api/auth/estado: whether its account is
    // active (a revoked or expired token gets 401).
    Reply logout(const std::string &authorization);
    Reply estado(const std::string &authorization);
    Reply listar_usuarios(const std::string &authorization, const std::string &clinica_id);
    Reply crear_usuario(const std::string &authorization, const std::string &clinica_id,
                        const json &body);
    Reply cambiar_password(const std::string &authorization, const std::string &email,
                           const json &body);
    Reply toggle_activo(const std::string &authorization, const std::string &email,
                        const json &body);
    Reply eliminar_usuario(const std::string &authorization, const std::string &email);
    // The calling installation's upload token of the clinic.
    Reply revocar_backup_token(const std::string &authorization, const std::string &clinica_id);
    // Every upload token of the clinic, for an administrator of its group; `revocados` tells how
    // many.
    Reply revocar_backup_tokens(const std::string &authorization, const std::string &clinica_id);
    // A received backup file: the temporary file that holds it, its size and its name as sent.
    struct ReceivedFile {
        std::string path;
        long long size = 0;
        std::string filename;
    };
    // The installation an upload token stands for, or the refusal; checked before an upload's
    // body is read, and again when it has arrived.
    std::variant<std::string, Reply> upload_installation(const std::string &authorization,
                                                         const std::string &clinica_id);
    // `meta`: the text of the multipart field; `file`: the received file, moved into the store.
    Reply subir_backup(const std::string &authorization, const std::string &clinica_id,
                       const std::string &meta, const ReceivedFile *file);
    Reply version() const;
    // The second sign-in step of the caller's own account: a new secret pending until a first
    // code confirms it (the confirmation answers the ten recovery codes, once), and turning it
    // off with the password and a code. Starting takes the password (`password` in the body):
    // a stolen session alone must not bind the account to another phone. Both passwords are
    // checked under the sign-in throttle.
    Reply iniciar_2fa(const std::string &authorization, const json &body,
                      const std::string &address);
    Reply confirmar_2fa(const std::string &authorization, const json &body,
                        const std::string &address);
    Reply desactivar_2fa(const std::string &authorization, const json &body,
                         const std::string &address);
    // An administrator of the account's clinic group turns its second step off (a lost phone);
    // the account's API sessions end.
    Reply restablecer_2fa(const std::string &authorization, const std::string &email,
                          const std::string &address);
    // The clinic's registered servers, for an administrator of the clinic's group. Registering
    // answers the installation's new secret (`secreto`) once; only its digest is kept.
    Reply registrar_servidor(const std::string &authorization, const std::string &clinica_id,
                             const json &body);
    Reply listar_servidores(const std::string &authorization, const std::string &clinica_id);
    Reply revocar_servidor(const std::string &authorization, const std::string &clinica_id,
                           const std::string &installation_id);
    // The database credentials of a clinic of the bearer's group (any role), for the installation
    // of `body` (`installation_id`, `servidor_secreto`) when it is a registered server of that
    // clinic: `db_credentials`, null for a clinic whose records are not in PostgreSQL. Any other
    // installation gets 403 with `requiere_servidor` true; a clinic of another group, 404. The
    // credentials are never logged.
    Reply credenciales_clinica(const std::string &authorization, const std::string &clinica_id,
                               const json &body);

    // --- Operator commands: (ok, message). Passwords arrive in clear and are hashed or
    // encrypted here.
    Result<void> crear_clinica(const std::string &id, const std::string &nombre,
                               const std::optional<DbCredentials> &db);
    Result<void> crear_cuenta(const std::string &email, const std::string &password,
                              const std::string &role, const std::string &clinica_id,
                              const std::string &display_name,
                              const std::optional<std::string> &consultorio,
                              const std::optional<std::string> &medico_asignado);
    // Every upload token of the clinic; the message tells how many there were.
    Result<void> revocar_tokens_backup(const std::string &clinica_id);
    // The same registered servers for the operator: the value of alta_servidor is the secret.
    Result<std::string> alta_servidor(const std::string &clinica_id,
                                      const std::string &installation_id,
                                      const std::string &nombre);
    // The same reset for the operator (the last administrator lost the phone).
    Result<void> restablecer_2fa(const std::string &email);
    Result<void> baja_servidor(const std::string &clinica_id, const std::string &installation_id);
    Result<std::vector<Server>> servidores(const std::string &clinica_id) const;
    // New database credentials for a clinic (after its password was changed); the password
    // arrives in clear and is stored encrypted.
    Result<void> cambiar_credenciales_db(const std::string &clinica_id, const DbCredentials &db);
    std::vector<Clinic> clinicas() const;
    std::vector<Account> cuentas() const;

    // Checks the rules every account must meet; the Spanish reason, or nothing when it is fine.
    static std::optional<std::string> check_email(const std::string &email);
    static std::optional<std::string> check_password(const std::string &password);
    static std::optional<std::string> check_role(const std::string &role);
    // The account's text fields within the desktop's form lengths (200 characters).
    static std::optional<std::string> check_lengths(const Account &a);
    // Clinic ids are [A-Za-z0-9_-]{1,64}; check_clinic_id gives the refusal's message.
    static bool plain_clinic_id(const std::string &id);
    static std::optional<std::string> check_clinic_id(const std::string &id);
    // An installation id: 1 to 200 bytes, no blank or control character among them.
    static bool check_installation_id(const std::string &id);
    static std::string normalise_email(const std::string &email);

  private:
    // The token of an Authorization header "Bearer <token>" (the scheme in any case), or "".
    static std::string bearer_token(const std::string &authorization);
    struct Caller {
        Account account;
        std::string installation;
        std::string digest;
    };
    // What a bearer token is accepted for: everything, or only enrolment in the second step,
    // the session's state and sign-out. While the policy asks an administrator to enrol, that
    // administrator's tokens are refused (403, `requiere_enrolamiento`) for anything else.
    enum class Alcance { completo, enrolamiento };
    // The caller of a bearer API token (renewed), or the reply that refuses the request.
    std::variant<Caller, Reply> authenticate(const std::string &authorization,
                                             Alcance alcance = Alcance::completo);
    // The same for an administrator only.
    std::variant<Caller, Reply> authenticate_admin(const std::string &authorization);
    // The target account when it belongs to the caller's clinic group, or the refusal.
    std::variant<Account, Reply> managed_account(CompatConnection &c, const Caller &caller,
                                                 const std::string &email) const;
    // After the password (and, where it is on, the second step) was accepted: the tokens, the
    // clinic's data and the log line; `how` ends that line.
    Reply complete_login(const Account &account, const std::string &installation,
                         const std::optional<std::string> &installation_id,
                         const std::optional<std::string> &servidor_secreto,
                         const std::string &address, const std::string &how);
    // The second call of a sign-in: the challenge handed out after the password, and the code.
    Reply login_with_code(const std::string &email, const std::string &desafio,
                          const std::string &codigo, const std::string &installation,
                          const std::optional<std::string> &installation_id,
                          const std::optional<std::string> &servidor_secreto,
                          const std::string &address, LoginThrottle::Attempt &attempt);
    // Checks a code of the account's second step: a phone code (whose step is then used up) or a
    // recovery code (then removed). Works in the caller's writing unit of work.
    enum class Codigo { telefono, recuperacion, incorrecto };
    Codigo check_code(CompatConnection &c, const std::string &email,
                      const std::string &codigo) const;
    // The account's own password, for a change of its second step (`what` begins the log line
    // of a refusal), checked under the sign-in throttle: the attempt, reserved and still to be
    // ended by the rest of the step; or the refusal (429 while it must wait, 401 with
    // `wrong_password` for a wrong password, counted).
    std::variant<LoginThrottle::Attempt, Reply>
    own_password(const Account &account, const std::string &password, const std::string &address,
                 const std::string &what, const std::string &wrong_password);
    // Whether the installation's policy asks this account to enrol.
    bool requiere_enrolamiento(const Account &a) const;
    // Runs an API step in one unit of work; an error becomes a 500 reply.
    Reply guarded(const std::string &what, const std::function<Reply(CompatConnection &)> &step,
                  bool immediate = false) const;
    Clinic new_clinic(const std::string &id, const std::string &nombre,
                      const std::string &grupo) const;
    std::string new_token() const;
    std::string clinic_folder(const std::string &clinica_id) const;
    // The clinic when the caller administers its group, or the refusal.
    std::variant<Clinic, Reply> administered_clinic(CompatConnection &c, const Caller &caller,
                                                    const std::string &clinica_id) const;
    // Runs `step` on the clinic in one writing unit of work when the caller administers the
    // clinic's group;
    // any other caller gets the refusal. `what` names the step in an error reply.
    Reply on_administered_clinic(
        const std::string &authorization, const std::string &clinica_id, const std::string &what,
        const std::function<Reply(CompatConnection &, const Caller &, const Clinic &)> &step);

    // Registers `installation_id` as a server of `clinic` and gives its new secret; the refusal
    // when the id or the name is not acceptable.
    std::variant<std::string, Reply> register_server(CompatConnection &c, const Clinic &clinic,
                                                     const std::string &installation_id,
                                                     const std::string &nombre,
                                                     const std::string &by) const;
    // Whether `secreto` is the live secret of `installation` as a server of the clinic.
    static bool server_admitted(CompatConnection &c, const std::string &clinica_id,
                                const std::optional<std::string> &installation,
                                const std::optional<std::string> &secreto);
    // The address a sign-in is counted under: the connection's, or the client that a registered
    // server (of any clinic, proved by its secret) names, qualified by that server's id so that
    // no server can speak for another's clients. Nothing when the storage cannot be read.
    std::optional<std::string> sign_in_address(const std::string &address,
                                               const std::string &cliente,
                                               const std::optional<std::string> &installation,
                                               const std::optional<std::string> &secreto) const;
    // A new hash of `password` at this service's cost.
    std::string hash_password(const std::string &password) const;
    // A hash of a password nobody knows, at this service's cost (made on first use), so that an
    // unknown e-mail costs the same bcrypt time as a wrong password and the answer time does not
    // tell which accounts exist.
    const std::string &decoy_hash() const;

    CentralConfig config_;
    Clock clock_;
    Fernet cipher_;
    CentralStore store_;
    LoginThrottle throttle_;
    // The ceilings of sign-in calls: per client address, and per relaying server's connection.
    web::RateLimiter limiter_;
    const int bcrypt_cost_;
    mutable std::once_flag decoy_once_;
    mutable std::string decoy_hash_;
};

// Replies shared by the operations and the HTTP layer.
Reply ok_reply(const std::string &message, json extra = json::object());
Reply refusal(int status, const std::string &message);
// The refusal of a wrong code of the second sign-in step (401, `requiere_codigo` true).
Reply wrong_code_reply();
// Whether `password` matches the bcrypt `hash`; false for a malformed hash.
bool verify_password(const std::string &password, const std::string &hash);
// A text member of a JSON body, or nothing when it is missing, null or not text.
std::optional<std::string> text_member(const json &body, const char *name);

} // namespace ostrevia::central
