// The desk's pages behind a reverse proxy: every address a page hands its scripts carries the
// proxy's prefix, names the route it should, and reaches that route once the script fills it in.

#include <regex>

#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

// The suite's own application, which takes the proxy headers of 127.0.0.1.
class TurneroProxyTest : public TurneroTest {
  protected:
    // GoogleTest runs this once before the suite's first test, so both tests share the application
    // in shared_ and the environment it was built with.
    static void SetUpTestSuite() {
        shared_ =
            new TestApp({.env = {{"SECRET_KEY", "clave-turnero"}, {"TRUSTED_PROXIES", "127.0.0.1"}},
                         .scripted_central = true});
    }

    // Sent only when a page is fetched. Requests to an address already filled in go without it,
    // since llenar has cut the prefix as the proxy would.
    const std::map<std::string, std::string> proxy_ = {{"X-Forwarded-Prefix", "/Ostrevia"}};
};

// The data-url-* attributes of a page, by name.
std::map<std::string, std::string> direcciones(const std::string &page) {
    // A name that appears twice keeps its last value, so the size of the map counts distinct
    // names.
    std::map<std::string, std::string> out;
    // Group 1 is the name after data-url-, hyphens included, and group 2 the raw value up to the
    // closing quote: data-url-mover-serie="/x" becomes mover-serie -> /x.
    static const std::regex attr(R"re(data-url-([a-z-]+)="([^"]*)")re");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), attr);
         it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

// An address as the script fills it in, and as the proxy passes it on (without its prefix).
std::string llenar(std::string patron, const std::string &nombre, const std::string &valor) {
    // An empty nombre looks for "{}", which the addresses here don't contain, so llenar(url, "",
    // "") only takes off the prefix.
    const std::string marca = "{" + nombre + "}";
    if (const auto at = patron.find(marca); at != std::string::npos)
        patron.replace(at, marca.size(), valor);
    const std::string prefijo = "/Ostrevia";
    // rfind from position 0 can match only at the start, so a prefix further on stays. With
    // turno_id 7, "/Ostrevia/turnero/{turno_id}/estado" ends as "/turnero/7/estado".
    return patron.rfind(prefijo, 0) == 0 ? patron.substr(prefijo.size()) : patron;
}

// No link, form or script address of the page leaves out the prefix.
bool todas_con_prefijo(const std::string &page) {
    // The lookahead matches a rooted address that doesn't go on with Ostrevia/: href="/turnero" is
    // caught, href="/Ostrevia/turnero" isn't. Values that don't begin with a slash are not looked
    // at.
    static const std::regex sin_prefijo(
        R"re((href|action|src|data-url-[a-z-]+)="/(?!Ostrevia/))re");
    return !std::regex_search(page, sin_prefijo);
}

TEST_F(TurneroProxyTest, DeskAddressesForTheScriptsCarryThePrefixAndReachTheirRoutes) {
    sign_in("s@x.test", "secretaria");
    const long long id = seed(hoy_, "10:00", "dra.paz");
    const HttpResult r = client_->get("/turnero", proxy_);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::map<std::string, std::string> esperadas = {
        {"slots", "/api/turnos/slots_disponibles"},
        {"disponibilidad", "/api/turnero/disponibilidad"},
        {"paciente", "/api/turnero/paciente/{nombre}"},
        {"ausencias", "/api/turnos/ausencias"},
        {"buscar", "/api/turnero/pacientes/buscar"},
        {"serie", "/api/turnos/serie"},
        {"estado", "/turnero/{turno_id}/estado"},
        {"eliminar", "/turnero/{turno_id}/eliminar"},
        {"editar", "/turnero/{turno_id}/editar"},
        {"ausente", "/api/turnos/{turno_id}/ausente"},
        {"cancelar-serie", "/api/turnos/{turno_id}/cancelar_serie"},
        {"mover-serie", "/api/turnos/{turno_id}/mover_serie"},
        {"agenda", "/api/turnos/agenda"},
        {"mover", "/api/turnos/{turno_id}/mover"},
        {"recordatorio", "/api/turnos/{turno_id}/recordatorio"},
        {"inicio-sesion", "/iniciosesion"},
    };
    const auto urls = direcciones(r.body);
    // The size catches an address on the page that the table lacks; the loop below catches one
    // that the page lacks or that has the wrong route.
    EXPECT_EQ(urls.size(), esperadas.size());
    for (const auto &[nombre, ruta] : esperadas) {
        const auto it = urls.find(nombre);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, urls.end()) << nombre;
        EXPECT_EQ(it->second, "/Ostrevia" + ruta) << nombre;
    }
    // A form's action and an address inside embedded JSON are not data-url attributes, so
    // direcciones can't see them and the text is searched instead.
    EXPECT_NE(r.body.find("action=\"/Ostrevia/turnero/nuevo\""), std::string::npos);
    EXPECT_NE(r.body.find("\"url\":\"/Ostrevia/api/turnero/lista\""), std::string::npos);
    EXPECT_TRUE(todas_con_prefijo(r.body));

    // Filled in, they reach the desk's routes.
    const json agenda =
        client_->get(llenar(urls.at("agenda"), "", "") + "?desde=" + hoy_ + "&hasta=" + hoy_)
            .json();
    ASSERT_TRUE(agenda["turnos"].is_array()) << agenda.dump();
    // One appointment was seeded for today and the range is today alone, so exactly one must come
    // back before index 0 is read.
    ASSERT_EQ(agenda["turnos"].size(), 1u);
    EXPECT_EQ(agenda["turnos"][0]["id"], id);
    const HttpResult cambio = client_->post_form(
        llenar(urls.at("estado"), "turno_id", std::to_string(id)), {{"estado", "confirmado"}});
    EXPECT_EQ(cambio.json()["success"], true) << cambio.body;
    // Reads the appointment again, so the change must have been stored and not just reported by
    // the answer.
    EXPECT_EQ(turno(id)["estado"], "confirmado");
    const HttpResult pagina_recordatorio =
        client_->get("/turnero/" + std::to_string(id) + "/recordatorio", proxy_);
    ASSERT_EQ(pagina_recordatorio.status, 200);
    // A missing attribute makes operator[] give an empty string, which fails this comparison
    // without throwing.
    EXPECT_EQ(direcciones(pagina_recordatorio.body)["recordatorio"],
              "/Ostrevia/api/turnos/{turno_id}/recordatorio");
    EXPECT_TRUE(todas_con_prefijo(pagina_recordatorio.body));
}

TEST_F(TurneroProxyTest, ScreenFeedAddressesCarryThePrefixAndTheDevicesToken) {
    const std::string token = device("tv", std::string("Sala"), std::nullopt);
    const auto del_dispositivo = direcciones(client_->get("/tv/" + token, proxy_).body);
    EXPECT_EQ(del_dispositivo.at("estado"), "/Ostrevia/api/estado/" + token);
    EXPECT_EQ(del_dispositivo.at("voz"), "/Ostrevia/api/estado/" + token + "/voz/{turno_id}");
    // Runs before sign_in, so the token in the path is all that this request offers to be let in.
    EXPECT_EQ(client_->get(llenar(del_dispositivo.at("estado"), "", "")).status, 200);

    sign_in("s@x.test", "secretaria");
    const HttpResult sala = client_->get("/tv", proxy_);
    const auto del_personal = direcciones(sala.body);
    // The staff screen's addresses have no token segment, so from here on access depends on the
    // session opened above.
    EXPECT_EQ(del_personal.at("estado"), "/Ostrevia/api/estado");
    EXPECT_EQ(del_personal.at("voz"), "/Ostrevia/api/estado/voz/{turno_id}");
    EXPECT_TRUE(todas_con_prefijo(sala.body));
    EXPECT_TRUE(
        client_->get(llenar(del_personal.at("estado"), "", "")).json().contains("proximos"));
}

} // namespace
} // namespace ostrevia::testing
