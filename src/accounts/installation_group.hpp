#pragma once
// The clinic group this installation belongs to. The first successful sign-in binds the
// installation to its account's group (kept in settings.json with the group's clinics as the
// central server listed them); from then on only accounts of that group sign in here, and users
// switch only among those clinics. An administrator of the group may unbind it explicitly.
// Every operation reads or writes settings.json under its lock; the writers throw
// std::runtime_error when the file cannot be written.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::installation_group {

struct Clinica {
    std::string id;
    std::string nombre;
};

struct Grupo {
    std::string id;
    std::vector<Clinica> clinicas;
};

// The bound group, or nothing while the installation is unbound.
std::optional<Grupo> vinculado();

// The group and clinics of a sign-in reply's `user_data` (`grupo_id`, `clinicas`: objects with
// `id` and `nombre`); nothing when the reply names no group. Clinics whose id is not a plain
// clinic id (Database::clinic_id_is_plain) are left out.
std::optional<Grupo> de_respuesta(const nlohmann::ordered_json &user_data);

// Binds an unbound installation to `grupo` and gives true; a bound one gives whether it is bound
// to that group, and then takes the group's clinics as now listed.
bool vincular_o_comprobar(const Grupo &grupo);

// A clinic the central server accepted into the bound group `grupo_id` after the sign-in (an
// account created in a new clinic); nothing happens when the installation is bound elsewhere.
void agregar_clinica(const std::string &grupo_id, const Clinica &clinica);

// The clinic `clinica_id` when it is one of the bound group's.
std::optional<Clinica> clinica_del_grupo(const std::string &clinica_id);

// Unbinds the installation: the next successful sign-in binds it again.
void desvincular();

} // namespace ostrevia::installation_group
