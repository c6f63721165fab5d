// Clinics, memberships and the list of local doctors.

#include "accounts/auth_internal.hpp"

namespace ostrevia {

using namespace auth_internal;

namespace {

// Both clinic readers append their own ending to this text, ORDER BY in one and WHERE in the
// other, so it must end without a clause. A column added here reaches both.
constexpr const char *kClinicSelect =
    "SELECT id, nombre, direccion, telefono, fecha_registro FROM clinicas";

} // namespace

Result<void> AuthService::crear_clinica(const std::string &clinica_id,
                                        const std::string &nombre) const {
    return op_or_failure("Error al crear clínica: ", [&] {
        // The inner catch has to sit inside the operation, because op_or_failure turns whatever
        // leaves it into the general message. An IntegrityError gets its own text here; other
        // errors pass through and are reported as the prefix plus the error text.
        try {
            _get_connection([&](CompatConnection &c) {
                c.execute("INSERT INTO clinicas (id, nombre) VALUES (?, ?)", {clinica_id, nombre});
            });
        } catch (const db_backend::IntegrityError &) {
            return Result<void>::failure("Ya existe una clínica con ese ID");
        }
        return Result<void>::success("Clínica creada exitosamente");
    });
}

std::vector<AuthService::Record> AuthService::listar_clinicas() const {
    // An empty list means either no clinics or a failed read; only the printed line tells them
    // apart.
    return or_print("Error al listar clínicas: ", std::vector<Record>(), [&] {
        std::vector<Record> out;
        _get_connection([&](CompatConnection &c) {
            out = to_records(
                c.execute(std::string(kClinicSelect) + " ORDER BY nombre ASC").fetchall());
        });
        return out;
    });
}

std::optional<AuthService::Record>
AuthService::obtener_clinica(const std::string &clinica_id) const {
    // The fallback is a typed empty optional because or_print deduces its return type from it. An
    // unknown id and a failed read both give an empty result, but only the failure prints a line.
    return or_print("Error al obtener clínica: ", std::optional<Record>(), [&] {
        std::optional<Record> out;
        _get_connection([&](CompatConnection &c) {
            out = to_record(
                c.execute(std::string(kClinicSelect) + " WHERE id = ?", {clinica_id}).fetchone());
        });
        return out;
    });
}

// Overwrites all three columns on each call, so a caller that changes only the phone must also
// pass the current name and address.
bool AuthService::actualizar_clinica(const std::string &clinica_id, const std::string &nombre,
                                     const Text &direccion, const Text &telefono) const {
    return or_print("Error al actualizar clínica: ", false, [&] {
        bool changed = false;
        _get_connection([&](CompatConnection &c) {
            // The row count tells whether the id exists: an unknown id matches 0 rows and gives
            // false without an error or a printed line.
            changed = c.execute("UPDATE clinicas SET nombre = ?, direccion = ?, telefono = ? "
                                "WHERE id = ?",
                                {nombre, direccion, telefono, clinica_id})
                          .rowcount() > 0;
        });
        return changed;
    });
}

Result<void> AuthService::asignar_usuario_clinica(const std::string &username,
                                                  const std::string &clinica_id,
                                                  const std::string &role,
                                                  const Text &medico_asignado,
                                                  const Text &consultorio) const {
    return op_or_failure("Error al asignar: ", [&] {
        _get_connection([&](CompatConnection &c) {
            // Take the write lock before the read, so that the read and the write that follows
            // are one step for every other writer of the file.
            c.begin_immediate();
            // The pair of username and clinic decides between update and insert. For example, a
            // first call for "ana" in "c1" finds nothing and inserts; a second one with another
            // role finds that row's id and changes it in place.
            const auto existing =
                c.execute("SELECT id FROM usuario_clinicas WHERE username = ? AND clinica_id = ?",
                          {username, clinica_id})
                    .fetchone();
            if (existing) {
                // Role, assigned doctor and room are all replaced, so values the caller wants to
                // keep must be passed again.
                c.execute(
                    "UPDATE usuario_clinicas SET role = ?, medico_asignado = ?, consultorio = ? "
                    "WHERE id = ?",
                    {role, medico_asignado, consultorio, (*existing)["id"]});
            } else {
                c.execute(
                    "INSERT INTO usuario_clinicas (username, clinica_id, role, medico_asignado, "
                    "consultorio) VALUES (?, ?, ?, ?, ?)",
                    {username, clinica_id, role, medico_asignado, consultorio});
            }
        });
        return Result<void>::success("Asignación exitosa");
    });
}

std::vector<AuthService::Record>
AuthService::obtener_clinicas_usuario(const std::string &username) const {
    return or_print("Error al obtener clínicas del usuario: ", std::vector<Record>(), [&] {
        std::vector<Record> out;
        _get_connection([&](CompatConnection &c) {
            // The inner join drops a membership whose clinic has no row in clinicas. The role
            // comes from the membership, not from usuarios, so one user can hold different roles
            // in different clinics. switch_clinica copies these columns into the session by name.
            // No order is requested, so callers must not rely on one.
            out = to_records(
                c.execute("SELECT c.id, c.nombre, uc.role, uc.medico_asignado, uc.consultorio "
                          "FROM usuario_clinicas uc JOIN clinicas c ON c.id = uc.clinica_id "
                          "WHERE uc.username = ?",
                          {username})
                    .fetchall());
        });
        return out;
    });
}

AuthService::Record AuthService::doctor_entry(const std::string &username,
                                              const std::string &display_name) {
    // An empty display name falls back to the username: ("ana", "") gives "ana" in both fields.
    return {{"username", username},
            {"display_name", display_name.empty() ? username : display_name}};
}

std::vector<AuthService::Record> AuthService::listar_medicos() const {
    return or_print("Error al listar médicos: ", std::vector<Record>(), [&] {
        std::vector<Record> out;
        _get_connection([&](CompatConnection &c) {
            // Inactive accounts and other roles are left out by the query. The role is the one
            // stored in usuarios, so a user who is "medico" only through a clinic membership is
            // not listed.
            const auto rows = c.execute("SELECT username, notas FROM usuarios "
                                        "WHERE role = ? AND activo = 1 ORDER BY username",
                                        {"medico"})
                                  .fetchall();
            for (const auto &r : rows) {
                // The notas column serves as the display name.
                out.push_back(doctor_entry(r["username"].as_text(), r["notas"].as_text()));
            }
        });
        return out;
    });
}

} // namespace ostrevia
