#include "desk/telefonos.hpp"

#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "core/config.hpp"
#include "util/text.hpp"

namespace ostrevia::telefonos {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr int kArgentina = 54;

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

} // namespace

namespace {

NumeroInternacional normalizar_sin_memoria(const std::string &telefono, const std::string &region) {
    const std::string texto = util::trim(telefono);
    if (texto.empty())
        return {"", "El paciente no tiene teléfono cargado."};
    const PhoneNumberUtil &util = *PhoneNumberUtil::GetInstance();
    PhoneNumber numero;
    if (util.Parse(texto, upper(region), &numero) != PhoneNumberUtil::NO_PARSING_ERROR) {
        return {"", "No se reconoce el teléfono «" + texto + "» como un número válido."};
    }
    // Argentine mobiles are dialled from abroad as 54 9 + area code + number, and messaging
    // only reaches them in that form. Patients mostly leave out the 9 (or write the national
    // "15", which the library already turns into it), so a number without it gets it.
    if (numero.country_code() == kArgentina) {
        const std::string nacional = std::to_string(numero.national_number());
        if (nacional.front() != '9') {
            PhoneNumber movil = numero;
            movil.set_national_number(std::stoull("9" + nacional));
            if (util.IsValidNumber(movil))
                numero = movil;
        }
    }
    if (!util.IsValidNumber(numero)) {
        return {"", "El teléfono «" + texto + "» no es un número válido."};
    }
    std::string e164;
    util.Format(numero, PhoneNumberUtil::E164, &e164);
    return {e164.substr(1), ""}; // without the "+"
}

} // namespace

NumeroInternacional normalizar_telefono(const std::string &telefono, const std::string &region) {
    // A desk page carries a reminder link for every pending appointment, and many share a
    // number: each thread remembers the last few thousand answers (the library is slow).
    thread_local std::unordered_map<std::string, NumeroInternacional> recordados;
    const std::string clave = region + '\n' + telefono;
    if (const auto it = recordados.find(clave); it != recordados.end())
        return it->second;
    if (recordados.size() >= 4096)
        recordados.clear();
    return recordados.emplace(clave, normalizar_sin_memoria(telefono, region)).first->second;
}

std::string region_configurada() {
    std::string region;
    if (has_config())
        region = util::trim(current_config().env.get("REGION_TELEFONOS").value_or(""));
    return region.empty() ? "AR" : upper(region);
}

} // namespace ostrevia::telefonos
