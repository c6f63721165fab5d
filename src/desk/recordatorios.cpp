/*
 * Writes the message that reminds a patient of an appointment and the WhatsApp and e-mail links
 * that carry it. The saved template, or the default one, is filled from the appointment's data by
 * aplicar_plantilla, and `enlaces` encodes the result into both links. The two links are
 * independent: a telephone or address that cannot be used leaves its own link null, with the
 * reason beside it, and the other is still made. Nothing is sent from here.
 */
#include "desk/recordatorios.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/template_filters.hpp"
#include "desk/telefonos.hpp"
#include "util/text.hpp"
#include "web/http.hpp"

namespace ostrevia::recordatorios {

namespace {

using Json = nlohmann::ordered_json;

// True when the text looks like one e-mail address: one "@" with text on both sides and a dot
// inside the domain.
bool correo_valido(const std::string &email) {
    const auto arroba = email.find('@');
    if (arroba == std::string::npos || arroba == 0 ||
        email.find('@', arroba + 1) != std::string::npos) {
        return false;
    }
    const std::string dominio = email.substr(arroba + 1);
    if (dominio.empty() || dominio.find('.') == std::string::npos || dominio.front() == '.' ||
        dominio.back() == '.') {
        return false;
    }
    // No white space or control characters, and none of the characters that delimit the parts
    // of a mailto: link or an address list.
    for (const unsigned char c : email) {
        if (c <= ' ' || c == 0x7F || std::strchr("?&#%<>\"(),;:[]\\", c) != nullptr)
            return false;
    }
    return true;
}

// Line ends as e-mail bodies want them (CR LF).
std::string con_crlf(const std::string &texto) {
    std::string out;
    for (std::size_t i = 0; i < texto.size(); ++i) {
        // Only a line feed without its carriage return gets one, so "a\nb\r\nc" becomes
        // "a\r\nb\r\nc" with nothing doubled.
        if (texto[i] == '\n' && (i == 0 || texto[i - 1] != '\r'))
            out += '\r';
        out += texto[i];
    }
    return out;
}

} // namespace

const std::string &plantilla_por_defecto() {
    static const std::string texto =
        "Hola {paciente}, le recordamos su turno del {fecha} a las {hora} con {medico} "
        "(consultorio {consultorio}). Si no puede asistir, por favor avísenos. {clinica}";
    return texto;
}

std::string plantilla() {
    const auto guardada = settings::get(kClavePlantilla);
    // A missing, empty or non-text setting falls back to the default, so the message is not left
    // blank.
    if (guardada && guardada->is_string() && !guardada->get<std::string>().empty()) {
        return guardada->get<std::string>();
    }
    return plantilla_por_defecto();
}

// Fills the marks in a single pass and does not read inserted values again: a patient's name
// containing "{hora}" stays as written. Names must match exactly, so "{ hora }" is no mark.
std::string aplicar_plantilla(const std::string &plantilla, const Datos &datos) {
    const std::array<std::pair<std::string_view, std::string>, 6> valores = {{
        {"paciente", datos.paciente},
        {"fecha", template_filters::formatear_fecha_corta(datos.fecha)},
        {"hora", template_filters::formatear_hora_corta(datos.hora)},
        {"medico", datos.medico},
        {"consultorio", datos.consultorio},
        {"clinica", datos.clinica},
    }};
    std::string out;
    out.reserve(plantilla.size() + 64);
    std::size_t i = 0;
    while (i < plantilla.size()) {
        if (plantilla[i] == '{') {
            const auto cierre = plantilla.find('}', i + 1);
            if (cierre != std::string::npos) {
                const std::string_view nombre(plantilla.data() + i + 1, cierre - i - 1);
                const auto it = std::find_if(valores.begin(), valores.end(),
                                             [&](const auto &v) { return v.first == nombre; });
                if (it != valores.end()) {
                    out += it->second;
                    i = cierre + 1;
                    continue;
                }
            }
        }
        // For an unknown or unclosed mark only the brace is copied and the search resumes right
        // after it, so in "{x {hora}" the hour is still filled in.
        out += plantilla[i++];
    }
    return out;
}

Datos datos_de_ejemplo() {
    // The values are given by position and must follow the order of the fields in Datos.
    return {"María López", "2030-03-07", "09:30", "Dra. Paz", "3", "Clínica Central"};
}

Json enlaces(const Datos &datos, const std::string &telefono, const std::string &email,
             const std::string &region, const std::string &plantilla_texto) {
    const std::string mensaje = aplicar_plantilla(plantilla_texto, datos);
    Json out = {{"mensaje", mensaje}};

    const auto numero = telefonos::normalizar_telefono(telefono, region);
    if (numero.ok()) {
        out["whatsapp"] =
            "https://wa.me/" + numero.numero + "?text=" + web::percent_encode(mensaje);
    } else {
        out["whatsapp"] = nullptr;
        out["whatsapp_error"] = numero.error;
    }

    const std::string correo = util::trim(email);
    // The trimmed address is both the one tested and the one put in the link, so blanks around it
    // do no harm.
    if (correo_valido(correo)) {
        std::string asunto = "Recordatorio de turno";
        if (!datos.clinica.empty())
            asunto += " - " + datos.clinica;
        // The address is encoded too, so that no "?" or "&" in it can add fields to the link.
        out["correo"] = "mailto:" + web::percent_encode(correo, "@+") +
                        "?subject=" + web::percent_encode(asunto) +
                        "&body=" + web::percent_encode(con_crlf(mensaje));
    } else {
        out["correo"] = nullptr;
        out["correo_error"] = correo.empty()
                                  ? "El paciente no tiene correo electrónico cargado."
                                  : "El correo electrónico «" + correo + "» no es válido.";
    }
    return out;
}

} // namespace ostrevia::recordatorios
