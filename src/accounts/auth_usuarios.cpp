// Local user accounts: the sign-in check and the operations on `usuarios`.

#include <ctime>
#include <memory>
#include <stdexcept>

#include "accounts/auth_internal.hpp"
#include "core/password_hash.hpp"
#include "util/clock.hpp"

namespace ostrevia {

using namespace auth_internal;

namespace {

// `password_hash` is left out on purpose of the records that listar_usuarios and obtener_usuario
// return; add it here and both would hand it out.
constexpr const char *kUserColumns =
    "username, es_admin, role, activo, fecha_registro, notas, medico_asignado, clinica_id, "
    "consultorio";

// The stored role, else admin/medico from es_admin.
std::string resolve_role(const ResultRow &row) {
    // A stored role wins even when the flag disagrees: 'secretaria' with `es_admin` 1 stays
    // 'secretaria'. The flag decides only for rows whose role is empty, where 1 gives 'admin' and
    // 0 gives 'medico'.
    const std::string role = row["role"].as_text();
    if (!role.empty())
        return role;
    return row["es_admin"].as_int() != 0 ? "admin" : "medico";
}

} // namespace

std::string AuthService::_hash_password(const std::string &password, int cost) {
    return password_hash::hash(password, cost);
}

bool AuthService::_verify_password(const std::string &password, const std::string &password_hash) {
    return password_hash::verify(password, password_hash);
}

// Local time, not UTC, so values written before and after a clock change may not sort in their
// true order.
std::string AuthService::_current_timestamp() {
    return util::local_timestamp();
}

// Checks in the order account, active flag, password, and builds the User only after all three. An
// unknown name and a wrong password share one message, so the text does not say which of them was
// wrong.
Result<User> AuthService::verificar_credenciales(const std::string &usuario,
                                                 const std::string &password) const {
    try {
        std::optional<ResultRow> row;
        _get_connection([&](CompatConnection &c) {
            row = c.execute(
                       "SELECT username, password_hash, es_admin, role, activo, medico_asignado, "
                       "notas, clinica_id, consultorio FROM usuarios WHERE username = ?",
                       {usuario})
                      .fetchone();
        });
        const std::string wrong = "Usuario o contraseña incorrectos";
        if (!row)
            return Result<User>::failure(wrong);
        const auto &r = *row;
        // A null flag counts as inactive, although the column defaults to 1: only an explicit
        // non-zero value lets the user in.
        if (r["activo"].is_null() || r["activo"].as_int() == 0) {
            return Result<User>::failure("Usuario inactivo. Contacte al administrador.");
        }
        // Runs after the unit of work has ended, so computing the hash does not keep the
        // connection occupied.
        if (!_verify_password(password, r["password_hash"].as_text())) {
            return Result<User>::failure(wrong);
        }
        // The same fallback as in the migration, so a user without a clinic signs in to the one
        // that _migrate_legacy_data guarantees.
        std::string clinica_id = r["clinica_id"].as_text();
        if (clinica_id.empty())
            clinica_id = "default";
        return Result<User>::success(
            User(r["username"].as_text(), resolve_role(r), r["activo"].as_bool(),
                 r["medico_asignado"].as_optional_text(), r["notas"].as_text(),
                 std::move(clinica_id), r["consultorio"].as_optional_text()),
            "Acceso permitido");
    } catch (...) {
        // The detail goes to the output only; the person signing in gets a fixed sentence without
        // database text.
        print_line("Error en verificación: ", current_error_text());
        return Result<User>::failure("Error al verificar credenciales");
    }
}

// Looks at neither the password nor the active flag, so inactive accounts come back too and
// callers have to read `activo` themselves. An unknown user gives nothing, as does the fallback
// after an error.
std::optional<AuthService::Record>
AuthService::obtener_usuario_sin_verificar(const std::string &usuario) const {
    return or_print("Error obteniendo usuario: ", std::optional<Record>(), [&] {
        std::optional<Record> out;
        _get_connection([&](CompatConnection &c) {
            const auto row =
                c.execute("SELECT username, es_admin, role, activo, medico_asignado, notas, "
                          "clinica_id, consultorio FROM usuarios WHERE username = ?",
                          {usuario})
                    .fetchone();
            if (!row)
                return;
            // The raw `role` can be empty in old rows, so the record's value is replaced by the
            // resolved one.
            out = row->to_json();
            (*out)["role"] = resolve_role(*row);
        });
        return out;
    });
}

Result<void> AuthService::crear_usuario(const std::string &username, const std::string &password,
                                        const std::string &role, const std::string &notas,
                                        const Text &medico_asignado, const std::string &clinica_id,
                                        const Text &consultorio) const {
    if (role != "admin" && role != "medico" && role != "secretaria") {
        return Result<void>::failure("Rol inválido. Debe ser: admin, medico o secretaria");
    }
    return op_or_failure("Error al crear usuario: ", [&] {
        const std::string hash = _hash_password(password, bcrypt_cost_);
        try {
            _get_connection([&](CompatConnection &c) {
                c.execute("INSERT INTO usuarios (username, password_hash, es_admin, role, activo, "
                          "fecha_registro, notas, medico_asignado, clinica_id, consultorio) "
                          "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
                          {username, hash, role == "admin" ? 1 : 0, role, _current_timestamp(),
                           notas, medico_asignado, clinica_id, consultorio});
            });
        } catch (const db_backend::IntegrityError &) {
            return Result<void>::failure("El usuario ya existe");
        }
        return Result<void>::success("Usuario creado exitosamente");
    });
}

Result<void> AuthService::cambiar_password(const std::string &username,
                                           const std::string &new_password) const {
    return op_or_failure("Error al cambiar contraseña: ", [&] {
        const std::string hash = _hash_password(new_password, bcrypt_cost_);
        long long changed = 0;
        _get_connection([&](CompatConnection &c) {
            changed = c.execute("UPDATE usuarios SET password_hash = ? WHERE username = ?",
                                {hash, username})
                          .rowcount();
        });
        if (changed <= 0)
            return Result<void>::failure("Usuario no encontrado");
        return Result<void>::success("Contraseña actualizada exitosamente");
    });
}

// A null argument leaves its column alone, while an empty string is written. The account and its
// memberships change in one unit of work, so the two copies of role and room stay in step.
Result<void> AuthService::actualizar_usuario(const std::string &username, const Text &role,
                                             const Text &notas, const Text &consultorio) const {
    // Also protects the SQL below, since an UPDATE with an empty SET list is invalid. The user's
    // existence is not checked on this path.
    if (!role && !notas && !consultorio)
        return Result<void>::success("Nada que actualizar");
    return op_or_failure("Error al actualizar usuario: ", [&] {
        // The statements are assembled from fixed fragments; every value is bound.
        std::string sets;
        Params params;
        // Adds a fragment and its value together, because placeholders are matched by position.
        // Role 'admin' with notes 'x' gives "role = ?, es_admin = ?, notas = ?" and the values
        // 'admin', 1, 'x'.
        auto add = [&](const char *fragment, db_backend::Value v) {
            if (!sets.empty())
                sets += ", ";
            sets += fragment;
            params.push_back(std::move(v));
        };
        if (role) {
            add("role = ?", *role);
            // Both columns express the same thing, so they must change together; resolve_role
            // falls back on this flag.
            add("es_admin = ?", *role == "admin" ? 1 : 0);
        }
        if (notas)
            add("notas = ?", *notas);
        if (consultorio)
            add("consultorio = ?", *consultorio);

        // Built separately because `usuario_clinicas` has neither `es_admin` nor `notas`. When
        // only the notes change, this stays empty and the second UPDATE is skipped.
        std::string membership_sets;
        Params membership_params;
        if (role) {
            membership_sets = "role = ?";
            membership_params.push_back(*role);
        }
        if (consultorio) {
            membership_sets += membership_sets.empty() ? "consultorio = ?" : ", consultorio = ?";
            membership_params.push_back(*consultorio);
        }

        bool found = false;
        _get_connection([&](CompatConnection &c) {
            // Has to be pushed last, as the WHERE placeholder follows all those of the SET list.
            params.push_back(username);
            found = c.execute("UPDATE usuarios SET " + sets + " WHERE username = ?", params)
                        .rowcount() > 0;
            if (!found || membership_sets.empty())
                return;
            membership_params.push_back(username);
            // Filters by username alone, so the new role or room applies in every clinic the user
            // belongs to.
            c.execute("UPDATE usuario_clinicas SET " + membership_sets + " WHERE username = ?",
                      membership_params);
        });
        if (!found)
            return Result<void>::failure("Usuario no encontrado");
        return Result<void>::success("Usuario actualizado exitosamente");
    });
}

Result<void> AuthService::eliminar_usuario(const std::string &username) const {
    // Protects the account with this exact name, not the role: other administrators can be
    // deleted.
    if (username == "admin") {
        return Result<void>::failure("No se puede eliminar al administrador principal");
    }
    return op_or_failure("Error al eliminar usuario: ", [&] {
        bool found = false;
        // Memberships of the name go even when the user row is already gone.
        _get_connection([&](CompatConnection &c) {
            // Only this count decides the answer, so "Usuario no encontrado" can be returned even
            // though leftover memberships were just removed.
            found = c.execute("DELETE FROM usuarios WHERE username = ?", {username}).rowcount() > 0;
            c.execute("DELETE FROM usuario_clinicas WHERE username = ?", {username});
        });
        if (!found)
            return Result<void>::failure("Usuario no encontrado");
        return Result<void>::success("Usuario eliminado correctamente");
    });
}

// Keeps the row and its memberships; verificar_credenciales then refuses the sign-in while the
// flag is 0. Setting the value it already has still succeeds, because the matched row is counted.
Result<void> AuthService::activar_usuario(const std::string &username, bool activo) const {
    return op_or_failure("Error al modificar usuario: ", [&] {
        long long changed = 0;
        _get_connection([&](CompatConnection &c) {
            changed = c.execute("UPDATE usuarios SET activo = ? WHERE username = ?",
                                {activo ? 1 : 0, username})
                          .rowcount();
        });
        if (changed <= 0)
            return Result<void>::failure("Usuario no encontrado");
        return Result<void>::success(std::string("Usuario ") +
                                     (activo ? "activado" : "desactivado") + " exitosamente");
    });
}

// Inactive accounts are included. An empty list may also be the fallback after an error.
std::vector<AuthService::Record> AuthService::listar_usuarios() const {
    return or_print("Error al listar usuarios: ", std::vector<Record>(), [&] {
        std::vector<Record> out;
        _get_connection([&](CompatConnection &c) {
            out = to_records(c.execute(std::string("SELECT ") + kUserColumns +
                                       " FROM usuarios ORDER BY username")
                                 .fetchall());
        });
        return out;
    });
}

// `dsn` is passed on to the unit of work, so the lookup can be pointed at another database, which
// must have a `usuarios` table with the columns in kUserColumns.
std::optional<AuthService::Record> AuthService::obtener_usuario(const std::string &username,
                                                                const Text &dsn) const {
    return or_print("Error al obtener usuario: ", std::optional<Record>(), [&] {
        std::optional<Record> out;
        _get_connection(
            [&](CompatConnection &c) {
                out = to_record(c.execute(std::string("SELECT ") + kUserColumns +
                                              " FROM usuarios WHERE username = ?",
                                          {username})
                                    .fetchone());
            },
            dsn);
        return out;
    });
}

} // namespace ostrevia
