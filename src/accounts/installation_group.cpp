/*
 * Keeps the binding as two keys of the settings, one for the group's id and one for its clinics.
 * Reads and writes of it go through a `settings::update` callback whose result tells whether there
 * is a change to store, so testing the binding and altering it form one step. A missing, non-text
 * or empty id counts as unbound. Clinic lists pass the same filter whether they come from the
 * settings or from a sign-in reply.
 */
#include "accounts/installation_group.hpp"

#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "core/settings.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::installation_group {

using json = nlohmann::ordered_json;

namespace {

const char *const kGrupo = "grupo_id";
const char *const kClinicas = "grupo_clinicas";

json clinicas_json(const std::vector<Clinica> &clinicas) {
    json out = json::array();
    for (const auto &c : clinicas)
        out.push_back({{"id", c.id}, {"nombre", c.nombre}});
    return out;
}

// The clinics of a list as stored or as the central server sent them; entries that are not
// objects with a plain text id are left out.
std::vector<Clinica> clinicas_de(const json &lista) {
    std::vector<Clinica> out;
    if (!lista.is_array())
        return out;
    for (const auto &c : lista) {
        const auto id = util::scalar_text(c, "id");
        if (!id || !Database::clinic_id_is_plain(*id))
            continue;
        // A clinic without a readable name is shown by its id.
        out.push_back({*id, util::scalar_text(c, "nombre").value_or(*id)});
    }
    return out;
}

std::string grupo_de(const json &all) {
    const auto it = all.find(kGrupo);
    return it != all.end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace

std::optional<Grupo> vinculado() {
    std::optional<Grupo> out;
    settings::update([&](json &all) {
        const std::string id = grupo_de(all);
        if (!id.empty())
            out = Grupo{id, clinicas_de(all.value(kClinicas, json::array()))};
        // Nothing to store: the callback serves here only to read.
        return false;
    });
    return out;
}

std::optional<Grupo> de_respuesta(const json &user_data) {
    const auto id = util::scalar_text(user_data, "grupo_id");
    if (!util::has_text(id))
        return std::nullopt;
    // `value` throws on anything but an object; the null passed otherwise becomes an empty clinic
    // list.
    return Grupo{*id, clinicas_de(user_data.is_object() ? user_data.value("clinicas", json::array())
                                                        : json())};
}

bool vincular_o_comprobar(const Grupo &grupo) {
    bool mismo = false;
    settings::update([&](json &all) {
        const std::string actual = grupo_de(all);
        // With "g1" bound, a sign-in for "g2" stops here with `mismo` still false and g1's clinics
        // untouched, while one for "g1" goes on and replaces the stored list.
        if (!actual.empty() && actual != grupo.id)
            return false;
        mismo = true;
        all[kGrupo] = grupo.id;
        all[kClinicas] = clinicas_json(grupo.clinicas);
        return true;
    });
    return mismo;
}

void agregar_clinica(const std::string &grupo_id, const Clinica &clinica) {
    if (!Database::clinic_id_is_plain(clinica.id))
        return;
    settings::update([&](json &all) {
        if (grupo_de(all) != grupo_id)
            return false;
        auto clinicas = clinicas_de(all.value(kClinicas, json::array()));
        for (const auto &c : clinicas) {
            // A clinic already listed keeps its stored name.
            if (c.id == clinica.id)
                return false;
        }
        clinicas.push_back(clinica);
        all[kClinicas] = clinicas_json(clinicas);
        return true;
    });
}

std::optional<Clinica> clinica_del_grupo(const std::string &clinica_id) {
    const auto grupo = vinculado();
    if (!grupo)
        return std::nullopt;
    for (const auto &c : grupo->clinicas) {
        if (c.id == clinica_id)
            return c;
    }
    return std::nullopt;
}

void desvincular() {
    settings::update([](json &all) {
        // Read before the erasures, after which the id would look empty in every case.
        const bool vinculada = !grupo_de(all).empty();
        all.erase(kGrupo);
        all.erase(kClinicas);
        return vinculada;
    });
}

} // namespace ostrevia::installation_group
