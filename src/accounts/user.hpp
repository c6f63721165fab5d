#pragma once
// The signed-in person, as every page, guard and store sees it.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "web/identity.hpp"

namespace ostrevia {

namespace web {
class Request;
}

class User final : public web::Identity {
public:
    explicit User(std::string username_, std::string role_ = "medico", bool activo_ = true,
                  std::optional<std::string> medico_asignado_ = std::nullopt,
                  const std::string& notas = "", std::string clinica_id_ = "default",
                  std::optional<std::string> consultorio_ = std::nullopt)
        : id(username_),
          username(std::move(username_)),
          role(std::move(role_)),
          is_admin(role == "admin"),
          activo(activo_),
          medico_asignado(std::move(medico_asignado_)),
          display_name(notas.empty() ? username : notas),
          clinica_id(std::move(clinica_id_)),
          consultorio(std::move(consultorio_)) {}

    std::string id;
    std::string username;
    std::string role;
    bool is_admin;
    bool activo;
    std::optional<std::string> medico_asignado;
    std::string display_name;
    std::string clinica_id;
    std::optional<std::string> consultorio;

    // Sign-in framework properties: a loaded user is always authenticated and active.
    bool is_authenticated() const { return true; }
    bool is_active() const { return true; }
    bool is_anonymous() const { return false; }
    const std::string& get_id() const { return username; }

    bool tiene_rol(std::initializer_list<std::string_view> roles) const {
        for (const auto r : roles) {
            if (r == role) return true;
        }
        return false;
    }
    template <typename... R>
    bool tiene_rol(const R&... roles) const {
        return tiene_rol({std::string_view(roles)...});
    }
};

// The signed-in user of a request; nullptr for an anonymous one.
const User* user_of(const web::Request& req);

}  // namespace ostrevia
