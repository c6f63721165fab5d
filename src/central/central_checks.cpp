// The rules every account, clinic id and installation id must meet before the server stores it.

#include <map>

#include "central/central_service.hpp"
#include "core/field_limits.hpp"
#include "util/text.hpp"

namespace ostrevia::central {

std::string CentralService::normalise_email(const std::string &email) {
    return to_lower(trim(email));
}

std::optional<std::string> CentralService::check_email(const std::string &email) {
    const auto at = email.find('@');
    bool plain = !email.empty() && email.size() <= 254;
    for (const unsigned char ch : email)
        plain = plain && ch > 0x20 && ch != 0x7F;
    if (!plain || at == std::string::npos || at == 0 || at + 1 == email.size()) {
        return "El email no es válido";
    }
    return std::nullopt;
}

std::optional<std::string> CentralService::check_password(const std::string &password) {
    if (password.size() < 8)
        return "La contraseña debe tener al menos 8 caracteres";
    // bcrypt reads only the first 72 bytes: a longer password would be cut without notice.
    if (password.size() > 72)
        return "La contraseña no puede superar los 72 bytes";
    if (password.find('\0') != std::string::npos)
        return "La contraseña contiene caracteres no permitidos";
    return std::nullopt;
}

std::optional<std::string> CentralService::check_role(const std::string &role) {
    if (role == "admin" || role == "medico" || role == "secretaria")
        return std::nullopt;
    return "Rol inválido: debe ser admin, medico o secretaria";
}

bool CentralService::check_installation_id(const std::string &id) {
    bool plain = !id.empty() && id.size() <= 200;
    for (const unsigned char ch : id)
        plain = plain && ch > 0x20 && ch != 0x7F;
    return plain;
}

std::optional<std::string> CentralService::check_lengths(const Account &a) {
    std::multimap<std::string, std::string> fields = {{"notas", a.notas},
                                                      {"nombre_visible", a.display_name}};
    if (a.consultorio)
        fields.emplace("consultorio", *a.consultorio);
    if (a.medico_asignado)
        fields.emplace("medico_asignado", *a.medico_asignado);
    return field_limits::excedido(fields);
}

bool CentralService::plain_clinic_id(const std::string &id) {
    bool plain = !id.empty() && id.size() <= 64;
    for (const char c : id) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    return plain;
}

std::optional<std::string> CentralService::check_clinic_id(const std::string &id) {
    // Desktops name a clinic's files after its id: an id of these characters alone names one
    // file, and no other id can name the same.
    if (!plain_clinic_id(id))
        return "El identificador de la clínica solo admite letras, números, '-' y '_'";
    return std::nullopt;
}

} // namespace ostrevia::central
