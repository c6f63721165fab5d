// The users database: connections, table definitions in both dialects, added columns and the
// migration of installations from before memberships existed.

#include "accounts/auth_internal.hpp"
#include "db/dialect.hpp"

namespace ostrevia {

using namespace auth_internal;

namespace {

// IF NOT EXISTS lets this run at every start, but it leaves a table that already exists untouched.
// A column added only here never reaches an older database; it also needs an _ensure_column call.
void create_tables(db_backend::CompatCursor &cur) {
    const std::string id = db_backend::dialect::id_column(cur.backend());
    // Time columns filled by the database.
    const std::string ts = cur.backend() == db_backend::Backend::postgresql ? "TIMESTAMP" : "TEXT";
    // `fecha_registro` has no default in this table, unlike in `rpis` and `clinicas`, so each
    // INSERT has to supply it, as crear_usuario does.
    cur.execute("CREATE TABLE IF NOT EXISTS usuarios (" + id +
                ", "
                "username TEXT UNIQUE NOT NULL, "
                "password_hash TEXT NOT NULL, "
                "es_admin INTEGER DEFAULT 0, "
                "role TEXT DEFAULT 'medico', "
                "activo INTEGER DEFAULT 1, "
                "fecha_registro TEXT NOT NULL, "
                "notas TEXT, "
                "medico_asignado TEXT, "
                "clinica_id TEXT DEFAULT 'default', "
                "consultorio TEXT)");
    // `ssh_host_key` is not part of this definition. _init_db adds it to new and old tables alike,
    // and the device queries read it.
    cur.execute("CREATE TABLE IF NOT EXISTS rpis (" + id +
                ", "
                "nombre TEXT NOT NULL, "
                "nombre_visible TEXT, "
                "token TEXT UNIQUE NOT NULL, "
                "clinica_id TEXT NOT NULL, "
                "medico_asignado TEXT, "
                "vpn_ip TEXT, "
                "ssh_user TEXT, "
                "ssh_pass TEXT, "
                "fecha_registro " +
                ts +
                " NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                "ultima_conexion " +
                ts + ")");
    cur.execute("CREATE TABLE IF NOT EXISTS clinicas ("
                "id TEXT PRIMARY KEY, "
                "nombre TEXT NOT NULL, "
                "direccion TEXT, "
                "telefono TEXT, "
                "fecha_registro " +
                ts + " NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    // A user may belong to several clinics with a different role in each, but only once to the
    // same clinic. No foreign key ties the rows to `usuarios`, so eliminar_usuario has to delete
    // them itself.
    cur.execute("CREATE TABLE IF NOT EXISTS usuario_clinicas (" + id +
                ", "
                "username TEXT NOT NULL, "
                "clinica_id TEXT NOT NULL, "
                "role TEXT DEFAULT 'medico', "
                "medico_asignado TEXT, "
                "consultorio TEXT, "
                "UNIQUE (username, clinica_id))");
}

// Takes the caller's cursor, so it also sees clinics inserted earlier in the same unit of work,
// which the migration relies on.
bool clinic_exists(db_backend::CompatCursor &cur, const std::string &clinica_id) {
    return cur.execute("SELECT 1 FROM clinicas WHERE id = ?", {clinica_id}).fetchone().has_value();
}

} // namespace

AuthService::AuthService(std::string users_db_path, std::string dsn, int bcrypt_cost)
    : users_db_path_(std::move(users_db_path)), dsn_(std::move(dsn)), bcrypt_cost_(bcrypt_cost) {
    _init_db();
}

void AuthService::_get_connection(const std::function<void(db_backend::CompatConnection &)> &work,
                                  const Text &dsn) const {
    db_backend::run_unit_of_work(users_db_path_, dsn && !dsn->empty() ? dsn : Text(dsn_), work);
}

void AuthService::_prepare_schema(db_backend::CompatCursor &cur) {
    create_tables(cur);
    _ensure_column(cur, "usuarios", "notas", "TEXT");
    _ensure_column(cur, "usuarios", "medico_asignado", "TEXT");
    _ensure_column(cur, "usuarios", "clinica_id", "TEXT DEFAULT 'default'");
    _ensure_column(cur, "usuarios", "consultorio", "TEXT");
    _ensure_column(cur, "rpis", "nombre_visible", "TEXT");
    // SHA-256 fingerprint of the device's SSH host key, trusted on first use.
    _ensure_column(cur, "rpis", "ssh_host_key", "TEXT");
    _ensure_column(cur, "clinicas", "direccion", "TEXT");
    _ensure_column(cur, "clinicas", "telefono", "TEXT");
    _migrate_legacy_data(cur);
}

void AuthService::_init_db() const {
    _get_connection([](CompatConnection &conn) {
        auto cur = conn.cursor();
        _prepare_schema(cur);
    });
}

void AuthService::preparar_archivo(const std::string &path) {
    db_backend::with_driver(db_backend::open_sqlite(path), [](CompatConnection &conn) {
        auto cur = conn.cursor();
        _prepare_schema(cur);
    });
}

// The definition must be one that can be added to a table with rows in it: a NOT NULL column
// without a default would be refused.
void AuthService::_ensure_column(db_backend::CompatCursor &cursor, const std::string &table,
                                 const std::string &column, const std::string &definition) {
    db_backend::dialect::add_missing_columns(cursor, table, {{column, definition}});
}

// Runs at every start, yet copies users only while `usuario_clinicas` is empty. With three users
// and no memberships it inserts three rows; at the next start the count is 3 and it returns early.
void AuthService::_migrate_legacy_data(db_backend::CompatCursor &cur) {
    // Stands before the early return, so the default clinic exists even in an installation that
    // has nothing to migrate.
    if (!clinic_exists(cur, "default")) {
        cur.execute("INSERT INTO clinicas (id, nombre) VALUES (?, ?)",
                    {"default", "Clínica Principal (Default)"});
    }
    const auto memberships = cur.execute("SELECT COUNT(*) FROM usuario_clinicas").fetchone();
    // A single membership is enough to skip the copy. Without this check a second run would
    // violate UNIQUE (username, clinica_id).
    if (memberships && (*memberships)[0].as_int() > 0)
        return;

    std::cout << "Migrando usuarios a arquitectura Multi-Tenant..." << std::endl;
    const auto users =
        cur.execute("SELECT username, role, medico_asignado, clinica_id, consultorio FROM usuarios")
            .fetchall();
    for (const auto &u : users) {
        std::string clinica_id = u["clinica_id"].as_text();
        if (clinica_id.empty())
            clinica_id = "default";
        // Clinics are created as users name them. If two users have 'norte', the first adds
        // "Clínica norte" and the second finds it already there.
        if (!clinic_exists(cur, clinica_id)) {
            cur.execute("INSERT INTO clinicas (id, nombre) VALUES (?, ?)",
                        {clinica_id, "Clínica " + clinica_id});
        }
        // Cannot produce duplicates: the table was empty and usernames are unique in `usuarios`.
        // The role is copied as stored, without deriving it from `es_admin`.
        cur.execute("INSERT INTO usuario_clinicas (username, clinica_id, role, medico_asignado, "
                    "consultorio) VALUES (?, ?, ?, ?, ?)",
                    {u["username"], clinica_id, u["role"], u["medico_asignado"], u["consultorio"]});
    }
    std::cout << "Migrados " << users.size() << " usuarios exitosamente." << std::endl;
}

} // namespace ostrevia
