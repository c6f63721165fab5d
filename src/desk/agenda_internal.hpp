#pragma once
// Pieces shared by the agenda's source files (not for use elsewhere).

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desk/telefonos.hpp"
#include "util/json_text.hpp"
#include "web/http.hpp"

namespace ostrevia::agenda {

using Json = nlohmann::ordered_json;

using util::text_of;
// A valid YYYY-MM-DD date, or nothing.
std::optional<std::chrono::sys_days> leer_fecha(const std::string &texto);
std::string escribir_fecha(std::chrono::sys_days dia);

// The clinic's doctors as this installation knows them without asking the central server: the
// staff cache of the tenant registry, else the local accounts. One per request.
class Directorio {
  public:
    explicit Directorio(const web::Request &req);
    // Display name, or the username when none is known.
    std::string nombre(const std::string &username) const;
    // The doctor's consulting room (staff cache, else local account), looked up once.
    std::string consultorio(const std::string &username);
    Json entrada(const std::string &username) const;
    const std::vector<std::string> &orden() const { return orden_; }

  private:
    std::string clinica_;
    std::map<std::string, std::string> nombres_;
    std::vector<std::string> orden_;
    std::map<std::string, std::string> consultorios_;
};

// The reminder links of appointments, with the template, region and clinic name read once.
class Recordador {
  public:
    Recordador(const web::Request &req, Directorio &directorio);
    Json enlaces(const Json &turno);
    // The patient's telephone as a WhatsApp link needs it, or the reason it cannot be used.
    telefonos::NumeroInternacional telefono(const Json &turno) const;
    const std::string &plantilla() const { return plantilla_; }
    const std::string &clinica() const { return clinica_; }

  private:
    Directorio &directorio_;
    std::string plantilla_;
    std::string region_;
    std::string clinica_;
};

Json vista_turno(const Json &turno, Directorio &directorio, Recordador &recordador);

} // namespace ostrevia::agenda
