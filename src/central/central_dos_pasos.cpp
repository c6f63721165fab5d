// The second sign-in step: the code call of a sign-in, enrolment, turning it off, and the resets
// by an administrator and by the operator. Secrets are stored encrypted under the server's key;
// recovery codes and challenges only as SHA-256 digests. No log line carries a code.

#include <openssl/crypto.h>

#include "central/central_service.hpp"
#include "core/totp.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace ostrevia::central {

namespace {

// Wrong codes one challenge takes before it ends and the password must be typed again.
constexpr int kFallosPorDesafio = 5;

// One text for an unknown, expired or used challenge, for one that belongs to another account or
// installation, and for an account no longer fit to sign in, so the answer does not tell which
// case it was.
const char *const kDesafioVencido =
    "La verificación venció o ya se usó: ingrese de nuevo su correo y contraseña";
const char *const kYaActiva = "La verificación en dos pasos ya está activada";
const char *const kNoActiva = "La verificación en dos pasos no está activada";
const char *const kFaltaContrasena =
    "Ingrese su contraseña para activar la verificación en dos pasos";

} // namespace

// Judges the account as it was read. desactivar_2fa applies the same policy from the other side,
// by refusing to turn the step off for an administrator.
bool CentralService::requiere_enrolamiento(const Account &a) const {
    return config_.dos_pasos_admin_obligatorio && a.role == "admin" && !a.dos_pasos;
}

// Checks a code and also spends it: an accepted phone code records its time step, and an accepted
// recovery code is used up. Callers must therefore call it once per typed code, with a connection
// that may write. The shape of the code picks the path, and a numeric code that fails is not tried
// as a recovery code.
CentralService::Codigo CentralService::check_code(CompatConnection &c, const std::string &email,
                                                  const std::string &codigo) const {
    // Only the active secret counts here. One still pending from iniciar_2fa does not let a code
    // through until confirmar_2fa has activated it.
    const SegundoPaso paso = CentralStore::find_segundo_paso(c, email);
    if (!paso.secreto)
        return Codigo::incorrecto;
    if (totp::es_codigo_numerico(codigo)) {
        // Decryption fails when the server's key is no longer the one that encrypted the secret.
        // The user sees a wrong code, and the log line tells the operator the likely cause.
        auto secret = cipher_.decrypt(*paso.secreto);
        if (!secret) {
            log_line("No se pudo descifrar el secreto de verificación de " + email +
                     " (¿cambió la clave de cifrado?)");
            return Codigo::incorrecto;
        }
        // The last used step goes in so that a code already accepted is not accepted again while
        // its time window is still open.
        const auto step = totp::verificar(*secret, codigo, clock_(), paso.ultimo_paso);
        // The plain secret is wiped as soon as the step is known. OPENSSL_cleanse is used because
        // a plain memset on memory that is not read again may be optimised away.
        OPENSSL_cleanse(secret->data(), secret->size());
        // The conditional write refuses a step that another sign-in used meanwhile.
        return step && CentralStore::use_totp_step(c, email, *step) ? Codigo::telefono
                                                                    : Codigo::incorrecto;
    }
    // Normalised with the same function confirmar_2fa applies before hashing, so both sides digest
    // the same text. A result that is not 16 characters long cannot match, and the store is not
    // asked.
    const std::string normal = totp::normalizar_codigo(codigo);
    if (normal.size() != 16)
        return Codigo::incorrecto;
    return CentralStore::use_recovery_code(c, email, util::sha256_hex(normal))
               ? Codigo::recuperacion
               : Codigo::incorrecto;
}

// Second half of a sign-in whose password was already accepted: `desafio` is what the first half
// handed out. The store work runs inside guarded and leaves its findings in the locals declared
// above it. The throttle, the log and complete_login follow only once the outcome is known.
Reply CentralService::login_with_code(const std::string &email, const std::string &desafio,
                                      const std::string &codigo, const std::string &installation,
                                      const std::optional<std::string> &installation_id,
                                      const std::optional<std::string> &servidor_secreto,
                                      const std::string &address, LoginThrottle::Attempt &attempt) {
    // The store holds only digests of challenges, so the lookup needs the digest of the one
    // received.
    const std::string digest = util::sha256_hex(desafio);
    std::optional<Account> account;
    Codigo checked = Codigo::incorrecto;
    long long quedan = 0;
    const Reply r = guarded(
        "el inicio de sesión",
        [&](CompatConnection &c) {
            const auto d = CentralStore::find_desafio(c, digest, clock_());
            // A challenge is good for the account and the installation it was handed to.
            if (!d || d->email != email || d->installation != installation)
                return refusal(401, kDesafioVencido);
            account = CentralStore::find_account(c, email);
            // The account is read again because it may have been disabled, or its second step
            // turned off, after the password was accepted. The challenge can no longer lead
            // anywhere and is deleted.
            if (!account || !account->activo || !account->dos_pasos) {
                CentralStore::delete_desafio(c, digest);
                return refusal(401, kDesafioVencido);
            }
            checked = check_code(c, email, codigo);
            if (checked == Codigo::incorrecto) {
                // `fallos` holds the failures before this one. With a limit of 5, the fifth wrong
                // code finds 4, and 4 + 1 deletes the challenge; the first four only add to the
                // count.
                if (d->fallos + 1 >= kFallosPorDesafio)
                    CentralStore::delete_desafio(c, digest);
                else
                    CentralStore::count_desafio_failure(c, digest);
                return wrong_code_reply();
            }
            // A challenge serves one sign-in, so it goes as soon as a code is accepted.
            CentralStore::delete_desafio(c, digest);
            // Counted after check_code has spent the code, so the number is what the user has
            // left.
            if (checked == Codigo::recuperacion)
                quedan = CentralStore::count_recovery_codes(c, email);
            return ok_reply("");
        },
        true);
    if (r.status != 200) {
        // A wrong code counts; an unknown challenge or a storage error does not.
        if (r.status == 401 && r.body.value("requiere_codigo", false)) {
            attempt.failed(clock_());
            log_line("Código de verificación incorrecto: " + email + " desde " + address);
        }
        return r;
    }
    attempt.succeeded(clock_());
    std::string how = " con código de verificación";
    if (checked == Codigo::recuperacion) {
        how = " con un código de recuperación (quedan " + std::to_string(quedan) + ")";
        log_line("Código de recuperación usado: " + email + " desde " + address);
    }
    // `account` is set here: status 200 is reached only through the branch that loaded it and
    // found it active.
    return complete_login(*account, installation, installation_id, servidor_secreto, address, how);
}

// Rechecks the password of someone already signed in, under the sign-in throttle. On success the
// attempt comes back still open, so the caller must settle it with succeeded or failed:
// iniciar_2fa does so at once, while desactivar_2fa waits for the code. `what` names the action in
// the log, and `wrong_password` is the text the user sees.
std::variant<LoginThrottle::Attempt, Reply>
CentralService::own_password(const Account &account, const std::string &password,
                             const std::string &address, const std::string &what,
                             const std::string &wrong_password) {
    auto attempt = throttle_.begin(account.email, address, clock_());
    // Refused before the password is hashed, so throttled requests do not cost the server a slow
    // bcrypt check.
    if (attempt.wait() > 0 || !attempt.reserved()) {
        return refusal(429, "Demasiados intentos fallidos. Esperá unos segundos antes de volver "
                            "a intentar.");
    }
    if (!verify_password(password, account.password_hash)) {
        attempt.failed(clock_());
        log_line(what + " de la verificación rechazada (contraseña): " + account.email + " desde " +
                 address);
        return refusal(401, wrong_password);
    }
    return attempt;
}

// First step of enrolment: stores a pending secret and returns it for the phone. Nothing changes
// at sign-in until confirmar_2fa receives a code made from that secret.
Reply CentralService::iniciar_2fa(const std::string &authorization, const json &body,
                                  const std::string &address) {
    // The enrolment scope is named explicitly here and in confirmar_2fa, whereas desactivar_2fa
    // uses the default one.
    auto auth = authenticate(authorization, Alcance::enrolamiento);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    if (caller->account.dos_pasos)
        return refusal(409, kYaActiva);
    const auto password = text_member(body, "password");
    if (!password || password->empty())
        return refusal(400, kFaltaContrasena);
    // The password first: a stolen session alone must not bind the account to another phone
    // (and lock its owner out).
    auto checked =
        own_password(caller->account, *password, address, "Activación", "Contraseña incorrecta");
    if (auto *refused = std::get_if<Reply>(&checked))
        return *refused;
    auto &attempt = std::get<LoginThrottle::Attempt>(checked);
    attempt.succeeded(clock_());
    const std::string secret = totp::nuevo_secreto();
    const std::string encrypted = cipher_.encrypt(secret);
    return guarded(
        "la activación de la verificación en dos pasos",
        [&](CompatConnection &c) {
            // Asked again inside the store call, because the account read by authenticate may be
            // out of date: another request can have finished an enrolment since.
            if (CentralStore::find_segundo_paso(c, caller->account.email).secreto)
                return refusal(409, kYaActiva);
            // A new start replaces an enrolment left unconfirmed.
            CentralStore::set_totp_pendiente(c, caller->account.email, encrypted);
            return ok_reply("Escanee el código con la aplicación del teléfono",
                            {{"secreto", secret},
                             {"otpauth", totp::otpauth_uri(caller->account.email, secret)}});
        },
        true);
}

// Second step of enrolment: a valid code proves that the phone holds the pending secret, which
// then becomes the active one. The recovery codes are made before the store call and are saved
// only if that code is right.
Reply CentralService::confirmar_2fa(const std::string &authorization, const json &body,
                                    const std::string &address) {
    auto auth = authenticate(authorization, Alcance::enrolamiento);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    const auto codigo = text_member(body, "codigo");
    if (!codigo || trim(*codigo).empty())
        return refusal(400, "Falta el código de verificación");
    const auto codes = totp::nuevos_codigos_recuperacion();
    std::vector<std::string> digests;
    for (const auto &code : codes)
        digests.push_back(util::sha256_hex(totp::normalizar_codigo(code)));
    return guarded(
        "la activación de la verificación en dos pasos",
        [&](CompatConnection &c) {
            const std::string &email = caller->account.email;
            const SegundoPaso paso = CentralStore::find_segundo_paso(c, email);
            if (paso.secreto)
                return refusal(409, kYaActiva);
            if (!paso.pendiente)
                return refusal(400, "Primero inicie la activación de la verificación en dos pasos");
            auto secret = cipher_.decrypt(*paso.pendiente);
            // No last step is given, since a pending secret has not been used yet. A pending
            // secret that cannot be decrypted leaves `step` empty too and ends in the same refusal
            // as a wrong code.
            const auto step =
                secret ? totp::verificar(*secret, *codigo, clock_(), std::nullopt) : std::nullopt;
            if (secret)
                OPENSSL_cleanse(secret->data(), secret->size());
            if (!step) {
                return refusal(400, "Código de verificación incorrecto: revise que la hora del "
                                    "teléfono sea la correcta e intente de nuevo");
            }
            // The accepted step is stored along with the secret, so the code that confirmed the
            // enrolment already counts as used.
            CentralStore::activate_totp(c, email, *paso.pendiente, *step);
            // The whole set is replaced, so codes from an earlier enrolment do not stay valid
            // beside the new ones.
            CentralStore::replace_recovery_codes(c, email, digests);
            log_line("Verificación en dos pasos activada: " + email + " desde " + address);
            // The only time the codes leave the server: only their digests are kept.
            return ok_reply("Verificación en dos pasos activada",
                            {{"codigos_recuperacion", codes}});
        },
        true);
}

Reply CentralService::desactivar_2fa(const std::string &authorization, const json &body,
                                     const std::string &address) {
    auto auth = authenticate(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    const std::string &email = caller->account.email;
    const auto password = text_member(body, "password");
    const auto codigo = text_member(body, "codigo");
    if (!password || password->empty() || !codigo || trim(*codigo).empty())
        return refusal(400, "Ingrese su contraseña y un código de verificación");
    if (!caller->account.dos_pasos)
        return refusal(400, kNoActiva);
    // Checked before the password, so a request the policy forbids anyway does not take a throttle
    // attempt.
    if (config_.dos_pasos_admin_obligatorio && caller->account.role == "admin") {
        return refusal(403, "La política del servidor central exige la verificación en dos pasos "
                            "a los administradores");
    }
    // A stolen session must not turn the step off: the password and a code, counted by the same
    // throttle as a sign-in.
    auto password_checked = own_password(caller->account, *password, address, "Desactivación",
                                         "Contraseña o código incorrectos");
    if (auto *refused = std::get_if<Reply>(&password_checked))
        return *refused;
    // Still open at this point: a right password alone must not clear the failures, or wrong codes
    // could be tried without the throttle ever building up.
    auto &attempt = std::get<LoginThrottle::Attempt>(password_checked);
    Codigo checked = Codigo::incorrecto;
    const Reply r = guarded(
        "la desactivación de la verificación en dos pasos",
        [&](CompatConnection &c) {
            checked = check_code(c, email, *codigo);
            if (checked == Codigo::incorrecto)
                return refusal(401, "Contraseña o código incorrectos");
            CentralStore::deactivate_totp(c, email);
            return ok_reply("Verificación en dos pasos desactivada");
        },
        true);
    if (checked == Codigo::incorrecto) {
        if (r.status == 401) {
            attempt.failed(clock_());
            log_line("Código de verificación incorrecto: " + email + " desde " + address);
        }
        return r;
    }
    attempt.succeeded(clock_());
    log_line("Verificación en dos pasos desactivada: " + email + " desde " + address);
    return r;
}

// Reset for a user who lost the phone, made by an administrator. managed_account decides whether
// this caller may act on that account, and its refusal is passed on unchanged.
Reply CentralService::restablecer_2fa(const std::string &authorization, const std::string &email,
                                      const std::string &address) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    return guarded(
        "el restablecimiento de la verificación en dos pasos",
        [&](CompatConnection &c) {
            auto managed = managed_account(c, *caller, email);
            if (auto *refused = std::get_if<Reply>(&managed))
                return *refused;
            const Account *target = &std::get<Account>(managed);
            // One's own step goes off with the password and a code, never with a session alone.
            if (target->email == caller->account.email) {
                return refusal(400, "Su propia verificación en dos pasos se desactiva desde "
                                    "\"Mi cuenta\", con su contraseña y un código");
            }
            CentralStore::deactivate_totp(c, target->email);
            // The account's tokens go as well, so sessions opened before the reset do not outlive
            // it.
            CentralStore::delete_api_tokens_of(c, target->email, "");
            log_line("Verificación en dos pasos restablecida: " + target->email + " por " +
                     caller->account.email + " desde " + address);
            return ok_reply("Verificación en dos pasos restablecida para " + target->email);
        },
        true);
}

// The operator's reset, from the command line: there is no caller to authorise, so it also works
// on an administrator who is locked out. Store errors come back as a failed Result instead of an
// exception.
Result<void> CentralService::restablecer_2fa(const std::string &email_in) {
    const std::string email = normalise_email(email_in);
    bool found = false;
    try {
        store_.run(
            [&](CompatConnection &c) {
                // Kept outside the lambda, which returns nothing, so that an unknown address can
                // be reported after the store call ends.
                found = CentralStore::find_account(c, email).has_value();
                if (!found)
                    return;
                CentralStore::deactivate_totp(c, email);
                CentralStore::delete_api_tokens_of(c, email, "");
            },
            true);
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("No se pudo restablecer: ") + e.what());
    }
    if (!found)
        return Result<void>::failure("No existe la cuenta " + email);
    log_line("Verificación en dos pasos restablecida: " + email + " por el operador");
    return Result<void>::success("Verificación en dos pasos restablecida para " + email +
                                 ": sus sesiones se cerraron");
}

} // namespace ostrevia::central
