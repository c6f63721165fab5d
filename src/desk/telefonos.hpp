#pragma once
// Patients' telephone numbers in the form that reminder links need: the international number as
// digits only (no "+"), parsed for a default region. Thread-safe: the phone-number library's
// single instance is only read.

#include <string>

namespace ostrevia::telefonos {

// Either `numero` (digits, country code first) or `error` (a Spanish reason to show) is set.
struct NumeroInternacional {
    std::string numero;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Normalises a number as patients write it, for `region` (ISO 3166 code such as "AR"; a number
// that starts with "+" needs none). Argentine numbers are given in the mobile form that
// messaging needs (54 9 area code number): "011 15 5555-1234" and "11 5555-1234" both give
// 5491155551234.
NumeroInternacional normalizar_telefono(const std::string &telefono, const std::string &region);

// The region of the installation: the configuration key REGION_TELEFONOS in upper case, "AR"
// when it is missing or empty.
std::string region_configurada();

} // namespace ostrevia::telefonos
