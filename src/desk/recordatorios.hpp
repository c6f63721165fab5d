#pragma once
// Appointment reminders: the message template kept in the installation settings, its
// placeholders, and the WhatsApp and e-mail links a desk opens for a pending appointment.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ostrevia::recordatorios {

// Settings key of the template, and the template used while none is stored.
inline constexpr const char *kClavePlantilla = "recordatorio_plantilla";
const std::string &plantilla_por_defecto();
// Longest template an administrator may store, in characters.
inline constexpr std::size_t kLargoMaximo = 1000;

// The stored template, or the default when none is stored (or the stored value is not text).
std::string plantilla();

// What a reminder speaks of. `fecha` is YYYY-MM-DD and `hora` HH:MM or HH:MM:SS, as the
// store gives them; the message shows DD/MM/YYYY and HH:MM.
struct Datos {
    std::string paciente;
    std::string fecha;
    std::string hora;
    std::string medico; // the doctor's display name
    std::string consultorio;
    std::string clinica;
};

// Replaces {paciente}, {fecha}, {hora}, {medico}, {consultorio} and {clinica} in one pass over
// the template: any other text in braces is left as typed, and the values are never scanned
// for placeholders themselves.
std::string aplicar_plantilla(const std::string &plantilla, const Datos &datos);

// Example data for the administrator's preview.
Datos datos_de_ejemplo();

// The links of one appointment, as a JSON object: `mensaje`; `whatsapp` (https://wa.me/...) or
// null with `whatsapp_error`; `correo` (mailto:...) or null with `correo_error`. `telefono` and
// `email` are the patient's as typed; `region` the default region of telephone numbers.
nlohmann::ordered_json enlaces(const Datos &datos, const std::string &telefono,
                               const std::string &email, const std::string &region,
                               const std::string &plantilla);

} // namespace ostrevia::recordatorios
