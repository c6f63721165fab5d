#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_support.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "web/app.hpp"
#include "web/compression.hpp"
#include "web/connection_limits.hpp"
#include "web/multipart.hpp"
#include "web/rate_limiter.hpp"
#include "web/session.hpp"
#include "web/session_store.hpp"

namespace ostrevia::web {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// An admission gives its place back exactly once, however it is moved, released or dropped; the
// unbounded addresses are never refused nor counted.
TEST(ConnectionLimits, EachAdmissionGivesItsPlaceBackExactlyOnce) {
    ConnectionLimits limits(2, {"10.0.0.1"});
    const std::string client = "192.0.2.7";
    auto a = limits.admit(client);
    auto b = limits.admit(client);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(limits.admit(client));
    EXPECT_EQ(limits.open(client), 2u); // the refusal counted nothing
    EXPECT_TRUE(limits.admit("192.0.2.8"));
    EXPECT_EQ(limits.open("192.0.2.8"), 0u); // dropped at once

    ConnectionLimits::Admission moved = std::move(a);
    EXPECT_EQ(limits.open(client), 2u);
    moved.release();
    moved.release();
    EXPECT_EQ(limits.open(client), 1u);
    b = limits.admit(client); // the old one is given back first
    EXPECT_EQ(limits.open(client), 1u);
    { const auto last = std::move(b); }
    EXPECT_EQ(limits.open(client), 0u);
    a = {}; // a moved-from admission gives nothing back
    EXPECT_EQ(limits.open(client), 0u);
    // A socket whose address could not be read counts under "" like any other address.
    {
        const auto unknown = limits.admit("");
        EXPECT_EQ(limits.open(""), 1u);
    }
    EXPECT_EQ(limits.open(""), 0u);

    std::vector<ConnectionLimits::Admission> proxy;
    for (int i = 0; i < 50; ++i) {
        proxy.push_back(limits.admit("10.0.0.1"));
        EXPECT_TRUE(proxy.back()) << i;
    }
    EXPECT_EQ(limits.open("10.0.0.1"), 0u);
    proxy.clear();
    EXPECT_EQ(limits.open(client), 0u);
}

TEST(SessionCodec, RoundTripAndRefusals) {
    const SessionCodec codec("clave", 8h);
    const auto now = std::chrono::system_clock::now();
    const json data = {{"role", "medico"}, {"db_url", "postgresql://u:secreto@h/db"}};
    const std::string cookie = codec.encode(data, now);
    EXPECT_EQ(codec.decode(cookie, now), data);
    // The first search looks at the cookie as sent, the second at its decoded bytes. Data that was
    // only base64-encoded and signed would pass the first and fail the second, so the pair shows
    // that the content is really hidden.
    EXPECT_EQ(cookie.find("secreto"), std::string::npos);
    EXPECT_EQ(util::base64url_decode(cookie).value().find("secreto"), std::string::npos);

    std::string tampered = cookie;
    // The middle character becomes A, or B when it was already A, so the cookie differs whatever
    // it held there.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    // One changed character, a cut tail, nothing at all, text that was never a cookie, and the
    // same data sealed under another key. They all end in an empty result, so a caller has one
    // kind of refusal to handle and no exception.
    const std::vector<std::string> bad = {tampered, cookie.substr(0, cookie.size() - 8), "",
                                          "no es una cookie",
                                          SessionCodec("otra", 8h).encode(data, now)};
    for (const auto &b : bad)
        EXPECT_EQ(codec.decode(b, now), std::nullopt) << b;

    // One second on each side of the eight-hour lifetime given to the codec.
    EXPECT_TRUE(codec.decode(cookie, now + 8h - 1s).has_value());
    EXPECT_EQ(codec.decode(cookie, now + 8h + 1s), std::nullopt);
    // A cookie dated an hour ahead has a negative age, which a check against the maximum age alone
    // would let through.
    EXPECT_EQ(codec.decode(codec.encode(data, now + 1h), now),
              std::nullopt); // written in the future
}

TEST(SessionCodec, SealedValuesAreBoundToTheirPurpose) {
    const SessionCodec codec("clave", 8h);
    // Key and text are the same in both attempts to open it; only the purpose differs. Without
    // that tie, a value sealed for one cookie could be presented as another.
    const std::string sealed = codec.seal("remember", "ana@clinica.test");
    EXPECT_EQ(codec.open("remember", sealed), "ana@clinica.test");
    EXPECT_EQ(codec.open("session", sealed), std::nullopt);
}

TEST(Session, FlashesAreKeptUntilTaken) {
    Session s;
    EXPECT_FALSE(s.modified());
    s.flash("Guardado", "success");
    s.flash("Cuidado", "warning");
    EXPECT_TRUE(s.modified());
    // A second session built from the first one's data stands for a later request, so the messages
    // must live in the stored data and not just in the object that received them.
    Session copy(s.data());
    const auto flashes = copy.pop_flashes();
    ASSERT_EQ(flashes.size(), 2u);
    // The order is turned round: flash takes the message and then its category, while pop_flashes
    // gives the category first. Code that unpacks the pair must follow this order.
    EXPECT_EQ(flashes[0], (std::pair<std::string, std::string>{"success", "Guardado"}));
    EXPECT_TRUE(copy.pop_flashes().empty());
    // Taking the messages also removes their entry from the data, otherwise the session would not
    // count as empty.
    EXPECT_TRUE(copy.empty());
}

TEST(RateLimit, ParsesTheUsualForms) {
    EXPECT_EQ(RateLimit::parse("10 per minute").count, 10);
    EXPECT_EQ(RateLimit::parse("10 per minute").window, 60s);
    EXPECT_EQ(RateLimit::parse("5/hour").window, 3600s);
    EXPECT_EQ(RateLimit::parse("1 per day").window, 86400s);
    // A count of zero is refused like an unknown unit or a number in words, so a mistake in the
    // settings shows up as an exception and not as a route that nobody can use.
    for (const char *bad : {"", "ten per minute", "10 per fortnight", "0 per minute"}) {
        EXPECT_THROW(RateLimit::parse(bad), std::invalid_argument) << bad;
    }
}

TEST(RateLimiter, CountsPerClientAndScopeAndForgetsOldWindows) {
    RateLimiter limiter;
    // Hits are counted per pair of scope and client. The fourth hit of the same pair is refused,
    // while another address or another route at the same instant starts its own count.
    const auto limit = RateLimit::parse("3 per minute");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.hit("auth.login", "10.0.0.1", limit, t0));
    EXPECT_FALSE(limiter.hit("auth.login", "10.0.0.1", limit, t0));
    EXPECT_TRUE(limiter.hit("auth.login", "10.0.0.2", limit, t0));
    EXPECT_TRUE(limiter.hit("otra.ruta", "10.0.0.1", limit, t0));
    // At 61 s the three hits of t0 are more than a minute old, so the client is admitted again.
    EXPECT_TRUE(limiter.hit("auth.login", "10.0.0.1", limit, t0 + 61s));

    for (int i = 0; i < 1000; ++i)
        limiter.hit("x", "c" + std::to_string(i), limit, t0 + 61s);
    // A lower bound, because entries of the earlier hits may still be counted beside the 1000 new
    // clients.
    EXPECT_GE(limiter.tracked(), 1000u);
    // The latest earlier hit was at 61 s, 139 s before this one, so every older window is over. A
    // count of one shows that idle clients are dropped as new hits come in, which keeps memory
    // from growing with each address ever seen.
    limiter.hit("x", "nuevo", limit, t0 + 200s);
    EXPECT_EQ(limiter.tracked(), 1u);
}

TEST(RateLimiter, SafeAcrossThreads) {
    RateLimiter limiter;
    // Eight threads with 50 attempts each make 400, four times the limit. Exactly 100 must pass: a
    // higher total would mean that two threads had read the same count before either updated it.
    // The hits use the real clock, so the loop has to finish within one window.
    const auto limit = RateLimit::parse("100 per minute");
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (limiter.hit("r", "1.2.3.4", limit))
                    ++allowed;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(allowed.load(), 100);
}

TEST(ContentDisposition, NamesWithQuotesAndAccents) {
    EXPECT_EQ(content_disposition("attachment", "informe.pdf"),
              "attachment; filename=\"informe.pdf\"");
    // The plain filename replaces each accented letter, not each byte, with one underscore: ú and
    // ñ take four bytes in UTF-8 but give two underscores. The exact name follows in the filename*
    // form, which is left out when the name needs no change.
    EXPECT_EQ(content_disposition("attachment", "Historia_José Núñez.pdf"),
              "attachment; filename=\"Historia_Jos_ N__ez.pdf\"; "
              "filename*=UTF-8''Historia_Jos%C3%A9%20N%C3%BA%C3%B1ez.pdf");
    // A quote would end the quoted name early and a line break would start a new header line, so
    // the plain form replaces them and the extended form percent-encodes them.
    EXPECT_EQ(content_disposition("inline", "a\"b\r\n.pdf"),
              "inline; filename=\"a_b__.pdf\"; filename*=UTF-8''a%22b%0D%0A.pdf");
}

// An application with a group "medico" under /m holding the given routes (pattern, function).
struct MedicoRoutes {
    explicit MedicoRoutes(const std::vector<std::pair<std::string, std::string>> &routes)
        : app(settings()), group(app.group("medico", "/m")) {
        for (const auto &[pattern, function] : routes)
            group.route(pattern, {"GET"}, function, ok);
    }
    static AppSettings settings() {
        AppSettings s;
        s.secret_key = "k";
        return s;
    }
    static Response ok(Request &) { return Response::html(""); }
    Application app;
    RouteGroup &group;
};

TEST(UrlFor, BuildsPathsFromEndpoints) {
    MedicoRoutes routes({{"/paciente/{nombre}", "paciente"},
                         {"/consulta/{consulta_id:int}", "consulta"},
                         {"/historia/{nombre:path}", "historia"}});
    const Application &app = routes.app;
    EXPECT_EQ(app.url_for("medico.paciente", {{"nombre", "Ana María/ñ?#%"}}),
              "/m/paciente/Ana%20Mar%C3%ADa%2F%C3%B1%3F%23%25");
    EXPECT_EQ(app.url_for("medico.historia", {{"nombre", "a/b c"}}), "/m/historia/a/b%20c");
    EXPECT_EQ(app.url_for("medico.consulta", {{"consulta_id", "7"}, {"volver", "sí"}}, "/clinica"),
              "/clinica/m/consulta/7?volver=s%C3%AD");
    EXPECT_EQ(app.url_for("static", {{"filename", "css/a b.css"}}), "/static/css/a%20b.css");
    EXPECT_THROW(app.url_for("medico.nada", {}), std::invalid_argument);
    EXPECT_THROW(app.url_for("medico.consulta", {}), std::invalid_argument);
    EXPECT_THROW(routes.group.route("/otra", {"GET"}, "paciente", MedicoRoutes::ok),
                 std::invalid_argument);
}

// Pages hand their scripts addresses with the parts known only later left as "{name}"
// ("{name:path}" where the part keeps its "/"), and templates name addresses through url_for.
TEST(UrlFor, PatternsAndTemplateAddresses) {
    MedicoRoutes routes({{"/paciente/{nombre}", "paciente"},
                         {"/consulta/{consulta_id:int}/estado", "estado"},
                         {"/historia/{nombre:path}/editar", "historia"},
                         {"/sala/{token}/voz/{turno_id:int}", "voz"},
                         {"/lista", "lista"}});
    Application &app = routes.app;

    EXPECT_EQ(app.url_pattern("medico.estado", {}, {"consulta_id"}),
              "/m/consulta/{consulta_id}/estado");
    EXPECT_EQ(app.url_pattern("medico.historia", {}, {"nombre"}, "/c"),
              "/c/m/historia/{nombre:path}/editar");
    EXPECT_EQ(app.url_pattern("medico.voz", {{"token", "a b/c"}}, {"turno_id"}),
              "/m/sala/a%20b%2Fc/voz/{turno_id}");
    EXPECT_THROW(app.url_pattern("medico.lista", {}, {"turno_id"}), std::invalid_argument);
    EXPECT_THROW(app.url_pattern("medico.voz", {}, {"turno_id"}), std::invalid_argument);

    struct Case {
        std::string named;
        std::string root;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"medico.lista", "", "/m/lista"},
        {" medico.lista ", "/clinica", "/clinica/m/lista"},
        {"medico.lista|estado=activo", "", "/m/lista?estado=activo"},
        // The value is rendered text: unescaped, then encoded as one segment.
        {"medico.paciente|nombre=Ana &amp; &lt;Luis&gt; &quot;Ñ&quot;", "",
         "/m/paciente/Ana%20%26%20%3CLuis%3E%20%22%C3%91%22"},
        // The first value takes the rest of the text.
        {"medico.paciente|nombre=a|b=c", "", "/m/paciente/a%7Cb%3Dc"},
        {"medico.historia|nombre=a/b", "/c", "/c/m/historia/a/b/editar"},
        {"medico.estado|consulta_id", "/c", "/c/m/consulta/{consulta_id}/estado"},
        {"medico.historia|nombre", "", "/m/historia/{nombre:path}/editar"},
        {"medico.voz|turno_id|token=x y", "", "/m/sala/x%20y/voz/{turno_id}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(app.template_address(c.named, c.root), c.address) << c.named;
    for (const std::string bad :
         {"medico.nada", "medico.paciente", "medico.lista|nombre", "medico.voz|turno_id"})
        EXPECT_THROW(app.template_address(bad, ""), std::invalid_argument) << bad;

    // In a page: {{#url_for}}...{{/url_for}} under the page's url_root; an address that names no
    // endpoint stops the load.
    testing::TempDir dir;
    std::ofstream(dir.file("pagina.html"))
        << "<a href=\"{{#url_for}}medico.paciente|nombre={{nombre}}{{/url_for}}\">"
           "{{#filas}}<b data-url=\"{{#url_for}}medico.estado|consulta_id{{/url_for}}\"></b>"
           "{{/filas}}";
    Templates &t = app.templates();
    t.add_address_filter("url_for", [&app](const std::string &named, const std::string &root) {
        return app.template_address(named, root);
    });
    t.load(dir.path());
    EXPECT_EQ(
        t.render("pagina.html", {{"url_root", "/pre"}, {"nombre", "José <x>"}, {"filas", {1}}}),
        "<a href=\"/pre/m/paciente/Jos%C3%A9%20%3Cx%3E\"><b "
        "data-url=\"/pre/m/consulta/{consulta_id}/estado\"></b>");
    std::ofstream(dir.file("mala.html")) << "<a href=\"{{#url_for}}medico.nada{{/url_for}}\">";
    EXPECT_THROW(t.load(dir.path()), TemplateError);
}

TEST(UrlFor, StaticAddressesCarryTheVersionOfTheFileAsItIsNow) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.file("js"));
    AppSettings s;
    s.secret_key = "k";
    s.static_folder = dir.path();
    Application app(s);
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before url_for reads it. The version is the first 12 hex digits of the content's SHA-256.
    std::ofstream(dir.file("js/a.js"), std::ios::trunc) << "uno";
    const std::string v1 = util::sha256_hex("uno").substr(0, 12);
    EXPECT_EQ(app.url_for("static", {{"filename", "js/a.js"}}), "/static/js/a.js?v=" + v1);
    EXPECT_EQ(app.url_for("static", {{"filename", "js/a.js"}}, "/c"), "/c/static/js/a.js?v=" + v1);
    // A changed file gets a new address; a missing one, or one outside the folder, none.
    std::ofstream(dir.file("js/a.js"), std::ios::trunc) << "dos, más largo";
    EXPECT_EQ(app.url_for("static", {{"filename", "js/a.js"}}),
              "/static/js/a.js?v=" + util::sha256_hex("dos, más largo").substr(0, 12));
    EXPECT_EQ(app.url_for("static", {{"filename", "js/b.js"}}), "/static/js/b.js");
    EXPECT_EQ(app.url_for("static", {{"filename", "../a.js"}}), "/static/../a.js");
}

TEST(PercentDecode, EscapesAndStrayPercentSigns) {
    // Hex digits count in either case. A percent sign without two of them after it stays as it is,
    // and so does a plus, which means a space in form data but not in a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2Fb%3f%40", "a/b?@"}, {"%41%42", "AB"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz", "%zz"},           {"+", "+"}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(percent_decode(in), out) << in;
}

// A service that routes on the path as sent keeps an escaped "/" inside its parameter; its own
// error answers replace the pages; proxy headers count only when trusted.
TEST(Application, RawPathRoutingErrorAnswersAndProxyTrust) {
    // Each pass flips two settings together: the decoded path with proxy headers trusted, then the
    // raw path with them ignored. The list of trusted proxies is the same in both, so the flag
    // alone decides which address is seen.
    for (const bool raw : {false, true}) {
        AppSettings s;
        s.secret_key = "k";
        s.route_raw_path = raw;
        s.trust_proxy_headers = !raw;
        s.trusted_proxies = {"127.0.0.1"};
        Application app(s);
        app.set_error_responder([](int status) {
            return Response::json(json{{"error", status}}, status);
        });
        app.group("api", "/api")
            .route("/usuarios/{email}/eliminar", {"POST"}, "eliminar", [](Request &r) {
                return Response::json(json{{"email", r.param("email")}, {"addr", r.remote_addr}});
            });
        auto send = [&](const std::string &method, const std::string &raw_path) {
            Request req;
            // dispatch does not get the path from a server here, so both forms are filled in as
            // they would arrive: the one sent and its decoded copy.
            req.method = method;
            req.raw_path = raw_path;
            req.path = percent_decode(raw_path);
            req.remote_addr = "127.0.0.1";
            req.headers.emplace("x-forwarded-for", "203.0.113.5");
            return app.dispatch(req);
        };
        const Response escaped = send("POST", "/api/usuarios/a%2Fb%40x.test/eliminar");
        if (raw) {
            ASSERT_EQ(escaped.status, 200);
            EXPECT_EQ(json::parse(escaped.body),
                      (json{{"email", "a/b@x.test"}, {"addr", "127.0.0.1"}}));
        } else {
            EXPECT_EQ(escaped.status, 404);
            EXPECT_EQ(json::parse(escaped.body)["error"], 404);
            EXPECT_EQ(json::parse(send("POST", "/api/usuarios/b%40x.test/eliminar").body)["addr"],
                      "203.0.113.5");
        }
        // The path exists but takes POST, so the answer is 405 and not 404, and it too comes from
        // the error responder.
        const Response wrong_method = send("GET", "/api/usuarios/b%40x.test/eliminar");
        EXPECT_EQ(wrong_method.status, 405);
        EXPECT_EQ(json::parse(wrong_method.body)["error"], 405);
    }
}

// An error that escapes a handler goes through the application's hook, whatever its type; an
// HttpError keeps its own status; the route group's guard runs before the handler, and a route
// may leave its group's guard.
TEST(Application, EscapingErrorsReachTheHookAndGroupGuardsWrapEveryRoute) {
    AppSettings s;
    s.secret_key = "k";
    Application app(s);
    std::vector<std::string> seen;
    // The hook gets an exception_ptr, not a std::exception, because a handler may throw anything.
    // Rethrowing it is how the real type is recovered, with the last catch for the rest.
    app.set_exception_handler([&](const Request &req, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            seen.push_back(req.path + ": " + e.what());
        } catch (...) {
            seen.push_back(req.path + ": otro");
        }
        return Response::json(json{{"fallo", true}}, 500);
    });
    // A guard receives the handler and returns the one to run in its place. This one drops what it
    // is given, so a route under it can answer nothing but 403.
    const Guard closed = [](Handler) {
        return Handler([](Request &) { return Response::html("no", 403); });
    };
    auto &g = app.group("g", "/g", closed);
    // An empty guard set on the route takes the place of the group's. Without it the request would
    // stop at 403 and the handler would never throw.
    g.route("/std", {"GET"}, "std", [](Request &) -> Response {
         throw std::runtime_error("roto");
     }).guard({});
    g.route("/int", {"GET"}, "int", [](Request &) -> Response { throw 7; }).guard({});
    g.route("/http", {"GET"}, "http", [](Request &) -> Response {
         throw HttpError(404);
     }).guard({});
    g.route("/cerrada", {"GET"}, "cerrada", [](Request &) { return Response::html("sí"); });
    g.route("/abierta", {"GET"}, "abierta", [](Request &) {
         return Response::html("sí");
     }).guard({});
    auto get = [&](const std::string &path) {
        Request req;
        req.method = "GET";
        req.path = req.raw_path = path;
        req.remote_addr = "127.0.0.1";
        return app.dispatch(req);
    };
    EXPECT_EQ(get("/g/std").status, 500);
    const Response thrown = get("/g/int");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(json::parse(thrown.body)["fallo"], true);
    EXPECT_EQ(get("/g/http").status, 404);
    // /g/http is absent although it was requested too: its HttpError became a 404 without passing
    // through the hook.
    EXPECT_EQ(seen, (std::vector<std::string>{"/g/std: roto", "/g/int: otro"}));
    EXPECT_EQ(get("/g/cerrada").status, 403);
    EXPECT_EQ(get("/g/abierta").body, "sí");
}

// Sign-ins kept in memory, as the application keeps them in its own file.
class MemoryStore final : public SessionStore {
  public:
    // The number that comes with the id is ignored and purge does nothing, so an id leaves this
    // store only through remove. Refusals by age therefore have to come from the cookie, not from
    // here.
    void add(const std::string &id, long long) override { ids_.insert(id); }
    bool contains(const std::string &id) const override { return ids_.count(id) > 0; }
    void remove(const std::string &id) override { ids_.erase(id); }
    void purge(long long) override {}

  private:
    std::set<std::string> ids_;
};

// The remember-me cookie brings a user back while it has not expired and its sign-in is open.
TEST(Application, RememberCookieCarriesItsExpiryAndEndsWithItsSignIn) {
    AppSettings s;
    s.secret_key = "k";
    s.session_store = std::make_shared<MemoryStore>();
    Application app(s);
    // The loader accepts any name, so whether /yo finds a user depends on the cookies and the open
    // sign-in alone.
    app.set_user_loader(
        [](const std::string &, const Session &) { return std::make_shared<const Identity>(); });
    auto &g = app.group("g", "");
    g.route("/entrar", {"POST"}, "entrar", [](Request &req) {
        // The last argument asks for the remember cookie in addition to the session one.
        req.app->login_user(req, "ana", true);
        return Response::html("ok");
    });
    g.route("/salir", {"POST"}, "salir", [](Request &req) {
        req.app->logout_user(req);
        return Response::html("ok");
    });
    g.route("/yo", {"GET"}, "yo",
            [](Request &req) { return Response::html(req.user ? "dentro" : "fuera"); });
    auto send = [&](const std::string &method, const std::string &path,
                    const std::string &cookies) {
        Request req;
        req.method = method;
        req.path = req.raw_path = path;
        req.remote_addr = "127.0.0.1";
        if (!cookies.empty())
            req.headers.emplace("cookie", cookies);
        return app.dispatch(req);
    };
    // Returns the value between the equals sign and the first semicolon. For "session=abc; Path=/"
    // the semicolon is at 11, and 11 - 7 - 1 gives the three characters of abc. A cookie that was
    // not set gives an empty string.
    auto cookie_of = [](const Response &r, const std::string &name) {
        for (const auto &[k, v] : r.headers) {
            if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0)
                return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
        }
        return std::string();
    };
    const Response entrada = send("POST", "/entrar", "");
    const std::string remember = cookie_of(entrada, "remember_token");
    const std::string session = cookie_of(entrada, "session");
    ASSERT_FALSE(remember.empty());
    // No session cookie is sent, so the remember cookie has to restore the user by itself.
    EXPECT_EQ(send("GET", "/yo", "remember_token=" + remember).body, "dentro");

    // Expired inside the sealed value, or made for a sign-in that is not open: refused.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Sealed with the application's own codec and the right purpose, so it opens correctly and has
    // to be refused for what it says: e is one second in the past, and x is not a sign-in made in
    // this test.
    const std::string caducada = app.session_codec().seal(
        "remember", json{{"u", "ana"}, {"s", "x"}, {"t", now}, {"e", now - 1}}.dump());
    EXPECT_EQ(send("GET", "/yo", "remember_token=" + caducada).body, "fuera");
    // This value opens as well, but it holds a bare name with neither expiry nor sign-in, so there
    // is nothing to check it against.
    const std::string vieja = app.session_codec().seal("remember", "ana"); // the former plain form
    EXPECT_EQ(send("GET", "/yo", "remember_token=" + vieja).body, "fuera");

    // Signing out sends the session cookie alone, yet it also ends the remember cookie, because
    // both belong to the same sign-in. The old session cookie is refused too, although its seal is
    // still intact: deleting cookies in the browser would not be enough.
    send("POST", "/salir", "session=" + session);
    EXPECT_EQ(send("GET", "/yo", "remember_token=" + remember).body, "fuera");
    EXPECT_EQ(send("GET", "/yo", "session=" + session).body, "fuera");
}

} // namespace
} // namespace ostrevia::web

namespace ostrevia {
namespace {

// What the reader's two callbacks deliver for one part: the header once, then the content gathered
// from as many calls as it takes.
struct ParsedPart {
    web::PartHeader header;
    std::string content;
};

// Feeds `body` to a reader in pieces of `piece` bytes; gives the parts, or nothing when refused.
std::optional<std::vector<ParsedPart>> parse_multipart(const std::string &body, std::size_t piece,
                                                       const std::string &boundary = "XyZ") {
    std::vector<ParsedPart> parts;
    web::MultipartReader reader(
        boundary,
        [&](const web::PartHeader &h) {
            // Opens the part that later data is added to. The data callback uses the last element,
            // so the reader must announce a header before any content.
            parts.push_back({h, ""});
            return true;
        },
        [&](std::string_view data) {
            parts.back().content.append(data);
            return true;
        });
    // piece must be above zero or the loop never advances. substr shortens the last piece by
    // itself: 10 bytes in pieces of 7 go in as 7 and 3.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!reader.feed(std::string_view(body).substr(at, piece)))
            return std::nullopt;
    }
    // A body cut short may contain nothing wrong up to where it stops, so the end has to be
    // checked apart from the feeding.
    if (!reader.complete())
        return std::nullopt;
    return parts;
}

// What a browser, a proxy or a script may send as Accept-Encoding, and whether gzip is taken.
TEST(Compression, AcceptEncodingAdmitsGzipOnlyWithAWeightAboveZero) {
    // Names are compared whole and without regard to case, which is why gzipped fails and GZip
    // passes. A weight of 0.000 is still zero, and the wildcard speaks for gzip only when gzip is
    // not named.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"gzip, deflate, br", true},
        {"br, GZip", true},
        {"gzip;q=0.5", true},
        {"br;q=1.0, gzip;q=0", false},
        {"gzip ; q=0.000", false},
        {"x-gzip", true},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false}, // the named coding's weight wins over the wildcard
        {"br", false},
        {"identity", false},
        {"", false},
        {"gzipped", false},
    };
    for (const auto &[header, expected] : cases) {
        EXPECT_EQ(web::compression::accepts_gzip(header), expected) << header;
    }
}

TEST(Compression, TextIsCompressedAndTheBytesComeBackIntact) {
    // The type is judged without its parameters and without regard to case.
    for (const char *type :
         {"text/html; charset=utf-8", "application/json", "text/css; charset=utf-8",
          "image/svg+xml", "Application/JSON; charset=utf-8"}) {
        EXPECT_TRUE(web::compression::compressible(type)) << type;
    }
    for (const char *type : {"application/pdf", "image/png", "application/octet-stream", ""}) {
        EXPECT_FALSE(web::compression::compressible(type)) << type;
    }
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "Paciente Núñez " + std::to_string(i) + "\n";
    // Besides the long text, an empty one and three bytes with a NUL and invalid UTF-8 show that
    // the data is handled by length and not as a C string.
    for (const std::string &original : {text, std::string(), std::string("\0\x01\xff", 3)}) {
        const auto packed = web::compression::gzip(original);
        ASSERT_TRUE(packed.has_value());
        EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f); // gzip's magic bytes
        EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
        const std::string back = testing::gunzip(*packed);
        EXPECT_EQ(back, original);
        // Only the long text has to shrink. gzip adds at least 18 bytes of header and trailer, so
        // the other two come out larger than they went in.
        if (original.size() > 100000) {
            EXPECT_LT(packed->size(), original.size() / 5);
        }
    }
}

TEST(MultipartReader, PartsComeOutTheSameWhateverTheFeedingPieces) {
    // Content that holds the boundary's text without a line break before it, and a line break at
    // its end that belongs to the content.
    const std::string file = "inicio --XyZ medio\r\n-XyZ\r\nfin\r\n";
    // The line break before a delimiter belongs to the delimiter, so the file keeps its own final
    // one and loses just the one added here. The second delimiter has trailing blanks and the
    // header after it is in lower case; both are allowed. Text before the first delimiter and
    // after the closing one is dropped.
    const std::string body =
        "preambulo ignorado\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"nota\"\r\n\r\ncontrol\r\n"
        "--XyZ  \r\n"
        "content-disposition: form-data; name=\"archivo\"; filename=\"a \\\"b\\\".pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n" +
        file + "\r\n--XyZ--\r\nepílogo";
    // One byte at a time splits every delimiter and header at every position, while body.size()
    // hands over everything at once. The parts must not depend on where the network cuts the data.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
        const auto parts = parse_multipart(body, piece);
        ASSERT_TRUE(parts) << piece;
        ASSERT_EQ(parts->size(), 2u) << piece;
        EXPECT_EQ((*parts)[0].header.name, "nota");
        EXPECT_EQ((*parts)[0].header.filename, "");
        EXPECT_EQ((*parts)[0].content, "control");
        EXPECT_EQ((*parts)[1].header.name, "archivo");
        EXPECT_EQ((*parts)[1].header.filename, "a \"b\".pdf");
        EXPECT_EQ((*parts)[1].header.content_type, "application/pdf");
        EXPECT_EQ((*parts)[1].content, file) << piece;
    }
}

TEST(MultipartReader, MalformedBodiesAreRefused) {
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
    // Each body has one fault, named by its label. The last one has a header of over 9000 bytes,
    // which must be refused so that a part's headers cannot fill memory without end.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"sin delimitador de cierre", part},
        {"parte sin Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--"},
        {"disposición que no es form-data",
         "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--"},
        {"cabecera sin dos puntos", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--"},
        {"basura tras el delimitador",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZx\r\n--XyZ--"},
        {"cabeceras de parte enormes",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Relleno: " +
             std::string(9000, 'r') + "\r\n\r\nv\r\n--XyZ--"},
    };
    for (const auto &[what, body] : cases)
        EXPECT_FALSE(parse_multipart(body, 5)) << what;
    // The same part with its closing delimiter is accepted, so the first case above fails for the
    // missing delimiter and nothing else.
    EXPECT_TRUE(parse_multipart(part + "--XyZ--", 5));
}

TEST(MultipartReader, BoundaryOfTheContentType) {
    using web::MultipartReader;
    EXPECT_EQ(MultipartReader::boundary_of("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(MultipartReader::boundary_of("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""),
              "a b");
    EXPECT_EQ(MultipartReader::boundary_of("multipart/form-data; boundary=abc; charset=utf-8"),
              "abc");
    // No boundary, another media type and a boundary of 71 characters, one above the limit of 70
    // in the MIME standard, all give an empty string.
    EXPECT_EQ(MultipartReader::boundary_of("multipart/form-data"), "");
    EXPECT_EQ(MultipartReader::boundary_of("application/json; boundary=abc"), "");
    EXPECT_EQ(MultipartReader::boundary_of("multipart/form-data; boundary=" + std::string(71, 'b')),
              "");
}

TEST(Digest, FileDigestMatchesTheKnownVectorsAndTheInMemoryOne) {
    testing::TempDir dir;
    // The third content has 204807 bytes, not a round number, so a reader that works in blocks
    // meets several of them and a short last one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(200 * 1024 + 7, 'q'), util::sha256_hex(std::string(200 * 1024 + 7, 'q'))},
    };
    for (const auto &[content, expected] : cases) {
        const std::string path = dir.path() + "/f";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(util::sha256_file_hex(path), expected) << content.size();
    }
    // A file that cannot be opened throws; returning the digest of empty content would make it
    // look like a valid empty file.
    EXPECT_THROW(util::sha256_file_hex(dir.path() + "/no-existe"), std::runtime_error);
}

} // namespace
} // namespace ostrevia
