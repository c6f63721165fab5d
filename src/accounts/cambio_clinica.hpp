#pragma once
// Clinic switching (`/switch_clinica/{clinica_id}`) and the clinics the menu offers: exactly the
// ones a switch accepts. A switch moves the session's whole clinic context, the records
// included, or changes nothing.

#include <vector>

#include "accounts/installation_group.hpp"
#include "accounts/user.hpp"
#include "web/http.hpp"

namespace ostrevia::cambio_clinica {

// The clinics `user` may switch to, in the group's order, each under the name a switch shows:
// the bound group's clinics as the central server listed them (named as in the users database
// when it holds them), and for anyone but an administrator only those of a local membership.
std::vector<installation_group::Clinica> disponibles(const User &user);

// The switch itself, behind a guard that builds the request's clinic context. On a session whose
// records came from the central server it asks the server for the new clinic's credentials
// (POST /api/clinicas/{clinica_id}/credenciales, as this installation with its server secret) and
// is refused with "Este equipo no es servidor registrado de {clínica}: no se puede abrir su base
// de datos." when the clinic's records cannot be opened here.
web::Response cambiar(web::Request &req);

} // namespace ostrevia::cambio_clinica
