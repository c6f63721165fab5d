/*
 * Checks submitted form values against the maximum length of their field and words the message for
 * the first one that is too long. excedido goes through the values, asks de for each long one's
 * limit and compares it with the count from caracteres. The limits sit in one fixed table, so a
 * new free-text field must be added there, or its texts are held to the one-line limit.
 */
#include "core/field_limits.hpp"

#include <unordered_map>

namespace ostrevia::field_limits {

namespace {

// Built on the first call and only read afterwards, so threads can share it without a lock. Keys
// must match the forms' field names exactly; the label is what the error message shows.
const std::unordered_map<std::string, Limite> &tabla() {
    static const std::unordered_map<std::string, Limite> t = {
        // Patients (the consultation form repeats them).
        {"nombre", {"Nombre", kLinea}},
        {"nro_id", {"DNI", kLinea}},
        {"fecha_nac", {"Fecha de nacimiento", kLinea}},
        {"sexo", {"Sexo", kLinea}},
        {"nacionalidad", {"Nacionalidad", kLinea}},
        {"contacto", {"Teléfono / contacto", kLinea}},
        {"email", {"Correo electrónico", kLinea}},
        {"direccion", {"Dirección", kLinea}},
        {"contacto_familiar", {"Contacto familiar", kLinea}},
        {"profesion", {"Profesión u ocupación", kLinea}},
        {"obra_social", {"Obra social", kLinea}},
        {"num_afiliado", {"Nº de afiliado", kLinea}},
        // The consultation's free texts.
        {"motivo", {"Motivo de consulta", kTextoLibre}},
        {"historia_actual", {"Antecedentes de la enfermedad actual", kTextoLibre}},
        {"antecedentes_personales", {"Antecedentes personales", kTextoLibre}},
        {"antecedentes_familiares", {"Antecedentes familiares", kTextoLibre}},
        {"revision_sistemas", {"Revisión por sistemas", kTextoLibre}},
        {"exploracion_fisica", {"Examen físico", kTextoLibre}},
        {"estudios_complementarios", {"Estudios complementarios", kTextoLibre}},
        {"resultados_pruebas", {"Resultados de pruebas diagnósticas", kTextoLibre}},
        {"diagnostico", {"Diagnóstico", kTextoLibre}},
        {"plan_tratamiento", {"Plan de tratamiento y medicación", kTextoLibre}},
        {"evolucion", {"Evolución", kTextoLibre}},
        // The desk.
        {"paciente_nombre", {"Paciente", kLinea}},
        {"paciente_dni", {"DNI", kLinea}},
        {"paciente_telefono", {"Teléfono", kLinea}},
        {"paciente_email", {"Correo electrónico", kLinea}},
        {"tipo_consulta", {"Tipo de consulta", kLinea}},
        {"medico", {"Médico", kLinea}},
        {"fecha", {"Fecha", kLinea}},
        {"hora", {"Hora", kLinea}},
        {"observaciones", {"Observaciones", kTextoLibre}},
        {"plantilla", {"Plantilla", kTextoLibre}},
        // Sign-in and administration.
        {"username", {"Usuario", kLinea}},
        {"password", {"Contraseña", kLinea}},
        {"new_password", {"Nueva contraseña", kLinea}},
        {"role", {"Rol", kLinea}},
        {"notas", {"Notas", kLinea}},
        {"consultorio", {"Consultorio", kLinea}},
        {"medico_asignado", {"Médico asignado", kLinea}},
        {"telefono", {"Teléfono", kLinea}},
        {"nombre_visible", {"Nombre visible", kLinea}},
        {"secondary_dir", {"Carpeta del backup secundario", kLinea}},
        {"vpn_ip", {"IP de la VPN", kLinea}},
        {"ssh_user", {"Usuario SSH", kLinea}},
        {"ssh_pass", {"Contraseña SSH", kLinea}},
    };
    return t;
}

} // namespace

Limite de(const std::string &campo) {
    const auto it = tabla().find(campo);
    // An unknown field is labelled with its own name: "apodo" gives "apodo" and 200.
    return it == tabla().end() ? Limite{campo, kLinea} : it->second;
}

std::size_t caracteres(const std::string &texto) {
    std::size_t n = 0;
    for (const char c : texto) {
        // Bytes of the form 10xxxxxx continue a character and are skipped. "Ñandú" takes 7 bytes
        // and counts as 5.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// The map is ordered by field name, so the value reported is the first in that order, not in the
// form's. A field sent several times has each value checked separately.
std::optional<std::string> excedido(const std::multimap<std::string, std::string> &valores) {
    for (const auto &[campo, valor] : valores) {
        // A text never has more characters than bytes, so this skips the lookup and count for
        // short values. It relies on kLinea being the smallest limit in the table: a field with a
        // lower one would slip through here.
        if (valor.size() <= kLinea)
            continue; // fits any field, however it is encoded
        const Limite limite = de(campo);
        // 150 times "ñ" is 300 bytes, so it gets this far, but its 150 characters fit a one-line
        // field.
        if (caracteres(valor) > limite.maximo) {
            return "El campo " + limite.etiqueta + " admite hasta " +
                   std::to_string(limite.maximo) + " caracteres.";
        }
    }
    return std::nullopt;
}

} // namespace ostrevia::field_limits
