// Upload tokens, the backup store, the announced version and the operator's commands.

#include <filesystem>

#include "central/central_service.hpp"
#include "core/field_limits.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace fs = std::filesystem;

namespace ostrevia::central {

namespace {

// Shared by the HTTP call and the operator's command so that both word the result alike. There are
// three forms: 0 says that there were no active tokens, 1 uses the singular, and 3 gives "Se
// revocaron 3 tokens de backup de la clínica" and the id.
std::string revoked_message(long long n, const std::string &clinica_id) {
    if (n == 0)
        return "La clínica " + clinica_id + " no tenía tokens de backup activos";
    return (n == 1 ? std::string("Se revocó 1 token de backup")
                   : "Se revocaron " + std::to_string(n) + " tokens de backup") +
           " de la clínica " + clinica_id;
}

// Accepts exactly 64 characters from 0-9 and a-f. Capital letters are refused, so a caller that
// wants to admit them has to lower the text first, as subir_backup does.
bool is_hex64(const std::string &s) {
    if (s.size() != 64)
        return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Moves the received file `received` to `path`, readable by the owner only. Both are in the data
// folder, so this is a rename; a copy under a temporary name is the fallback.
bool store_file(const fs::path &path, const std::string &received) {
    std::error_code ec;
    // Done before the move, so that the file does not appear under its final name first and have
    // its permissions narrowed later.
    fs::permissions(received, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(received, path, ec);
    if (!ec)
        return true;
    // The copy goes to a ".part" name beside the target and is renamed once complete, so a
    // half-written copy does not stand under the final name. overwrite_existing lets it replace a
    // ".part" file left from an earlier try.
    const fs::path temp = path.string() + ".part";
    fs::copy_file(received, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temp, path, ec);
    if (ec)
        fs::remove(temp, ec);
    return !ec;
}

} // namespace

std::string CentralService::clinic_folder(const std::string &clinica_id) const {
    // Clinic ids come from outside: a plain one names its folder, any other is replaced by its
    // digest, so that no id can lead out of the backup folder.
    const std::string name = plain_clinic_id(clinica_id)
                                 ? clinica_id
                                 : "id-" + util::sha256_hex(clinica_id).substr(0, 32);
    // This only builds the path; subir_backup creates the folder when it stores a file. A replaced
    // id gives "id-" and the first 32 of the digest's 64 hex digits, 35 characters however long
    // the id was.
    return (fs::path(config_.backups_dir) / name).string();
}

// A caller may act on a clinic when its own clinic has the same grupo, which includes its own
// clinic. An unknown id and a clinic of another grupo get the same 403, so the answer does not
// tell the caller whether an id exists.
std::variant<Clinic, Reply>
CentralService::administered_clinic(CompatConnection &c, const Caller &caller,
                                    const std::string &clinica_id) const {
    const auto own = CentralStore::find_clinic(c, caller.account.clinica_id);
    auto clinic = CentralStore::find_clinic(c, clinica_id);
    if (!own || !clinic || own->grupo != clinic->grupo)
        return refusal(403, "No tenés permisos sobre esa clínica");
    return std::move(*clinic);
}

// The common path of the calls that act on a clinic: authenticate the administrator, check that
// the clinic is within reach, then run `step` on the same connection as that check. A refusal at
// either stage is returned as it is and `step` does not run. `what` names the operation for
// guarded.
Reply CentralService::on_administered_clinic(
    const std::string &authorization, const std::string &clinica_id, const std::string &what,
    const std::function<Reply(CompatConnection &, const Caller &, const Clinic &)> &step) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    // A reference into `auth`, which lives until this function returns, so the lambda below can
    // use it without a copy.
    const Caller &caller = std::get<Caller>(auth);
    return guarded(
        what,
        [&](CompatConnection &c) {
            const auto clinic = administered_clinic(c, caller, clinica_id);
            if (const auto *refused = std::get_if<Reply>(&clinic))
                return *refused;
            return step(c, caller, std::get<Clinic>(clinic));
        },
        true);
}

Reply CentralService::revocar_backup_token(const std::string &authorization,
                                           const std::string &clinica_id) {
    return on_administered_clinic(
        authorization, clinica_id, "la revocación de un token de backup",
        [&](CompatConnection &c, const Caller &caller, const Clinic &) {
            // Removes the token of the installation the caller is signed in from; the clinic's
            // other installations keep theirs. Finding none still counts as success and changes
            // the message alone, so the call can be repeated.
            const bool revoked =
                CentralStore::delete_backup_token(c, clinica_id, caller.installation);
            log_line("Token de backup de " + clinica_id + " revocado por " + caller.account.email);
            return ok_reply(revoked ? "Token de backup revocado"
                                    : "No había un token de backup activo para esta instalación");
        });
}

Reply CentralService::revocar_backup_tokens(const std::string &authorization,
                                            const std::string &clinica_id) {
    return on_administered_clinic(
        authorization, clinica_id, "la revocación de los tokens de backup",
        [&](CompatConnection &c, const Caller &caller, const Clinic &) {
            // Covers all the clinic's installations, the caller's included. The count goes into
            // the log, the message and the `revocados` field; 0 is a success too.
            const long long n = CentralStore::delete_backup_tokens_of_clinic(c, clinica_id);
            log_line("Tokens de backup de " + clinica_id + " revocados (" + std::to_string(n) +
                     ") por " + caller.account.email);
            return ok_reply(revoked_message(n, clinica_id), {{"revocados", n}});
        });
}

// Returns the installation a backup token belongs to, or the refusal to send. One upload calls it
// twice: from the route's hook before the body is read, and from subir_backup afterwards.
std::variant<std::string, Reply>
CentralService::upload_installation(const std::string &authorization,
                                    const std::string &clinica_id) {
    const std::string token = bearer_token(authorization);
    if (token.empty())
        return refusal(401, "Falta el token de backup");
    std::optional<std::string> installation;
    const Reply looked = guarded("la verificación del token de backup", [&](CompatConnection &c) {
        // The lookup goes by the token's SHA-256, so the token itself is not handed to the store.
        // guarded gives back a Reply and nothing else, so the installation leaves the lambda
        // through the captured variable and the empty ok_reply just marks that the lookup ran.
        installation =
            CentralStore::find_backup_token(c, clinica_id, util::sha256_hex(token), clock_(),
                                            config_.backup_token_lifetime.count());
        return ok_reply("");
    });
    // Must come before the test of `installation`, which is also empty when the lookup failed.
    // Otherwise a store error would be reported as an invalid token and send the user to sign in
    // again for nothing.
    if (looked.status != 200)
        return looked;
    if (!installation)
        return refusal(401, "Token de backup inválido o revocado: iniciá sesión de nuevo");
    return *installation;
}

// Takes an upload from its token to its record. The token, the metadata and the size are checked
// first, since hashing reads the whole file; then the file is stored, recorded, and older backups
// are dropped.
Reply CentralService::subir_backup(const std::string &authorization, const std::string &clinica_id,
                                   const std::string &meta_text, const ReceivedFile *file) {
    // Checked again although the route's hook has done so: a large body takes time to arrive and
    // the token may have been revoked meanwhile. The installation is also needed for the record
    // below.
    auto checked = upload_installation(authorization, clinica_id);
    if (const auto *refused = std::get_if<Reply>(&checked))
        return *refused;
    const std::string installation = std::get<std::string>(checked);

    // With false as the last argument, a parse error gives a discarded value instead of an
    // exception. That value is not an object, so empty or malformed text ends in the 400 below.
    const json meta = json::parse(meta_text, nullptr, false);
    // The order matters: `meta` is const, and indexing a const object with an absent key is not
    // allowed, so contains() has to come before each []. The version must be a JSON integer: 1
    // passes, "1" and 1.0 do not.
    if (!meta.is_object() || !meta.contains("sha256") || !meta["sha256"].is_string() ||
        !meta.contains("crypto_version") || !meta["crypto_version"].is_number_integer()) {
        return refusal(400, "El campo meta debe ser un objeto JSON con sha256 y crypto_version");
    }
    // Lowered so that a digest sent in capitals passes is_hex64 and the exact comparison with the
    // computed one.
    const std::string declared = to_lower(meta["sha256"].get<std::string>());
    if (!is_hex64(declared))
        return refusal(400, "El sha256 de meta no es válido");
    if (meta["crypto_version"].get<long long>() != 1)
        return refusal(400, "Versión de cifrado no soportada");
    if (!file)
        return refusal(400, "Falta el archivo del backup");
    // The route admits a body 1 MiB (1048576 bytes) larger than this limit, which leaves room for
    // the multipart framing and `meta`. A file slightly over the limit can therefore get through
    // the body check and is stopped here.
    if (file->size > config_.max_backup_bytes)
        return refusal(413, "El archivo supera el tamaño máximo permitido");
    std::string received_digest;
    try {
        // Computed from the file on disk, so a transfer that was cut short or altered does not
        // match the declared digest. The reason for a read failure goes to the log; the client
        // gets a general message.
        received_digest = util::sha256_file_hex(file->path);
    } catch (const std::exception &e) {
        log_line(std::string("No se pudo leer un backup recibido: ") + e.what());
        return refusal(500, "No se pudo guardar el backup");
    }
    if (received_digest != declared)
        return refusal(400, "El SHA-256 declarado no coincide con el archivo recibido");

    const fs::path folder = clinic_folder(clinica_id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Spaces and colons become hyphens to suit a file name: "2031-05-04 10:20:30" would become
    // "2031-05-04-10-20-30".
    std::string stamp = util::local_timestamp();
    for (auto &ch : stamp) {
        if (ch == ' ' || ch == ':')
            ch = '-';
    }
    // Four random bytes add 8 hex digits, which keep apart two uploads with the same timestamp.
    // The client's own file name is not used for the path; it goes into the record alone.
    const std::string name = stamp + "_" + util::to_hex(util::random_bytes(4)) + ".enc";
    // `ec` still holds the result of create_directories, so a folder that could not be made ends
    // here before any move is tried.
    if (ec || !store_file(folder / name, file->path)) {
        log_line("No se pudo guardar un backup de " + clinica_id + " en " + folder.string());
        return refusal(500, "No se pudo guardar el backup");
    }
    long long id = 0;
    std::vector<std::string> old;
    // The file is already in place when its row is written. The insert comes before the trimming
    // so that the new backup counts towards the limits, and because trim_clinic_bytes needs its
    // id. Both trims add file names to `old`, and the files themselves are left alone until the
    // record has succeeded.
    const Reply recorded = guarded("el registro de un backup", [&](CompatConnection &c) {
        id = CentralStore::insert_backup(c, clinica_id, name, declared, file->size, file->filename,
                                         installation, util::local_timestamp());
        old = CentralStore::trim_backups(c, clinica_id, config_.backups_per_clinic);
        for (auto &gone :
             CentralStore::trim_clinic_bytes(c, clinica_id, config_.max_clinic_backup_bytes, id)) {
            old.push_back(std::move(gone));
        }
        return ok_reply("");
    });
    if (recorded.status != 200) {
        // Without a row nothing would refer to the new file, so it is taken away again. The files
        // in `old` are kept in this case.
        fs::remove(folder / name, ec);
        return recorded;
    }
    // Errors are ignored here: the new backup is stored and recorded by now, and an old file that
    // cannot be deleted is no reason to fail the upload.
    for (const auto &o : old)
        fs::remove(folder / o, ec);
    log_line("Backup recibido de " + clinica_id + ": " + std::to_string(file->size) + " bytes");
    return ok_reply("Backup recibido",
                    {{"backup_id", id}, {"sha256", declared}, {"tamano", file->size}});
}

// An empty latest_version means that none is announced, and gives a 404. download_url is left out
// when it is not configured, so clients must treat it as optional.
Reply CentralService::version() const {
    if (config_.latest_version.empty())
        return refusal(404, "No hay una versión publicada");
    json extra = {{"version", config_.latest_version}};
    if (!config_.download_url.empty())
        extra["download_url"] = config_.download_url;
    return ok_reply("", std::move(extra));
}

// Operator's command to create a clinic. Input is checked before the store is opened, and problems
// come back as a false result with a message for the operator.
Result<void> CentralService::crear_clinica(const std::string &id, const std::string &nombre,
                                           const std::optional<DbCredentials> &db) {
    if (const auto problem = check_clinic_id(id))
        return {false, *problem};
    if (trim(nombre).empty())
        return {false, "El nombre de la clínica es obligatorio"};
    if (const auto largo = field_limits::excedido({{"nombre", trim(nombre)}}))
        return {false, *largo};
    Clinic clinic = new_clinic(id, trim(nombre), "g-" + util::to_hex(util::random_bytes(12)));
    if (db) {
        // Credentials are optional as a whole, but once given these four parts must be filled in.
        if (db->host.empty() || db->database.empty() || db->user.empty() || db->password.empty()) {
            return {
                false,
                "Las credenciales de base de datos necesitan servidor, base, usuario y contraseña"};
        }
        clinic.db = *db;
        // Replaces the plain password just copied from `db`, so the clinic reaches the store with
        // the encrypted one.
        clinic.db->password = cipher_.encrypt(db->password);
    }
    try {
        bool inserted = false;
        store_.run(
            [&](CompatConnection &c) {
                // The id check and the insert share one run of the store. The insert is skipped
                // when the id is taken, and either of them failing leaves `inserted` false, which
                // gives the same message.
                inserted = !CentralStore::clinic_id_taken(c, clinic.id) &&
                           CentralStore::insert_clinic(c, clinic);
            },
            true);
        if (!inserted)
            return {false, "Ya existe una clínica con ese id"};
    } catch (const std::exception &e) {
        return {false, std::string("Error al crear la clínica: ") + e.what()};
    }
    return {true, "Clínica " + id + " creada"};
}

Result<void> CentralService::crear_cuenta(const std::string &email_in, const std::string &password,
                                          const std::string &role, const std::string &clinica_id,
                                          const std::string &display_name,
                                          const std::optional<std::string> &consultorio,
                                          const std::optional<std::string> &medico_asignado) {
    Account a;
    // The address is normalised before it is checked and stored, so the form that passes the check
    // is the one the account gets.
    a.email = normalise_email(email_in);
    a.role = role;
    a.clinica_id = clinica_id;
    a.display_name = trim(display_name);
    a.consultorio = consultorio;
    a.medico_asignado = medico_asignado;
    // All four checks run when the list is built, and the first problem in this order is the one
    // reported: email, password, role, then lengths.
    for (const auto &problem :
         {check_email(a.email), check_password(password), check_role(role), check_lengths(a)}) {
        if (problem)
            return {false, *problem};
    }
    a.fecha_registro = util::local_timestamp();
    // Hashed after the checks, so no work is spent on a password that is going to be refused. The
    // account carries the hash and not the password.
    a.password_hash = hash_password(password);
    try {
        std::string message;
        store_.run(
            [&](CompatConnection &c) {
                // Looked up in the same run as the insert. `message` doubles as the outcome: it
                // stays empty when the account was inserted, and otherwise names what stopped it.
                if (!CentralStore::find_clinic(c, clinica_id)) {
                    message = "No existe la clínica " + clinica_id;
                } else if (!CentralStore::insert_account(c, a)) {
                    message = "Ya existe una cuenta con ese email";
                }
            },
            true);
        if (!message.empty())
            return {false, message};
    } catch (const std::exception &e) {
        return {false, std::string("Error al crear la cuenta: ") + e.what()};
    }
    return {true, "Cuenta " + a.email + " creada"};
}

Result<void> CentralService::revocar_tokens_backup(const std::string &clinica_id) {
    try {
        // Being optional, it separates two cases: no value means that the clinic does not exist
        // and the command fails, while 0 means that it exists without tokens and the command
        // succeeds.
        std::optional<long long> n;
        store_.run(
            [&](CompatConnection &c) {
                if (CentralStore::find_clinic(c, clinica_id))
                    n = CentralStore::delete_backup_tokens_of_clinic(c, clinica_id);
            },
            true);
        if (!n)
            return {false, "No existe la clínica " + clinica_id};
        return {true, revoked_message(*n, clinica_id)};
    } catch (const std::exception &e) {
        return {false, std::string("Error al revocar los tokens de backup: ") + e.what()};
    }
}

std::vector<Clinic> CentralService::clinicas() const {
    std::vector<Clinic> out;
    // No try block here or in cuentas(), unlike the commands above: an exception from the store
    // reaches the caller, who would otherwise take a failure for an empty list.
    store_.run([&](CompatConnection &c) { out = CentralStore::list_clinics(c); });
    return out;
}

std::vector<Account> CentralService::cuentas() const {
    std::vector<Account> out;
    store_.run([&](CompatConnection &c) { out = CentralStore::list_accounts(c, std::nullopt); });
    return out;
}

} // namespace ostrevia::central
