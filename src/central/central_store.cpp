/*
 * Keeps the central server's clinics, accounts, second-step data, tokens, registered servers and
 * backup records in SQL tables, held by PostgreSQL when a DSN is given and by SQLite otherwise.
 * Construction creates or extends the tables; after that, run opens a driver for one unit of work
 * and passes its connection to a callback. The row methods take that connection, so calls made
 * inside one callback share its unit of work. Tokens, challenges and recovery codes are matched by
 * digests that the caller computes, and the caller also supplies the current time. Results such as
 * false or an empty optional tell the caller that no row qualified.
 */
#include "central/central_store.hpp"

#include "db/dialect.hpp"

namespace ostrevia::central {

using db_backend::Params;
using db_backend::ResultRow;
using db_backend::Value;

namespace {

std::optional<std::string> opt_text(const ResultRow &r, const char *name) {
    return r[name].as_optional_text();
}

// Reads columns by name, so it needs a row selected through kClinicColumns. The database password
// is handed on exactly as stored; nothing is decrypted here.
Clinic to_clinic(const ResultRow &r) {
    Clinic c;
    c.id = r["id"].as_text();
    c.nombre = r["nombre"].as_text();
    c.grupo = r["grupo"].as_text();
    c.kdf_salt = r["kdf_salt"].as_text();
    c.fecha_registro = r["fecha_registro"].as_text();
    // The host alone decides whether the clinic has credentials: insert_clinic leaves the five
    // columns NULL together for a clinic without them, and an empty host is read the same way.
    if (!r["db_host"].as_text().empty()) {
        c.db = DbCredentials{r["db_host"].as_text(), r["db_port"].as_text(), r["db_name"].as_text(),
                             r["db_user"].as_text(), r["db_password"].as_text()};
    }
    return c;
}

// Callers append their own WHERE or ORDER BY, starting with a space. A column removed here must
// also leave to_clinic.
constexpr const char *kClinicColumns = "SELECT id, nombre, grupo, kdf_salt, db_host, db_port, "
                                       "db_name, db_user, db_password, fecha_registro "
                                       "FROM clinicas";

Account to_account(const ResultRow &r) {
    Account a;
    a.email = r["email"].as_text();
    a.password_hash = r["password_hash"].as_text();
    a.role = r["role"].as_text();
    a.clinica_id = r["clinica_id"].as_text();
    a.activo = r["activo"].as_bool();
    a.display_name = r["display_name"].as_text();
    a.notas = r["notas"].as_text();
    a.consultorio = opt_text(r, "consultorio");
    a.medico_asignado = opt_text(r, "medico_asignado");
    a.fecha_registro = r["fecha_registro"].as_text();
    a.dos_pasos = r["dos_pasos"].as_int() != 0;
    return a;
}

// The encrypted secret is not selected, only whether one is active. A secret still in
// totp_pendiente does not count: between set_totp_pendiente and the first activate_totp, dos_pasos
// stays 0.
constexpr const char *kAccountColumns =
    "SELECT email, password_hash, role, clinica_id, activo, display_name, notas, consultorio, "
    "medico_asignado, fecha_registro,"
    " CASE WHEN totp_secreto IS NULL THEN 0 ELSE 1 END AS dos_pasos FROM cuentas";

} // namespace

// Both members have to be set before the body runs, because create_tables uses them to choose the
// backend and open it.
CentralStore::CentralStore(std::string sqlite_path, std::string dsn)
    : sqlite_path_(std::move(sqlite_path)), dsn_(std::move(dsn)) {
    create_tables();
}

// No connection is kept in the object: each call opens its own driver, so a call to run from
// inside `work` would be a separate unit of work, not part of the outer one. `immediate` asks for
// the lock at the start, which suits a step that reads a row and then writes according to what it
// read.
void CentralStore::run(const std::function<void(CompatConnection &)> &work, bool immediate) const {
    auto driver =
        dsn_.empty() ? db_backend::open_sqlite(sqlite_path_) : db_backend::open_postgres(dsn_);
    db_backend::run_unit_of_work(std::move(driver), work,
                                 immediate ? db_backend::Lock::immediate
                                           : db_backend::Lock::deferred);
}

// Runs at each construction and can be repeated on an existing database: tables and indexes use IF
// NOT EXISTS, and later columns go through add_missing_columns. A table must come before its added
// columns, and those before an index that uses them.
void CentralStore::create_tables() const {
    // The definition of a generated id depends on the backend. Only backups uses it, and the
    // trimming methods rely on newer rows having larger ids.
    const std::string id_column = db_backend::dialect::id_column(
        dsn_.empty() ? db_backend::Backend::sqlite : db_backend::Backend::postgresql,
        db_backend::dialect::IdType::bigint);
    run([&](CompatConnection &c) {
        c.execute("CREATE TABLE IF NOT EXISTS clinicas ("
                  " id TEXT PRIMARY KEY, nombre TEXT NOT NULL, grupo TEXT NOT NULL, kdf_salt TEXT "
                  "NOT NULL,"
                  " db_host TEXT, db_port TEXT, db_name TEXT, db_user TEXT, db_password TEXT,"
                  " fecha_registro TEXT NOT NULL)");
        c.execute("CREATE TABLE IF NOT EXISTS cuentas ("
                  " email TEXT PRIMARY KEY, password_hash TEXT NOT NULL, role TEXT NOT NULL,"
                  " clinica_id TEXT NOT NULL, activo INTEGER NOT NULL DEFAULT 1,"
                  " display_name TEXT NOT NULL DEFAULT '', notas TEXT NOT NULL DEFAULT '',"
                  " consultorio TEXT, medico_asignado TEXT, fecha_registro TEXT NOT NULL)");
        c.execute("CREATE INDEX IF NOT EXISTS idx_cuentas_clinica ON cuentas (clinica_id)");
        // The second sign-in step: secrets encrypted under the server's key, recovery codes and
        // pending sign-ins as SHA-256 digests.
        {
            // The three columns are nullable, so accounts already stored simply have no second
            // step. They are absent from the CREATE TABLE above, which means a new database gets
            // them here too.
            auto cur = c.cursor();
            db_backend::dialect::add_missing_columns(cur, "cuentas",
                                                     {{"totp_secreto", "TEXT"},
                                                      {"totp_pendiente", "TEXT"},
                                                      {"totp_ultimo_paso", "BIGINT"}});
        }
        // The pair is the key: two accounts may hold the same digest, but a repeated digest within
        // one account makes the insert fail.
        c.execute("CREATE TABLE IF NOT EXISTS codigos_recuperacion ("
                  " email TEXT NOT NULL, digest TEXT NOT NULL, PRIMARY KEY (email, digest))");
        // `vence` is the end in epoch seconds and `fallos` counts the wrong codes given for this
        // one challenge.
        c.execute("CREATE TABLE IF NOT EXISTS desafios ("
                  " digest TEXT PRIMARY KEY, email TEXT NOT NULL, hardware_id TEXT NOT NULL,"
                  " vence BIGINT NOT NULL, fallos INTEGER NOT NULL DEFAULT 0)");
        // The hardware_id columns of the tokens and backups hold the installation: the desktop's
        // installation id, or the hardware_id it sent when it sent none.
        c.execute("CREATE TABLE IF NOT EXISTS tokens_api ("
                  " digest TEXT PRIMARY KEY, email TEXT NOT NULL, hardware_id TEXT NOT NULL,"
                  " vence BIGINT NOT NULL)");
        c.execute("CREATE INDEX IF NOT EXISTS idx_tokens_api_email ON tokens_api (email)");
        // The primary key allows one upload token for each installation in each clinic;
        // replace_backup_token depends on that key for its ON CONFLICT clause.
        c.execute(
            "CREATE TABLE IF NOT EXISTS tokens_backup ("
            " clinica_id TEXT NOT NULL, hardware_id TEXT NOT NULL, digest TEXT NOT NULL UNIQUE,"
            " emitido BIGINT NOT NULL, email TEXT, vence BIGINT, PRIMARY KEY (clinica_id, "
            "hardware_id))");
        // Tokens stored before upload tokens had an account and an end keep both empty: no
        // account to follow, and an end counted from `emitido`.
        auto cursor = c.cursor();
        db_backend::dialect::add_missing_columns(cursor, "tokens_backup",
                                                 {{"email", "TEXT"}, {"vence", "BIGINT"}});
        // Has to follow the column addition above: a table from before that change has no email
        // column to index until then.
        c.execute("CREATE INDEX IF NOT EXISTS idx_tokens_backup_email ON tokens_backup (email)");
        // The clinics' registered servers; `secreto` is the digest of the installation's secret.
        c.execute("CREATE TABLE IF NOT EXISTS servidores ("
                  " clinica_id TEXT NOT NULL, installation_id TEXT NOT NULL, nombre TEXT NOT NULL,"
                  " secreto TEXT NOT NULL, registrado_por TEXT NOT NULL, registrado TEXT NOT NULL,"
                  " ultimo_inicio TEXT, revocado TEXT, PRIMARY KEY (clinica_id, installation_id))");
        // live_server_secrets and set_server_secret search by installation without naming one
        // clinic, which the primary key, led by clinica_id, does not serve well.
        c.execute("CREATE INDEX IF NOT EXISTS idx_servidores_instalacion ON servidores "
                  "(installation_id)");
        c.execute("CREATE TABLE IF NOT EXISTS backups (" + id_column +
                  ", clinica_id TEXT NOT NULL, archivo TEXT NOT NULL, sha256 TEXT NOT NULL,"
                  " tamano BIGINT NOT NULL, nombre_original TEXT, hardware_id TEXT,"
                  " recibido TEXT NOT NULL)");
        // Matches the trimming queries, which take one clinic's rows in id order.
        c.execute("CREATE INDEX IF NOT EXISTS idx_backups_clinica ON backups (clinica_id, id)");
        c.execute("CREATE INDEX IF NOT EXISTS idx_backups_instalacion ON backups (clinica_id, "
                  "hardware_id, id)");
    });
}

// The id is compared exactly here, whereas clinic_id_taken ignores case.
std::optional<Clinic> CentralStore::find_clinic(CompatConnection &c, const std::string &id) {
    auto row = c.execute(std::string(kClinicColumns) + " WHERE id = ?", {id}).fetchone();
    if (!row)
        return std::nullopt;
    return to_clinic(*row);
}

std::vector<Clinic> CentralStore::list_clinics(CompatConnection &c) {
    std::vector<Clinic> out;
    for (const auto &r : c.execute(std::string(kClinicColumns) + " ORDER BY id").fetchall()) {
        out.push_back(to_clinic(r));
    }
    return out;
}

// The id settles the order between clinics of the same name, so the list does not change from call
// to call.
std::vector<Clinic> CentralStore::list_clinics_of_group(CompatConnection &c,
                                                        const std::string &grupo) {
    std::vector<Clinic> out;
    for (const auto &r :
         c.execute(std::string(kClinicColumns) + " WHERE grupo = ? ORDER BY nombre, id", {grupo})
             .fetchall()) {
        out.push_back(to_clinic(r));
    }
    return out;
}

// With "norte" stored, "Norte" counts as taken. The primary key would accept both, so this check
// has to precede insert_clinic where ids differing only in case must be refused.
bool CentralStore::clinic_id_taken(CompatConnection &c, const std::string &id) {
    return c.execute("SELECT 1 FROM clinicas WHERE LOWER(id) = LOWER(?)", {id})
        .fetchone()
        .has_value();
}

// Gives false when the id exists already, leaving the stored clinic untouched, since DO NOTHING
// then inserts no row. The database password must arrive already encrypted if it is to be stored
// that way.
bool CentralStore::insert_clinic(CompatConnection &c, const Clinic &k) {
    const bool db = k.db.has_value();
    auto cur = c.execute(
        "INSERT INTO clinicas (id, nombre, grupo, kdf_salt, db_host, db_port, db_name, db_user, "
        "db_password,"
        " fecha_registro) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
        {k.id, k.nombre, k.grupo, k.kdf_salt, db ? Value(k.db->host) : Value(),
         db ? Value(k.db->port) : Value(), db ? Value(k.db->database) : Value(),
         db ? Value(k.db->user) : Value(), db ? Value(k.db->password) : Value(), k.fecha_registro});
    return cur.rowcount() == 1;
}

// COUNT(*) without grouping gives one row even for an empty table, so the result is used without a
// test.
long long CentralStore::count_clinics(CompatConnection &c) {
    return c.execute("SELECT COUNT(*) AS n FROM clinicas").fetchone()->operator[]("n").as_int();
}

// Replaces all five values together, so the caller passes the complete credentials, even when only
// the password changed. An unknown id changes nothing and is not reported.
void CentralStore::set_clinic_db(CompatConnection &c, const std::string &id,
                                 const DbCredentials &db) {
    c.execute("UPDATE clinicas SET db_host = ?, db_port = ?, db_name = ?, db_user = ?, "
              "db_password = ? WHERE id = ?",
              {db.host, db.port, db.database, db.user, db.password, id});
}

// Registering a known installation again reuses its row: the new digest replaces the old one, so
// the earlier secret stops matching, and a revoked server becomes live again with no last sign-in.
void CentralStore::register_server(CompatConnection &c, const Server &s,
                                   const std::string &digest) {
    c.execute("INSERT INTO servidores (clinica_id, installation_id, nombre, secreto, "
              "registrado_por, registrado, ultimo_inicio, revocado)"
              " VALUES (?, ?, ?, ?, ?, ?, NULL, NULL)"
              " ON CONFLICT (clinica_id, installation_id) DO UPDATE SET nombre = excluded.nombre,"
              " secreto = excluded.secreto, registrado_por = excluded.registrado_por,"
              " registrado = excluded.registrado, ultimo_inicio = NULL, revocado = NULL",
              {s.clinica_id, s.installation_id, s.nombre, digest, s.registrado_por, s.registrado});
}

// Writes one digest to the installation's live registrations throughout the group, so a single
// secret serves them all. If it is live in clinics A and B and revoked in C, A and B change while
// C keeps its old digest and stays revoked. Registrations in other groups are not touched.
void CentralStore::set_server_secret(CompatConnection &c, const std::string &grupo,
                                     const std::string &installation, const std::string &digest) {
    c.execute("UPDATE servidores SET secreto = ? WHERE installation_id = ? AND revocado IS NULL"
              " AND clinica_id IN (SELECT id FROM clinicas WHERE grupo = ?)",
              {digest, installation, grupo});
}

// Live servers come first, then revoked ones, each part ordered by name. The secret's digest is
// left out of the query, so it cannot reach a listing.
std::vector<Server> CentralStore::list_servers(CompatConnection &c, const std::string &clinica_id) {
    std::vector<Server> out;
    for (const auto &r :
         c.execute("SELECT clinica_id, installation_id, nombre, registrado_por, registrado,"
                   " ultimo_inicio, revocado FROM servidores WHERE clinica_id = ?"
                   " ORDER BY CASE WHEN revocado IS NULL THEN 0 ELSE 1 END, nombre, "
                   "installation_id",
                   {clinica_id})
             .fetchall()) {
        // The values are matched to the members of Server by position, so their order here must
        // follow the struct's.
        out.push_back({r["clinica_id"].as_text(), r["installation_id"].as_text(),
                       r["nombre"].as_text(), r["registrado_por"].as_text(),
                       r["registrado"].as_text(), opt_text(r, "ultimo_inicio"),
                       opt_text(r, "revocado")});
    }
    return out;
}

// An unregistered and a revoked installation give the same empty result. What comes back is the
// stored digest, so the caller compares it with the digest of the secret it was sent.
std::optional<std::string> CentralStore::server_secret(CompatConnection &c,
                                                       const std::string &clinica_id,
                                                       const std::string &installation) {
    auto row = c.execute("SELECT secreto FROM servidores WHERE clinica_id = ? AND "
                         "installation_id = ? AND revocado IS NULL",
                         {clinica_id, installation})
                   .fetchone();
    if (!row)
        return std::nullopt;
    return (*row)["secreto"].as_text();
}

// One installation can be registered in several clinics, even of different groups, and so have
// several digests; a caller proving only the installation has to try them all.
std::vector<std::string> CentralStore::live_server_secrets(CompatConnection &c,
                                                           const std::string &installation) {
    std::vector<std::string> out;
    for (const auto &r : c.execute("SELECT secreto FROM servidores WHERE installation_id = ? AND "
                                   "revocado IS NULL",
                                   {installation})
                             .fetchall()) {
        out.push_back(r["secreto"].as_text());
    }
    return out;
}

// An unknown pair changes no row and is not reported. Registering the server again clears this
// mark.
void CentralStore::note_server_sign_in(CompatConnection &c, const std::string &clinica_id,
                                       const std::string &installation, const std::string &when) {
    c.execute(
        "UPDATE servidores SET ultimo_inicio = ? WHERE clinica_id = ? AND installation_id = ?",
        {when, clinica_id, installation});
}

// The row stays, so list_servers can still show it, but server_secret and live_server_secrets stop
// returning its digest. The NULL condition keeps the first revocation time: a second call changes
// nothing and gives false.
bool CentralStore::revoke_server(CompatConnection &c, const std::string &clinica_id,
                                 const std::string &installation, const std::string &when) {
    return c.execute("UPDATE servidores SET revocado = ? WHERE clinica_id = ? AND "
                     "installation_id = ? AND revocado IS NULL",
                     {when, clinica_id, installation})
               .rowcount() > 0;
}

// The e-mail is compared as stored, so the caller must pass it in the same normalised form that
// was used for the insert.
std::optional<Account> CentralStore::find_account(CompatConnection &c, const std::string &email) {
    auto row = c.execute(std::string(kAccountColumns) + " WHERE email = ?", {email}).fetchone();
    if (!row)
        return std::nullopt;
    return to_account(*row);
}

// An empty optional lists the accounts of every clinic, grouped by clinic id; otherwise only those
// of the given clinic.
std::vector<Account> CentralStore::list_accounts(CompatConnection &c,
                                                 const std::optional<std::string> &clinica_id) {
    std::vector<Account> out;
    const auto rows =
        clinica_id
            ? c.execute(std::string(kAccountColumns) + " WHERE clinica_id = ? ORDER BY email",
                        {*clinica_id})
                  .fetchall()
            : c.execute(std::string(kAccountColumns) + " ORDER BY clinica_id, email").fetchall();
    for (const auto &r : rows)
        out.push_back(to_account(r));
    return out;
}

// Gives false when the e-mail is in use, whatever clinic that account belongs to, and leaves it as
// it was. `dos_pasos` is not written: a new account starts without a second step, whatever the
// struct says.
bool CentralStore::insert_account(CompatConnection &c, const Account &a) {
    auto cur = c.execute(
        "INSERT INTO cuentas (email, password_hash, role, clinica_id, activo, display_name, notas,"
        " consultorio, medico_asignado, fecha_registro) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (email) DO NOTHING",
        {a.email, a.password_hash, a.role, a.clinica_id, a.activo ? 1 : 0, a.display_name, a.notas,
         a.consultorio, a.medico_asignado, a.fecha_registro});
    return cur.rowcount() == 1;
}

// Changes only the hash. Existing sessions go on until the caller ends them, for which
// delete_api_tokens_of is there.
void CentralStore::set_password_hash(CompatConnection &c, const std::string &email,
                                     const std::string &hash) {
    c.execute("UPDATE cuentas SET password_hash = ? WHERE email = ?", {hash, email});
}

// Deletes no tokens. find_backup_token refuses an inactive account's upload token in its query,
// but find_api_token still returns the session, with `activo` for its caller to check.
void CentralStore::set_active(CompatConnection &c, const std::string &email, bool activo) {
    c.execute("UPDATE cuentas SET activo = ? WHERE email = ?", {activo ? 1 : 0, email});
}

// The tables declare no foreign keys, so dependent rows have to be deleted one table at a time.
// Any left behind would belong to a later account created with the same e-mail. Backup records and
// server registrations are kept.
void CentralStore::delete_account(CompatConnection &c, const std::string &email) {
    c.execute("DELETE FROM tokens_api WHERE email = ?", {email});
    c.execute("DELETE FROM codigos_recuperacion WHERE email = ?", {email});
    delete_desafios_of(c, email);
    delete_backup_tokens_of(c, email);
    c.execute("DELETE FROM cuentas WHERE email = ?", {email});
}

// An unknown account gives the same empty result as one without a second step. The secrets come
// back encrypted, as stored.
SegundoPaso CentralStore::find_segundo_paso(CompatConnection &c, const std::string &email) {
    SegundoPaso out;
    auto row = c.execute("SELECT totp_secreto, totp_pendiente, totp_ultimo_paso FROM cuentas"
                         " WHERE email = ?",
                         {email})
                   .fetchone();
    if (!row)
        return out;
    out.secreto = opt_text(*row, "totp_secreto");
    out.pendiente = opt_text(*row, "totp_pendiente");
    if (!(*row)["totp_ultimo_paso"].is_null())
        out.ultimo_paso = (*row)["totp_ultimo_paso"].as_int();
    return out;
}

// An active secret stays in force while the new one waits, so a setup that is abandoned does not
// lock the account out. Starting again overwrites the waiting secret.
void CentralStore::set_totp_pendiente(CompatConnection &c, const std::string &email,
                                      const std::string &encrypted) {
    c.execute("UPDATE cuentas SET totp_pendiente = ? WHERE email = ?", {encrypted, email});
}

// `step` is the time step of the code that confirmed the secret. Storing it uses that code up:
// after confirming with step 100, use_totp_step refuses 100 and accepts 101.
void CentralStore::activate_totp(CompatConnection &c, const std::string &email,
                                 const std::string &encrypted, std::int64_t step) {
    c.execute("UPDATE cuentas SET totp_secreto = ?, totp_pendiente = NULL, totp_ultimo_paso = ?"
              " WHERE email = ?",
              {encrypted, step, email});
}

// Comparison and update are one statement, so when two requests bring the same code only one of
// them changes the row and gets true. With 100 stored, 101 is accepted and becomes the new mark,
// while 100 and 99 are refused; NULL accepts any step. An unknown account gives false.
bool CentralStore::use_totp_step(CompatConnection &c, const std::string &email, std::int64_t step) {
    return c.execute("UPDATE cuentas SET totp_ultimo_paso = ? WHERE email = ?"
                     " AND (totp_ultimo_paso IS NULL OR totp_ultimo_paso < ?)",
                     {step, email, step})
               .rowcount() == 1;
}

// The last step is cleared too, so a secret set up later is not held back by the old one's mark.
// Recovery codes and half-finished sign-ins belong to the old secret and go with it; API sessions
// are left to the caller.
void CentralStore::deactivate_totp(CompatConnection &c, const std::string &email) {
    c.execute("UPDATE cuentas SET totp_secreto = NULL, totp_pendiente = NULL,"
              " totp_ultimo_paso = NULL WHERE email = ?",
              {email});
    c.execute("DELETE FROM codigos_recuperacion WHERE email = ?", {email});
    delete_desafios_of(c, email);
}

// The old codes go first, so codes from an earlier set stop working. The new digests must differ
// from one another because of the table's key, and an empty list leaves the account with none.
void CentralStore::replace_recovery_codes(CompatConnection &c, const std::string &email,
                                          const std::vector<std::string> &digests) {
    c.execute("DELETE FROM codigos_recuperacion WHERE email = ?", {email});
    for (const auto &d : digests)
        c.execute("INSERT INTO codigos_recuperacion (email, digest) VALUES (?, ?)", {email, d});
}

// The deletion is itself the check: the first use removes the row and gives true, and a repeat
// finds nothing and gives false, even when two requests arrive together.
bool CentralStore::use_recovery_code(CompatConnection &c, const std::string &email,
                                     const std::string &digest) {
    return c.execute("DELETE FROM codigos_recuperacion WHERE email = ? AND digest = ?",
                     {email, digest})
               .rowcount() == 1;
}

long long CentralStore::count_recovery_codes(CompatConnection &c, const std::string &email) {
    return c.execute("SELECT COUNT(*) AS n FROM codigos_recuperacion WHERE email = ?", {email})
        .fetchone()
        ->
        operator[]("n")
        .as_int();
}

// The failure count starts at 0, whatever `d` carries.
void CentralStore::insert_desafio(CompatConnection &c, const std::string &digest,
                                  const Desafio &d) {
    c.execute("INSERT INTO desafios (digest, email, hardware_id, vence, fallos)"
              " VALUES (?, ?, ?, ?, 0)",
              {digest, d.email, d.installation, d.vence});
}

// A challenge lives while its end lies after `now`: with vence 1000 it is found at 999 and not at
// 1000. The number of failures is returned without being judged, so any limit on attempts is the
// caller's to apply.
std::optional<Desafio> CentralStore::find_desafio(CompatConnection &c, const std::string &digest,
                                                  std::int64_t now) {
    auto row = c.execute("SELECT email, hardware_id, vence, fallos FROM desafios"
                         " WHERE digest = ? AND vence > ?",
                         {digest, now})
                   .fetchone();
    if (!row)
        return std::nullopt;
    return Desafio{(*row)["email"].as_text(), (*row)["hardware_id"].as_text(),
                   (*row)["vence"].as_int(), static_cast<int>((*row)["fallos"].as_int())};
}

// The addition is done by the database rather than from a value read earlier, so simultaneous
// wrong codes are each counted.
void CentralStore::count_desafio_failure(CompatConnection &c, const std::string &digest) {
    c.execute("UPDATE desafios SET fallos = fallos + 1 WHERE digest = ?", {digest});
}

void CentralStore::delete_desafio(CompatConnection &c, const std::string &digest) {
    c.execute("DELETE FROM desafios WHERE digest = ?", {digest});
}

void CentralStore::delete_desafios_of(CompatConnection &c, const std::string &email) {
    c.execute("DELETE FROM desafios WHERE email = ?", {email});
}

// The exact opposite of the condition in find_desafio, so a challenge that could still be found is
// not deleted.
void CentralStore::delete_expired_desafios(CompatConnection &c, std::int64_t now) {
    c.execute("DELETE FROM desafios WHERE vence <= ?", {now});
}

// The digest is the only key, so an account can have several sessions at once, even from the same
// installation.
void CentralStore::insert_api_token(CompatConnection &c, const std::string &digest,
                                    const std::string &email, const std::string &installation,
                                    std::int64_t vence) {
    c.execute("INSERT INTO tokens_api (digest, email, hardware_id, vence) VALUES (?, ?, ?, ?)",
              {digest, email, installation, vence});
}

// An unknown token, an expired one and one whose account is gone all give the same empty result.
// An inactive account is still returned, and refusing it is up to the caller.
std::optional<ApiSession>
CentralStore::find_api_token(CompatConnection &c, const std::string &digest, std::int64_t now) {
    auto row =
        c.execute("SELECT email, hardware_id, vence FROM tokens_api WHERE digest = ? AND vence > ?",
                  {digest, now})
            .fetchone();
    if (!row)
        return std::nullopt;
    auto account = find_account(c, (*row)["email"].as_text());
    if (!account)
        return std::nullopt;
    return ApiSession{std::move(*account), (*row)["hardware_id"].as_text(),
                      (*row)["vence"].as_int()};
}

// `vence` is the new end itself, not an amount to add. The old end is not looked at, so the caller
// first makes sure, through find_api_token, that the token is still live.
void CentralStore::extend_api_token(CompatConnection &c, const std::string &digest,
                                    std::int64_t vence) {
    c.execute("UPDATE tokens_api SET vence = ? WHERE digest = ?", {vence, digest});
}

void CentralStore::delete_api_token(CompatConnection &c, const std::string &digest) {
    c.execute("DELETE FROM tokens_api WHERE digest = ?", {digest});
}

// `keep` is the digest of the one session to spare, such as the one making the request. A digest
// that is not among the account's tokens spares none.
void CentralStore::delete_api_tokens_of(CompatConnection &c, const std::string &email,
                                        const std::string &keep) {
    c.execute("DELETE FROM tokens_api WHERE email = ? AND digest <> ?", {email, keep});
}

void CentralStore::delete_expired_api_tokens(CompatConnection &c, std::int64_t now) {
    c.execute("DELETE FROM tokens_api WHERE vence <= ?", {now});
}

// A new token takes the place of the installation's previous one in that clinic, which stops
// working at once. The account it follows is replaced too, so the token then depends on whoever
// obtained it last.
void CentralStore::replace_backup_token(CompatConnection &c, const std::string &clinica_id,
                                        const std::string &installation, const std::string &digest,
                                        const std::string &email, std::int64_t now,
                                        std::int64_t vence) {
    c.execute("INSERT INTO tokens_backup (clinica_id, hardware_id, digest, emitido, email, vence)"
              " VALUES (?, ?, ?, ?, ?, ?)"
              " ON CONFLICT (clinica_id, hardware_id) DO UPDATE SET digest = excluded.digest,"
              " emitido = excluded.emitido, email = excluded.email, vence = excluded.vence",
              {clinica_id, installation, digest, now, email, vence});
}

// Gives the installation the token stands for, provided it was issued for this clinic. A token
// without `vence` ends at emitido plus `legacy_lifetime`: issued at 1000 with 500, it works at
// 1499 and not at 1500. The LEFT JOIN keeps tokens that have no e-mail; one whose e-mail matches
// no account gets a NULL `activo` and is refused.
std::optional<std::string> CentralStore::find_backup_token(CompatConnection &c,
                                                           const std::string &clinica_id,
                                                           const std::string &digest,
                                                           std::int64_t now,
                                                           std::int64_t legacy_lifetime) {
    auto row =
        c.execute(
             "SELECT t.hardware_id FROM tokens_backup t LEFT JOIN cuentas a ON a.email = t.email"
             " WHERE t.clinica_id = ? AND t.digest = ? AND COALESCE(t.vence, t.emitido + ?) > ?"
             " AND (t.email IS NULL OR a.activo = 1)",
             {clinica_id, digest, legacy_lifetime, now})
            .fetchone();
    if (!row)
        return std::nullopt;
    return (*row)["hardware_id"].as_text();
}

bool CentralStore::delete_backup_token(CompatConnection &c, const std::string &clinica_id,
                                       const std::string &installation) {
    return c.execute("DELETE FROM tokens_backup WHERE clinica_id = ? AND hardware_id = ?",
                     {clinica_id, installation})
               .rowcount() > 0;
}

// Returns how many tokens were removed, 0 when the clinic had none.
long long CentralStore::delete_backup_tokens_of_clinic(CompatConnection &c,
                                                       const std::string &clinica_id) {
    return c.execute("DELETE FROM tokens_backup WHERE clinica_id = ?", {clinica_id}).rowcount();
}

// Tokens stored without an e-mail match no account and stay; they end by age or by a deletion for
// their clinic or installation.
void CentralStore::delete_backup_tokens_of(CompatConnection &c, const std::string &email) {
    c.execute("DELETE FROM tokens_backup WHERE email = ?", {email});
}

// Works out the end as find_backup_token does, so both need the same `legacy_lifetime`; a shorter
// one here would delete tokens that the search still accepts.
void CentralStore::delete_expired_backup_tokens(CompatConnection &c, std::int64_t now,
                                                std::int64_t legacy_lifetime) {
    c.execute("DELETE FROM tokens_backup WHERE COALESCE(vence, emitido + ?) <= ?",
              {legacy_lifetime, now});
}

// Records a file the caller has stored; no file is touched here. The new id is returned so that
// trim_clinic_bytes can be told to spare this backup.
long long CentralStore::insert_backup(CompatConnection &c, const std::string &clinica_id,
                                      const std::string &archivo, const std::string &sha256,
                                      long long tamano, const std::string &nombre_original,
                                      const std::string &installation,
                                      const std::string &recibido) {
    auto row =
        c.execute("INSERT INTO backups (clinica_id, archivo, sha256, tamano, nombre_original, "
                  "hardware_id,"
                  " recibido) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                  {clinica_id, archivo, sha256, tamano, nombre_original, installation, recibido})
            .fetchone();
    return row ? (*row)["id"].as_int() : 0;
}

// Keeps the clinic's newest `keep` records. With ids 9, 8, 7, 5, 4 and keep 3, records 5 and 4 are
// deleted. Only rows go: the returned names tell the caller which files to remove from disk.
std::vector<std::string> CentralStore::trim_backups(CompatConnection &c,
                                                    const std::string &clinica_id, int keep) {
    std::vector<std::string> removed;
    const auto rows =
        c.execute("SELECT id, archivo FROM backups WHERE clinica_id = ? ORDER BY id DESC",
                  {clinica_id})
            .fetchall();
    // Rows run from newest to oldest, so the index equals the number of newer backups. A `keep` of
    // 0 removes them all; a negative one becomes a huge index and removes none.
    for (std::size_t i = static_cast<std::size_t>(keep); i < rows.size(); ++i) {
        c.execute("DELETE FROM backups WHERE id = ?", {rows[i]["id"].as_int()});
        removed.push_back(rows[i]["archivo"].as_text());
    }
    return removed;
}

// Deletes the oldest records until the clinic's total is at most `max_bytes`, and returns their
// file names for the caller to remove. With sizes 40, 30, 50 for ids 1, 2, 3, a limit of 80 and
// keep_id 3, the total is 120; deleting id 1 brings it to 80, which is within the limit, so id 2
// stays.
std::vector<std::string> CentralStore::trim_clinic_bytes(CompatConnection &c,
                                                         const std::string &clinica_id,
                                                         long long max_bytes, long long keep_id) {
    std::vector<std::string> removed;
    const auto rows =
        c.execute("SELECT id, archivo, tamano FROM backups WHERE clinica_id = ? ORDER BY id DESC",
                  {clinica_id})
            .fetchall();
    long long total = 0;
    for (const auto &r : rows)
        total += r["tamano"].as_int();
    // From the oldest on.
    for (auto it = rows.rbegin(); it != rows.rend() && total > max_bytes; ++it) {
        // The spared backup still counts in the total, so if it alone exceeds the limit, all the
        // others are deleted and the total stays above it.
        if ((*it)["id"].as_int() == keep_id)
            continue;
        c.execute("DELETE FROM backups WHERE id = ?", {(*it)["id"].as_int()});
        removed.push_back((*it)["archivo"].as_text());
        total -= (*it)["tamano"].as_int();
    }
    return removed;
}

} // namespace ostrevia::central
