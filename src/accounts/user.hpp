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
    explicit User(std::string username, std::string role = "medico", bool activo = true,
                  std::optional<std::string> medico_asignado = std::nullopt,
                  const std::string &notas = "", std::string clinica_id = "default",
                  std::optional<std::string> consultorio = std::nullopt)
        : username_(std::move(username)), role_(std::move(role)), activo_(activo),
          medico_asignado_(std::move(medico_asignado)),
          display_name_(notas.empty() ? username_ : notas), clinica_id_(std::move(clinica_id)),
          consultorio_(std::move(consultorio)) {}

    // The sign-in id is the username.
    const std::string &id() const { return username_; }
    const std::string &username() const { return username_; }
    const std::string &role() const { return role_; }
    // An administrator is a user whose role is "admin".
    bool is_admin() const { return role_ == "admin"; }
    bool activo() const { return activo_; }
    const std::optional<std::string> &medico_asignado() const { return medico_asignado_; }
    const std::string &display_name() const { return display_name_; }
    const std::string &clinica_id() const { return clinica_id_; }
    const std::optional<std::string> &consultorio() const { return consultorio_; }

    // Sign-in framework properties: a loaded user is always authenticated and active.
    bool is_authenticated() const { return true; }
    bool is_active() const { return true; }
    bool is_anonymous() const { return false; }
    const std::string &get_id() const { return username_; }

    bool tiene_rol(std::initializer_list<std::string_view> roles) const {
        for (const auto r : roles) {
            if (r == role_)
                return true;
        }
        return false;
    }
    template <typename... R> bool tiene_rol(const R &...roles) const {
        return tiene_rol({std::string_view(roles)...});
    }

  private:
    std::string username_;
    std::string role_;
    bool activo_;
    std::optional<std::string> medico_asignado_;
    std::string display_name_;
    std::string clinica_id_;
    std::optional<std::string> consultorio_;
};

// The signed-in user of a request; nullptr for an anonymous one.
const User *user_of(const web::Request &req);

} // namespace ostrevia
