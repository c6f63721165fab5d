#include "desk/voz.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/settings.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/private_files.hpp"
#include "util/process.hpp"
#include "util/random.hpp"

namespace ostrevia::voz {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using util::text_of;

namespace {

// A waiting room: a little slower and lower than the program's defaults.
const std::vector<std::string> kOpciones = {"-v", "es-419", "-s", "140", "-p", "40", "-b", "1"};
constexpr int kVolumenPorDefecto = 80;

// What the program is told: the text with control characters and the marks the program could
// read as its own markup (phoneme brackets, SSML tags) turned into blanks.
std::string para_decir(const std::string &texto) {
    std::string out;
    for (const char ch : texto) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || ch == '[' || ch == ']' || ch == '<' || ch == '>')
            out.push_back(' ');
        else
            out.push_back(ch);
    }
    return out;
}

std::mutex g_mutex; // one program at a time: a call is made once and then read from the cache

int volumen_de(const Json &v) {
    if (!v.is_number_integer())
        return kVolumenPorDefecto;
    return std::clamp(static_cast<int>(v.get<long long>()), 0, 100);
}

} // namespace

std::string frase_llamado(const Json &llamando) {
    const std::string nombre = text_of(llamando, "paciente_nombre");
    const std::string consultorio = text_of(llamando, "consultorio");
    const std::string medico = text_of(llamando, "medico_display");
    if (!consultorio.empty())
        return nombre + ", " + consultorio;
    if (medico.empty())
        return nombre;
    const std::string destino = medico.rfind("Dra.", 0) == 0  ? "consultorio de la "
                                : medico.rfind("Dr.", 0) == 0 ? "consultorio del "
                                                              : "consultorio de ";
    return nombre + ", " + destino + medico;
}

Result<std::string> audio(const std::string &texto) {
    using R = Result<std::string>;
    const Config &config = current_config();
    const std::string dicho = para_decir(texto);
    std::string clave = dicho;
    for (const auto &o : kOpciones)
        clave += "|" + o;
    const std::string nombre = util::sha256_hex(clave) + ".wav";
    const fs::path raiz = fs::path(config.DATA_DIR) / "voz";
    const std::string hoy = util::local_date();
    const fs::path carpeta = raiz / hoy;

    const std::lock_guard lock(g_mutex);
    std::string wav;
    if (util::read_file((carpeta / nombre).string(), wav) && !wav.empty())
        return R::success(std::move(wav));
    try {
        util::ensure_private_dir(carpeta.string());
        // Names are patients' names: the audio of other days goes.
        for (const auto &entry : fs::directory_iterator(raiz)) {
            if (entry.path().filename() != hoy)
                fs::remove_all(entry.path());
        }
    } catch (const std::exception &e) {
        return R::failure(std::string("No se pudo preparar la carpeta de audio: ") + e.what());
    }

    const auto programa = util::find_program(config.ESPEAK_NG_PATH);
    if (!programa)
        return R::failure("No se encontró el programa de voz (" + config.ESPEAK_NG_PATH + ")");
    std::vector<std::string> argv = {*programa, "--stdin", "--stdout"};
    argv.insert(argv.end(), kOpciones.begin(), kOpciones.end());
    const auto r = util::run_program_with_input(argv, {}, dicho + "\n", std::chrono::seconds(15));
    if (!r.started)
        return R::failure("No se pudo ejecutar el programa de voz: " + r.error);
    if (r.timed_out)
        return R::failure("El programa de voz no terminó a tiempo");
    if (r.exit_status != 0 || r.out.size() < 44 || r.out.compare(0, 4, "RIFF") != 0)
        return R::failure("El programa de voz no generó audio");
    try {
        // Written under a name of its own and renamed: a reader never sees half a file.
        const std::string temporal = util::write_new_private_file(
            carpeta.string(), nombre + "." + util::uuid4_hex() + ".tmp", r.out);
        fs::rename(temporal, carpeta / nombre);
    } catch (const std::exception &) {
        // The audio is still good for this answer; the next call makes it again.
    }
    return R::success(r.out);
}

Json ajuste_dispositivo(const Json &rpi) {
    const Json activa = rpi.value("voz_activa", Json(0));
    return {{"activa", activa == Json(1) || activa == Json(true)},
            {"volumen", volumen_de(rpi.value("voz_volumen", Json(kVolumenPorDefecto)))}};
}

Json ajuste_sala() {
    const auto guardado = settings::get("voz_sala");
    const Json v = guardado && guardado->is_object() ? *guardado : Json::object();
    return {{"activa", v.value("activa", Json(false)) == Json(true)},
            {"volumen", volumen_de(v.value("volumen", Json(kVolumenPorDefecto)))}};
}

void guardar_ajuste_sala(bool activa, int volumen) {
    settings::set("voz_sala", {{"activa", activa}, {"volumen", std::clamp(volumen, 0, 100)}});
}

} // namespace ostrevia::voz
