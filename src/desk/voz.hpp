#pragma once
// The spoken call of the waiting-room screen: the sentence said for the appointment being called,
// its audio made by the speech program (espeak-ng, voice es-419) and kept for the day, and the
// settings that turn it on.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.hpp"
#include "web/app.hpp"

namespace ostrevia::voz {

// "{paciente_nombre}, {consultorio}", or "{paciente_nombre}, consultorio del Dr. {médico}" (de la
// Dra., de ...) as the screen names the destination, or just the name when it names none.
// `llamando` is the feed's call (with `medico_display` and `consultorio`).
std::string frase_llamado(const nlohmann::ordered_json &llamando);

// The WAV audio of `texto` said in Spanish. The text reaches the program on its standard input,
// never in its arguments or a file name; the audio is kept under DATA_DIR/voz/{day}/ by the
// SHA-256 digest of what was said, and the folders of other days are removed when a new audio is
// made. Failures (program missing, error, time-out) give a Spanish message. Safe from any thread.
Result<std::string> audio(const std::string &texto);

// The screen's setting as the feed hands it: {"activa": bool, "volumen": 0..100}.
// For a device, from its registry entry (`voz_activa`, `voz_volumen`); for the signed-in screen,
// the installation setting `voz_sala` (off by default).
nlohmann::ordered_json ajuste_dispositivo(const nlohmann::ordered_json &rpi);
nlohmann::ordered_json ajuste_sala();
void guardar_ajuste_sala(bool activa, int volumen);

// The administrator's page `/admin/sala/voz` and its two forms, in the `admin` group.
void register_admin_routes(web::RouteGroup &admin);

} // namespace ostrevia::voz
