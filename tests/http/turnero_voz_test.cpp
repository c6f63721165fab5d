// The spoken call of the waiting-room screen over HTTP, with a recording stand-in for the speech
// program (tests/support/espeak_grabador): which requests get audio, and what reaches the program.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/tenant_registry.hpp"
#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

namespace fs = std::filesystem;

std::string leer(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class Voz : public TurneroTest {
  protected:
    static void SetUpTestSuite() {
        programas_ = new TempDir();
        fs::copy_file(source_dir() + "/tests/support/espeak_grabador", programa());
        fs::permissions(programa(), fs::perms::owner_all);
        shared_ = new TestApp(
            {.env = {{"SECRET_KEY", "clave-turnero"}, {"ESPEAK_NG_PATH", programa().string()}},
             .scripted_central = true});
        auth_service().crear_usuario("dra.paz", "x", "medico", "Dra. Paz", std::nullopt, "default",
                                     "Consultorio 3");
        auth_service().crear_usuario("dr.sol", "x", "medico", "", std::nullopt, "default",
                                     std::nullopt);
    }
    static void TearDownTestSuite() {
        TurneroTest::TearDownTestSuite();
        delete programas_;
        programas_ = nullptr;
    }
    static fs::path programa() { return fs::path(programas_->path()) / "espeak-ng"; }

    // The runs of the stand-in so far: {arguments, standard input}.
    static std::vector<std::pair<std::string, std::string>> llamadas() {
        std::vector<std::pair<std::string, std::string>> out;
        for (int n = 0;; ++n) {
            const fs::path args =
                fs::path(programas_->path()) / ("llamada-" + std::to_string(n) + ".args");
            if (!fs::exists(args))
                break;
            out.push_back({leer(args), leer(fs::path(programas_->path()) /
                                            ("llamada-" + std::to_string(n) + ".stdin"))});
        }
        return out;
    }

    static inline TempDir *programas_ = nullptr;
};

TEST_F(Voz, TheDeviceGetsTheAudioOfItsCallOnlyAndTheNameTravelsOnStandardInput) {
    const std::string hostil = "-w ostrevia-voz.wav 'Ana' \"Gómez\" $(id) Ñandú";
    const std::string token = device("Sala", std::nullopt, std::nullopt);
    tenant_registry::guardar_staff(clinica_, "dra.paz", "Dra. Paz", "Consultorio 3", "medico");
    const long long llamado = seed(hoy_, "09:00", "dra.paz", "confirmado", hostil);
    const long long esperando = seed(hoy_, "10:00", "dra.paz", "pendiente", "Beto");
    const std::string url = "/api/estado/" + token + "/voz/";

    // Off by default: the feed carries no setting and no audio is made.
    EXPECT_FALSE(client_->get("/api/estado/" + token).json().contains("voz"));
    EXPECT_EQ(client_->get(url + std::to_string(llamado)).status, 404);

    ASSERT_TRUE(tenant_registry::guardar_voz_rpi(token, true, 65));
    EXPECT_EQ(client_->get("/api/estado/" + token).json()["voz"],
              json({{"activa", true}, {"volumen", 65}}));
    struct Case {
        std::string path;
        int status;
    };
    for (const auto &k :
         std::vector<Case>{{url + std::to_string(esperando), 404},      // not the call in progress
                           {url + std::to_string(llamado + 1000), 404}, // no such appointment
                           {"/api/estado/NOEXISTE12345678/voz/" + std::to_string(llamado), 403},
                           {"/api/estado/" + token + "x/voz/" + std::to_string(llamado), 403}}) {
        EXPECT_EQ(client_->get(k.path).status, k.status) << k.path;
    }
    EXPECT_TRUE(llamadas().empty());

    HttpResult r = client_->get(url + std::to_string(llamado));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "audio/wav");
    EXPECT_EQ(r.body.substr(0, 4), "RIFF");
    auto runs = llamadas();
    ASSERT_EQ(runs.size(), 1u);
    // Said as the screen shows it; the name only on standard input, never among the arguments.
    EXPECT_EQ(runs[0].second, hostil + ", Consultorio 3\n");
    EXPECT_EQ(runs[0].first, "--stdin\n--stdout\n-v\nes-419\n-s\n140\n-p\n40\n-b\n1\n");
    EXPECT_FALSE(fs::exists("ostrevia-voz.wav")); // the program runs in our working folder

    // The same call again comes from the day's cache; its file is named by a digest.
    EXPECT_EQ(client_->get(url + std::to_string(llamado)).body, r.body);
    EXPECT_EQ(llamadas().size(), 1u);
    const fs::path carpeta = fs::path(server().config().DATA_DIR) / "voz" / hoy_;
    int archivos = 0;
    for (const auto &f : fs::directory_iterator(carpeta)) {
        ++archivos;
        EXPECT_EQ(f.path().filename().string().size(), 64u + 4u) << f.path();
        EXPECT_EQ(f.path().extension(), ".wav");
    }
    EXPECT_EQ(archivos, 1);

    // Once the call is over, its audio is no longer served.
    as_clinic([&] { return db().cambiar_estado_turno(llamado, "atendido"); });
    EXPECT_EQ(client_->get(url + std::to_string(llamado)).status, 404);
}

TEST_F(Voz, TheSignedInScreenFollowsItsOwnSettingAndTheUsersScope) {
    const long long llamado = seed(hoy_, "09:00", "dr.sol", "confirmado", "Carla Díaz");
    const std::string url = "/api/estado/voz/" + std::to_string(llamado);
    EXPECT_EQ(client_->get(url).status, 302); // signed out: to the sign-in page

    sign_in("sec@x.test", "secretaria");
    EXPECT_FALSE(client_->get("/api/estado").json().contains("voz"));
    EXPECT_EQ(client_->get(url).status, 404);

    // Only an administrator changes it.
    EXPECT_EQ(
        client_->post_form("/admin/sala/voz", {{"voz_activa", "1"}, {"voz_volumen", "50"}}).status,
        403);
    sign_in("admin@x.test", "admin");
    for (const char *malo : {"", "101", "-1", "5 0"}) {
        client_->post_form("/admin/sala/voz", {{"voz_activa", "1"}, {"voz_volumen", malo}});
        EXPECT_EQ(last_flash().second, "El volumen debe ser un número de 0 a 100.") << malo;
    }
    client_->post_form("/admin/sala/voz", {{"voz_activa", "1"}, {"voz_volumen", "50"}});
    EXPECT_EQ(last_flash().first, "success");

    sign_in("sec@x.test", "secretaria");
    EXPECT_EQ(client_->get("/api/estado").json()["voz"], json({{"activa", true}, {"volumen", 50}}));
    const auto antes = llamadas().size();
    const HttpResult r = client_->get(url);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(llamadas().size(), antes + 1);
    // A doctor without a consulting room: the doctor's name as the screen shows it.
    EXPECT_EQ(llamadas().back().second, "Carla Díaz, consultorio de dr.sol\n");
    // Another doctor's call is outside a doctor's scope.
    sign_in("dra.paz", "medico");
    EXPECT_EQ(client_->get(url).status, 404);
}

TEST_F(Voz, TheAdministratorTurnsADevicesVoiceOnAndOff) {
    const std::string token = device("Sala 2", std::nullopt, std::nullopt);
    long long rpi_id = 0;
    for (const auto &d : auth_service().listar_rpis()) {
        if (d["token"] == token)
            rpi_id = d["id"].get<long long>();
    }
    ASSERT_NE(rpi_id, 0);
    sign_in("admin@x.test", "admin");
    EXPECT_NE(client_->get("/admin/sala/voz").body.find("Sala 2"), std::string::npos);
    client_->post_form("/admin/rpis/" + std::to_string(rpi_id) + "/voz",
                       {{"voz_activa", "1"}, {"voz_volumen", "30"}});
    EXPECT_EQ(last_flash().first, "success");
    auto entrada = tenant_registry::obtener_rpi(token);
    ASSERT_TRUE(entrada);
    EXPECT_EQ((*entrada)["voz_activa"], 1);
    EXPECT_EQ((*entrada)["voz_volumen"], 30);
    client_->post_form("/admin/rpis/" + std::to_string(rpi_id) + "/voz", {{"voz_volumen", "30"}});
    EXPECT_EQ((*tenant_registry::obtener_rpi(token))["voz_activa"], 0);
    client_->post_form("/admin/rpis/999999/voz", {{"voz_volumen", "30"}});
    EXPECT_EQ(last_flash().second, "Dispositivo no encontrado");
}

} // namespace
} // namespace ostrevia::testing
