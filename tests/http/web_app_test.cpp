/*
 * Checks the web layer of the application from the outside: session cookies, role guards, body
 * limits, read deadlines, proxy headers, compression, static files and error pages. The
 * application comes from `create_app` with a `/prueba` group added, whose small handlers answer
 * with what they were given, so a test can compare what was sent with what arrived. Fixture tests
 * start with their own server and talk to it through `client_`, which carries cookies from one
 * request to the next, or through raw connections when a request must be malformed, unfinished or
 * slow. `restart` puts up the server again under other settings, and the `/prueba` routes are
 * still there afterwards. Messages left by a guard stay in the session until a page shows them, so
 * the order of requests matters in the tests that read them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "accounts/decorators.hpp"
#include "app/app_factory.hpp"
#include "support/app_fixture.hpp"
#include "web/compression.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;
using web::Request;
using web::Response;

// The real application with a group of routes that only the tests register.
std::unique_ptr<web::Application> app_with_test_routes(const Config &config) {
    // The normal application is assembled first and the extra group is added to it, so these
    // routes pass through the same sessions, limits and guards as the real ones. The group name is
    // also the prefix for building addresses, as in `prueba.nombre`.
    auto app = create_app(config);
    web::Application *a = app.get();
    auto &t = app->group("prueba", "/prueba");
    auto echo_user = [](Request &req) {
        return Response::html("hola " + user_of(req)->username());
    };
    t.route("/privada", {"GET"}, "privada", a->login_required(echo_user));
    t.route("/medico", {"GET"}, "medico", decorators::role_required({"medico"}, echo_user));
    t.route("/turnos", {"GET"}, "turnos",
            decorators::role_required({"secretaria", "admin", "medico"}, echo_user));
    t.route("/admin", {"GET"}, "admin", decorators::admin_required(echo_user));
    t.route("/historias", {"GET"}, "historias", decorators::medico_or_admin(echo_user));
    // `largo` answers with the length of the field instead of its text, which keeps the reply
    // short when the test sends 100 KB. `falta` asks for a field the test never sends, to show
    // that an absent field reads as an empty string.
    t.route("/form", {"POST"}, "form", [](Request &req) {
        return Response::json({{"campo", req.form("campo")},
                               {"largo", req.form("largo").size()},
                               {"falta", req.form("no_existe")},
                               {"q", req.query("q")}});
    });
    // `f` is null when the form has no file under that name, so each value has a fallback.
    // Existence and content are looked at here, inside the handler, because the stored file is
    // gone once the request has been answered.
    t.route("/subir", {"POST"}, "subir", [](Request &req) {
        const auto *f = req.file("archivo");
        return Response::json({{"nota", req.form("nota")},
                               {"ruta", f ? f->path : ""},
                               {"existe", f && std::filesystem::exists(f->path)},
                               {"nombre", f ? f->filename : ""},
                               {"tipo", f ? f->content_type : ""},
                               {"bytes", f ? f->size : 0},
                               {"contenido", f ? f->read() : ""}});
    });
    // A limit of 1024 bytes for this route alone, far below what the other routes accept, so that
    // a few kilobytes are enough to go over it. The reply counts fields and files to show that an
    // accepted body was also parsed.
    t.route("/chica", {"POST"}, "chica", [](Request &req) {
         return Response::json(
             {{"campos", req.form_params.size()}, {"archivos", req.files.size()}});
     }).max_body(1024);
    // The check in `before_body` sees only the headers. Returning `nullopt` lets the body be read
    // and the handler run; returning a response ends the request there, so the 401 has to arrive
    // even if the client sends no body.
    t.route("/protegida", {"POST"}, "protegida", [](Request &req) {
         return Response::json({{"bytes", req.body.size()}});
     }).before_body([](Request &req) -> std::optional<Response> {
        if (req.header("x-clave") == "abierta")
            return std::nullopt;
        return Response::json({{"error", "sin clave"}}, 401);
    });
    // The limit names POST only, so GET requests to the same address are not counted. The rate
    // test relies on both halves of this.
    t.route("/limitada", {"GET", "POST"}, "limitada", [](Request &) {
         return Response::html("ok");
     }).limit("10 per minute", {"POST"});
    // The name holds a slash and a letter outside ASCII, so the address is right only if the
    // parameter is escaped as a single path segment.
    t.route("/ir", {"GET"}, "ir", [](Request &req) {
        req.flash("Listo", "success");
        return Response::redirect(req.url_for("prueba.nombre", {{"nombre", "Ana/Ñ"}}));
    });
    t.route("/nombre/{nombre}", {"GET"}, "nombre", [](Request &req) {
        return Response::json({{"nombre", req.param("nombre")}});
    });
    t.route("/id/{n:int}", {"GET"}, "id", [](Request &req) {
        return Response::json({{"n", req.param_int("n")}});
    });
    // A `path` parameter takes the slashes too, while a plain one stops at the first:
    // `/ruta/a/b/c` gives `a/b/c`, but `/nombre/Ana/x` matches nothing.
    t.route("/ruta/{resto:path}", {"GET"}, "ruta", [](Request &req) {
        return Response::json({{"resto", req.param("resto")}});
    });
    // Shows who the application believes the client is once the proxy headers have been accepted
    // or ignored. `login` is built with `url_for`, so it also shows the path prefix in force.
    t.route("/cliente", {"GET"}, "cliente", [](Request &req) {
        return Response::json({{"addr", req.remote_addr},
                               {"scheme", req.scheme},
                               {"host", req.host},
                               {"login", req.url_for("auth.login")}});
    });
    // Quotes and accented letters in the name force both forms of the download header: an ASCII
    // fallback and the percent-encoded UTF-8 name.
    t.route("/descarga", {"GET"}, "descarga", [](Request &) {
        return Response::file("%PDF-1.4", "application/pdf", "Historia \"José\" Núñez.pdf", true);
    });
    // The exception text contains a word that the error test searches for in the page, to prove
    // that internal details stay out of the answer.
    t.route("/falla", {"GET"}, "falla",
            [](Request &) -> Response { throw std::runtime_error("detalle interno secreto"); });
    // This handler writes to the session, so its answer carries a `Set-Cookie`. The tests use that
    // to inspect the cookie's flags and, when the header is absent, to tell that the handler did
    // not run.
    t.route("/sesion", {"POST"}, "sesion", [](Request &req) {
        req.session.set("dato", req.form("dato"));
        return Response::html("ok");
    });
    return app;
}

// Gives each test a fresh server that includes the `/prueba` routes, with shortcuts to sign in
// under a role and to read pending messages.
class WebAppTest : public testing::AppTest {
  protected:
    void SetUp() override {
        // The expired-cookie test signs a cookie with this same key. If the two stop matching,
        // that cookie is refused for its signature and the test no longer says anything about age.
        start({.env = {{"SECRET_KEY", "clave-de-prueba"}}, .make_app = app_with_test_routes});
    }

    void sign_in_with_role(const std::string &role) { sign_in_as("ana@x.test", role); }

    // The messages shown by the next page that displays flashes.
    std::string next_flashes() {
        // Showing the messages also uses them up: a second call returns none of those the first
        // one gave. Call it once for each thing to check, and keep the result if it is needed
        // again.
        return testing::shown_flashes(client_->get("/iniciosesion").body);
    }
};

// These checks need no server, only the assembly of the application, so the test does without the
// fixture and installs its own configuration in temporary folders.
TEST(AppAssembly, TheAccountStoreIsReadyAtStartAndABadDatabaseStopsTheStart) {
    testing::TempDir dir;
    auto config = testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    const auto app = create_app(*config);
    EXPECT_TRUE(std::filesystem::exists(config->USERS_DATABASE_PATH));

    testing::TempDir other;
    // Nothing is expected to listen on port 1 of this machine, so the connection fails, and
    // `connect_timeout=2` bounds the wait if it is not refused at once.
    config = testing::install_test_config(
        other.path(), {{"SECRET_KEY", "k"},
                       {"DATABASE_BACKEND", "postgresql"},
                       {"POSTGRES_DSN", "host=127.0.0.1 port=1 dbname=x connect_timeout=2"}});
    // Reaching `FAIL` means the start went ahead without its account store. Only the beginning of
    // the message is compared, since what follows the colon depends on the cause of the failure.
    try {
        create_app(*config);
        FAIL() << "arrancó sin base de cuentas";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("No se pudo abrir la base de cuentas: ", 0), 0u)
            << e.what();
    }
}

TEST_F(WebAppTest, StartPageSendsAnonymousVisitorsToSignIn) {
    const HttpResult home = client_->get("/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.header("location"), "/iniciosesion");
    // Following the redirect shows that the address in `Location` really leads to a working form,
    // not just that the header has the expected text.
    const HttpResult login = client_->follow(home);
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("<form method=\"post\" action=\"/iniciosesion\""), std::string::npos);
    EXPECT_NE(login.body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(client_->get("/no/existe").status, 404);
    EXPECT_NE(client_->get("/no/existe").body.find("Página no encontrada"), std::string::npos);
}

TEST_F(WebAppTest, SignInRequiredRedirectsWithMessage) {
    const HttpResult r = client_->get("/prueba/privada");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    const std::string page = next_flashes();
    EXPECT_NE(page.find("flash-message\">Por favor inicie sesión para acceder"), std::string::npos);
    EXPECT_EQ(next_flashes().find("Por favor inicie sesión"), std::string::npos); // shown once

    sign_in_with_role("secretaria");
    EXPECT_EQ(client_->get("/prueba/privada").body, "hola ana@x.test");
}

TEST_F(WebAppTest, RoleGuards) {
    // One visit by one role. An empty `role` leaves the client signed out, and a null `flash`
    // means that the visit must leave no message behind.
    struct Case {
        const char *role; // "" = anonymous
        const char *path;
        int status;
        const char *category;
        const char *flash;
    };
    // The rows include the combinations that are easy to assume wrongly: an administrator is
    // refused on a route reserved for `medico`, because `role_required` admits only the roles it
    // lists, while `medico_or_admin` admits both.
    const std::vector<Case> cases = {
        {"", "/prueba/admin", 302, "warning", "Debe iniciar sesión para acceder"},
        {"", "/prueba/medico", 302, "warning", "Debe iniciar sesión para acceder"},
        {"secretaria", "/prueba/medico", 403, "danger",
         "No tiene permisos para acceder a esta sección"},
        {"admin", "/prueba/medico", 403, "danger", "No tiene permisos para acceder a esta sección"},
        {"medico", "/prueba/medico", 200, nullptr, nullptr},
        {"medico", "/prueba/turnos", 200, nullptr, nullptr},
        {"secretaria", "/prueba/turnos", 200, nullptr, nullptr},
        {"medico", "/prueba/admin", 403, "danger", "Esta sección es solo para administradores"},
        {"admin", "/prueba/admin", 200, nullptr, nullptr},
        {"secretaria", "/prueba/historias", 403, "danger",
         "No tiene permisos para ver historias clínicas"},
        {"admin", "/prueba/historias", 200, nullptr, nullptr},
        {"medico", "/prueba/historias", 200, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Cookies hold both the identity and the pending messages. Without this, a row would start
        // with the role of the row before, and the signed-out rows would depend on their position
        // in the table.
        client_->clear_cookies();
        if (*c.role)
            sign_in_with_role(c.role);
        const HttpResult r = client_->get(c.path);
        EXPECT_EQ(r.status, c.status) << c.role << " " << c.path;
        if (c.status == 302) {
            EXPECT_EQ(r.header("location"), "/iniciosesion");
        } else if (c.status == 403) {
            EXPECT_NE(r.body.find("Acceso denegado"), std::string::npos);
        } else {
            EXPECT_EQ(r.body, "hola ana@x.test");
        }
        // The guard's message waits in the session for the next page that shows messages.
        if (c.flash) {
            // The whole list is compared, so a guard that left its message twice, or added
            // another, would fail as well.
            EXPECT_EQ(flashes(), (std::vector<testing::Flash>{{c.category, c.flash}})) << c.path;
        } else {
            EXPECT_TRUE(flashes().empty()) << c.path;
        }
    }
}

TEST_F(WebAppTest, AnonymousGuardFlashesAreShownOnTheSignInPage) {
    EXPECT_EQ(client_->get("/prueba/admin").status, 302);
    EXPECT_NE(next_flashes().find("flash-warning\">Debe iniciar sesión para acceder"),
              std::string::npos);
}

TEST_F(WebAppTest, BrokenOrExpiredSessionCookiesMeanAnonymous) {
    // A valid cookie for a user with a role, used as the base for the altered ones. Each variant
    // differs from it in one respect, so the refusal can be put down to that.
    const std::string good =
        testing::make_session_cookie(server().app(), testing::signed_in_session("a", "medico"));
    std::string tampered = good;
    // The replacement depends on the current character so that the cookie always changes; writing
    // a fixed `x` would leave it intact whenever an `x` was already there.
    tampered[10] = tampered[10] == 'x' ? 'y' : 'x';
    const web::SessionCodec expired_codec("clave-de-prueba", std::chrono::hours(8));
    // Signed nine hours ago with a lifetime of eight, so it is one hour past its end. The key and
    // the contents are good, which leaves age as the only reason to refuse it.
    const std::string expired =
        expired_codec.encode(testing::signed_in_session("a", "medico"),
                             std::chrono::system_clock::now() - std::chrono::hours(9));
    for (const std::string &cookie :
         {tampered, good.substr(0, good.size() / 2), expired, std::string("%%%")}) {
        client_->clear_cookies();
        client_->set_cookie("session", cookie);
        const HttpResult r = client_->get("/prueba/privada");
        EXPECT_EQ(r.status, 302) << cookie;
        EXPECT_EQ(r.header("location"), "/iniciosesion");
    }
    // Without `role` the session is anonymous even with a user id.
    client_->clear_cookies();
    // The signature is valid here, so the refusal comes from the contents: a user id alone is not
    // enough to count as signed in.
    client_->set_cookie("session",
                        testing::make_session_cookie(server().app(), {{"_user_id", "a"}}));
    EXPECT_EQ(client_->get("/prueba/privada").status, 302);
}

TEST_F(WebAppTest, SessionCookieFlagsAndSecureSetting) {
    const HttpResult r = client_->post_form("/prueba/sesion", {{"dato", "x"}});
    // `Max-Age=28800` is 8 × 3600 seconds, the same eight hours used as the session lifetime in
    // the expired-cookie test. Change one together with the other.
    const auto cookies = r.set_cookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].rfind("session=", 0), 0u);
    EXPECT_NE(cookies[0].find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookies[0].find("; SameSite=Lax"), std::string::npos);
    EXPECT_NE(cookies[0].find("; Max-Age=28800"), std::string::npos);
    EXPECT_EQ(cookies[0].find("Secure"), std::string::npos);

    // `Secure` makes browsers send the cookie over HTTPS only, so it is a setting: with it on, a
    // site served over plain HTTP would lose its sessions. The first half of the test checks that
    // it is absent by default.
    restart({{"SESSION_COOKIE_SECURE", "True"}});
    const auto secure = client_->post_form("/prueba/sesion", {{"dato", "x"}}).set_cookies();
    ASSERT_EQ(secure.size(), 1u);
    EXPECT_NE(secure[0].find("; Secure"), std::string::npos);
}

TEST_F(WebAppTest, FormsQueriesAndUploads) {
    // 102400 bytes in a single field, to show that an ordinary form is not cut short at a size
    // meant for small fields. The query string travels percent-encoded beside it and must come out
    // as UTF-8 text.
    const std::string long_text(100 * 1024, 'a');
    const HttpResult r = client_->post_form("/prueba/form?q=b%C3%BAsqueda",
                                            {{"campo", "José & María"}, {"largo", long_text}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = r.json();
    EXPECT_EQ(j["campo"], "José & María");
    EXPECT_EQ(j["largo"], long_text.size());
    EXPECT_EQ(j["falta"], "");
    EXPECT_EQ(j["q"], "búsqueda");

    const HttpResult up = client_->post_multipart(
        "/prueba/subir", {{"nota", "control"}},
        {{"archivo", "estudio ñ.pdf", "application/pdf", std::string(300 * 1024, '\x01')}});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(up.json()["nota"], "control");
    EXPECT_EQ(up.json()["nombre"], "estudio ñ.pdf");
    EXPECT_EQ(up.json()["tipo"], "application/pdf");
    EXPECT_EQ(up.json()["bytes"], 300 * 1024);
}

// A multipart body by hand: `parts` text fields named c0, c1, ... each holding `value`.
std::string multipart_fields(int parts, const std::string &value, bool closed = true) {
    // The boundary is fixed as `B` and must match the one in the `Content-Type` the caller sends.
    // With `closed` false the final `--B--` is left out, which makes the body look cut off. An
    // empty `value` still costs 52 bytes for a part with a one-digit index, all of it framing.
    std::string body;
    for (int i = 0; i < parts; ++i) {
        body += "--B\r\nContent-Disposition: form-data; name=\"c" + std::to_string(i) +
                "\"\r\n\r\n" + value + "\r\n";
    }
    return body + (closed ? "--B--\r\n" : "");
}

// Encodes a body in HTTP chunks of at most 4096 bytes: the size in hexadecimal, the data, and a
// zero-sized chunk to finish. A body of 2002 bytes becomes one chunk headed `7d2`. No total length
// is announced, so the server can only find out that a body is too large while it arrives.
std::string chunked(const std::string &body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string post_head(const std::string &path, const std::string &type,
                      const std::string &length_header, const std::string &extra = "") {
    // Writes the request line and headers up to the blank line, without a body. The caller
    // supplies the length header and may declare more than it sends. `length_header` goes without
    // a line ending, but `extra` must bring its own `\r\n` on each line, or the headers never
    // finish.
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type + "\r\n" +
           length_header + "\r\n" + extra + "\r\n";
}

TEST_F(WebAppTest, EachRouteBoundsItsBodyAsItArrivesCountingMultipartFraming) {
    using namespace std::chrono_literals;
    const std::string form = "application/x-www-form-urlencoded";
    const std::string multi = "multipart/form-data; boundary=B";
    struct Case {
        const char *what;
        std::string request;
        int status;
    };
    // The sizes are chosen around the 1024-byte limit. Forty empty parts take 2117 bytes although
    // they carry no data, so they must be refused; three parts with one letter take 166 and pass.
    // The 1001 parts sent to `/prueba/subir` add up to about 54 KB, well under what that route
    // accepts in other tests, so there it is the number of parts that is refused and not the size.
    const std::vector<Case> cases = {
        {"a small form", post_head("/prueba/chica", form, "Content-Length: 7") + "a=1&b=2", 200},
        {"a declared length over the route's limit, answered before any body is sent",
         post_head("/prueba/chica", form, "Content-Length: 10000000"), 413},
        {"a chunked body over the limit",
         post_head("/prueba/chica", form, "Transfer-Encoding: chunked") +
             chunked("a=" + std::string(2000, 'x')),
         413},
        // Empty fields: only part headers and delimiters, which count as well.
        {"a chunked multipart body made of part headers",
         post_head("/prueba/chica", multi, "Transfer-Encoding: chunked") +
             chunked(multipart_fields(40, "")),
         413},
        {"a small multipart form",
         post_head("/prueba/chica", multi, "Transfer-Encoding: chunked") +
             chunked(multipart_fields(3, "v")),
         200},
        {"more parts than a form may have",
         post_head("/prueba/subir", multi, "Transfer-Encoding: chunked") +
             chunked(multipart_fields(1001, "")),
         413},
        {"a multipart body without its closing delimiter",
         post_head("/prueba/subir", multi, "Transfer-Encoding: chunked") +
             chunked(multipart_fields(2, "v", false)),
         400},
        {"a multipart type without a boundary",
         post_head("/prueba/subir", "multipart/form-data", "Content-Length: 4") + "abcd", 400},
        {"a refusal before the body: the declared megabyte is never sent",
         post_head("/prueba/protegida", "application/octet-stream", "Content-Length: 1000000"),
         401},
        {"the same route with its check passed",
         post_head("/prueba/protegida", "application/octet-stream", "Content-Length: 3",
                   "X-Clave: abierta\r\n") +
             "abc",
         200},
    };
    for (const auto &c : cases) {
        // A new connection for each case, since a refusal may close it. For the cases that
        // announce a body and never send it, an answer within the wait shows that the decision was
        // taken from the headers alone.
        testing::RawConnection conn(server().port());
        conn.send(c.request);
        std::string answer;
        // Refused requests close the connection; accepted ones stay open for the next request.
        conn.closed_within(3s, &answer);
        EXPECT_EQ(testing::RawConnection::status_of(answer), c.status) << c.what << "\n"
                                                                       << answer.substr(0, 300);
    }
    // The server still answers after every refusal.
    EXPECT_EQ(client_->get("/iniciosesion").status, 200);
}

TEST_F(WebAppTest, UploadedFilesWaitInTheUploadFolderOnlyWhileTheRequestLasts) {
    const HttpResult up = client_->post_multipart(
        "/prueba/subir", {{"nota", "n"}},
        {{"archivo", "placa.png", "image/png", std::string(40000, '\x7f')}});
    ASSERT_EQ(up.status, 200) << up.body;
    // The path comes from the handler, which saw the file while the request was running. Checking
    // the same path after the answer shows that the file was removed and that no later request can
    // count on it.
    const std::string path = up.json()["ruta"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(),
              std::filesystem::path(config().DATA_DIR) / ".uploads");
    EXPECT_TRUE(up.json()["existe"]);
    EXPECT_EQ(up.json()["contenido"], std::string(40000, '\x7f'));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(WebAppTest, SlowClientsAreCutOffAtTheReadDeadlineAndTheServerKeepsAnswering) {
    using namespace std::chrono_literals;
    // More half-sent requests than the server has workers, from an address allowed to hold them
    // all (the per-address bound is tested in connection_limits_test).
    restart({{"REQUEST_READ_DEADLINE", "1"}, {"MAX_CONNECTIONS_PER_ADDRESS", "1000"}});
    // Each request stops in the middle of a header, so none of them can reach a handler and each
    // one occupies its connection until the deadline. The pointers let the vector grow without
    // moving an open connection.
    std::vector<std::unique_ptr<testing::RawConnection>> slow;
    for (int i = 0; i < 220; ++i) {
        slow.push_back(std::make_unique<testing::RawConnection>(server().port()));
        slow.back()->send("GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lento: ");
    }
    testing::RawConnection slow_body(server().port());
    // The other way of being slow: the headers are complete, but only 9 of the 1000 declared bytes
    // arrive. The deadline must also cover the wait for a body.
    slow_body.send(
        post_head("/prueba/form", "application/x-www-form-urlencoded", "Content-Length: 1000") +
        "campo=abc");
    // The waits follow one another while all the connections keep ageing, so the long margin
    // leaves room for those that had to queue for a free worker.
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->closed_within(20s)) << "conexión " << i;
    }
    std::string answer;
    EXPECT_TRUE(slow_body.closed_within(5s, &answer));
    EXPECT_EQ(answer, ""); // cut off: its connection is shut
    EXPECT_EQ(client_->get("/iniciosesion").status, 200);

    // A large body may take longer than the deadline as long as it keeps arriving.
    testing::RawConnection steady(server().port());
    const std::size_t total = 150 * 1024;
    steady.send(post_head("/prueba/form", "application/x-www-form-urlencoded",
                          "Content-Length: " + std::to_string(total)) +
                "campo=");
    // Starts at 6 because `campo=` is already part of the body. The total has to match the
    // declared 153600 bytes exactly, or the server would go on waiting for the rest.
    std::size_t sent = 6;
    while (sent < total) {
        // Pieces of 15360 bytes need ten rounds, and with 200 ms after each the body takes at
        // least two seconds, twice the deadline of one. The request succeeds only if arriving data
        // keeps extending the time allowed.
        const std::size_t piece = std::min<std::size_t>(15 * 1024, total - sent);
        ASSERT_TRUE(steady.send(std::string(piece, 'x')));
        sent += piece;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(testing::RawConnection::status_of(steady.read_all(3s)), 200);
}

TEST_F(WebAppTest, BodiesOverTheLimitGet413) {
    // One byte more than 16 MB. The route is the one that writes to the session, so the missing
    // cookie below tells a refusal made before the handler from one made after it.
    const std::string big(16 * 1024 * 1024 + 1, 'x');
    const HttpResult r = client_->post_body("/prueba/sesion", big, "application/octet-stream");
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("supera el tamaño máximo"), std::string::npos);
    EXPECT_TRUE(r.set_cookies().empty()); // the handler never ran
}

// A GET, HEAD or OPTIONS request has no body: one that declares a body is answered as soon as its
// headers are in, the body never read (these clients never send it), and its connection closed.
TEST_F(WebAppTest, RequestsWithoutABodyThatDeclareOneAreRefusedUnread) {
    using namespace std::chrono_literals;
    struct Case {
        std::string method, framing;
    };
    const std::vector<Case> cases = {
        {"GET", "Content-Length: 268435456"},
        {"GET", "Transfer-Encoding: chunked"},
        {"HEAD", "Content-Length: 1000000"},
        {"OPTIONS", "Content-Length: 1000000"},
    };
    for (const auto &c : cases) {
        testing::RawConnection conn(server().port());
        // The request does not ask for the connection to be closed, so the close seen below is the
        // server's own decision. It has to close: bytes of the unread body could otherwise be
        // taken for the next request.
        conn.send(c.method + " /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing +
                  "\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(conn.closed_within(3s, &answer)) << c.method << " " << c.framing;
        EXPECT_EQ(testing::RawConnection::status_of(answer), 400)
            << c.method << " " << c.framing << "\n"
            << answer;
        // The text is looked for only in the GET answers; an answer to HEAD carries no body to
        // search.
        if (c.method == "GET") {
            EXPECT_NE(answer.find("La solicitud no es válida."), std::string::npos) << answer;
        }
    }
    // An empty body is no body.
    testing::RawConnection empty(server().port());
    // Here the client does ask for the close, because `read_all` would otherwise wait on a
    // connection kept open for another request.
    empty.send("GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
               "close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(testing::RawConnection::status_of(empty.read_all(5s)), 200);
}

// A guarded route turns a visitor away as soon as the headers are in: the answer comes without
// the body ever being sent, and nothing reaches the upload folder. The cross-site refusal still
// comes first.
TEST_F(WebAppTest, AGuardRefusesBeforeTheBodyIsRead) {
    using namespace std::chrono_literals;
    const std::string multi = "multipart/form-data; boundary=B";
    const std::string form = "application/x-www-form-urlencoded";
    // Fifteen million bytes is below the general limit tested with 16 MB, so a refusal cannot be
    // put down to size: it has to come from the guard.
    const std::string several_mb = "Content-Length: 15000000";
    // Returns a complete header line with its `\r\n`, as `post_head` expects in `extra`. The
    // cookie is made with the running application, so its signature is valid and only the role
    // decides the outcome.
    auto cookie_of = [&](const std::string &role) {
        return "Cookie: session=" +
               testing::make_session_cookie(server().app(),
                                            testing::signed_in_session("ana@x.test", role)) +
               "\r\n";
    };
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string shows; // in the answer
    };
    // `shows` is searched in the whole answer, headers included, so one column serves for
    // redirects, cookies and page text. The cross-site row carries no session: if the guard ran
    // first it would give a 302, so the 403 proves the order of the two checks.
    const std::vector<Case> cases = {
        {"an anonymous upload to the administration",
         post_head("/admin/usuarios/crear", multi, several_mb), 302, "Location: /iniciosesion"},
        {"an anonymous form to the administration",
         post_head("/admin/usuarios/crear", form, several_mb), 302, "Location: /iniciosesion"},
        {"the guard's message travels in the session",
         post_head("/admin/usuarios/crear", multi, several_mb), 302, "Set-Cookie: session="},
        {"a doctor in the administration",
         post_head("/admin/usuarios/crear", multi, several_mb, cookie_of("medico")), 403,
         "Acceso denegado"},
        {"a secretary uploading a study",
         post_head("/consulta/1/estudios/subir", multi, several_mb, cookie_of("secretaria")), 403,
         "Acceso denegado"},
        {"an anonymous sign-out form", post_head("/logout", form, several_mb), 302,
         "Location: /iniciosesion"},
        {"a form from another site",
         post_head("/admin/usuarios/crear", multi, several_mb, "Sec-Fetch-Site: cross-site\r\n"),
         403, "Solicitud rechazada"},
    };
    for (const auto &c : cases) {
        testing::RawConnection conn(server().port());
        conn.send(c.request);
        std::string answer;
        EXPECT_TRUE(conn.closed_within(3s, &answer)) << c.what;
        EXPECT_EQ(testing::RawConnection::status_of(answer), c.status) << c.what << "\n"
                                                                       << answer.substr(0, 400);
        EXPECT_NE(answer.find(c.shows), std::string::npos) << c.what << "\n"
                                                           << answer.substr(0, 400);
    }
    // Checked once after all the cases, so a single leftover from any of them fails the test.
    // `is_empty` throws if the folder is missing, so the folder itself must exist too.
    EXPECT_TRUE(std::filesystem::is_empty(config().DATA_DIR + "/.uploads"));
}

// The server's sockets (the listening one, each accepted connection and the copy its read
// deadline keeps) are close-on-exec: a program the server starts holds none of them.
TEST_F(WebAppTest, TheServersSocketsAreClosedOnExec) {
    testing::RawConnection conn(server().port());
    conn.send(
        "GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // half a request: its worker waits
    // The server runs inside the test process, so its descriptors are listed in `/proc/self/fd`.
    // They are recognised by their local port: accepted connections share the listening port,
    // while the client end of `conn` has a port of its own and is left out.
    auto server_sockets = [&] {
        std::map<int, bool> found; // descriptor -> close-on-exec
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in address{};
            socklen_t length = sizeof address;
            // `getsockname` fails on descriptors that are not sockets, such as files and the
            // directory being read, and those are skipped. The family is checked before the port
            // because the port field has its meaning only for an IPv4 address.
            if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
                address.sin_family != AF_INET || ntohs(address.sin_port) != server().port()) {
                continue;
            }
            found[fd] = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
        return found;
    };
    std::map<int, bool> sockets;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Accepting the connection happens in another thread, some time after `send` returns, so the
    // sockets are counted again every 20 ms until three appear or five seconds pass.
    while ((sockets = server_sockets()).size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(sockets.size(), 3u) << "listening, accepted and the deadline's copy";
    for (const auto &[fd, cloexec] : sockets)
        EXPECT_TRUE(cloexec) << "descriptor " << fd;
}

// Without TRUSTED_PROXIES no address is a proxy: a local program cannot pick the address its
// sign-in attempts are counted under. Configured, the proxy's header names the client.
TEST_F(WebAppTest, ProxyHeadersCountOnlyWhenTheProxyIsConfigured) {
    for (const bool configured : {false, true}) {
        std::map<std::string, std::string> env;
        if (configured)
            env["TRUSTED_PROXIES"] = "127.0.0.1";
        restart(env);
        EXPECT_EQ(
            client_->get("/prueba/cliente", {{"X-Forwarded-For", "203.0.113.9"}}).json()["addr"],
            configured ? "203.0.113.9" : "127.0.0.1");
        for (int i = 0; i < 10; ++i) {
            const HttpResult r =
                client_->post_form("/iniciosesion", {{"username", ""}, {"password", ""}},
                                   {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}});
            EXPECT_EQ(r.status, 200) << i;
        }
        // The eleventh attempt. Without a proxy the ten before it used up the allowance of the one
        // real address, hence 429; with a proxy this address is new and gets 200. Empty
        // credentials count as attempts too.
        const HttpResult next =
            client_->post_form("/iniciosesion", {{"username", ""}, {"password", ""}},
                               {{"X-Forwarded-For", "203.0.113.99"}});
        EXPECT_EQ(next.status, configured ? 200 : 429) << configured;
    }
}

TEST_F(WebAppTest, RateLimitPerClientAddressThroughOneProxyHop) {
    restart({{"TRUSTED_PROXIES", "127.0.0.1"}});
    for (int i = 0; i < 10; ++i) {
        // The client chooses the left part; our proxy appends the real address on the right.
        const auto r =
            client_->post_form("/prueba/limitada", {},
                               {{"X-Forwarded-For", "1.1.1." + std::to_string(i) + ", 10.0.0.5"}});
        EXPECT_EQ(r.status, 200) << i;
    }
    // The eleventh POST arrives with yet another left part but the same right one, and is refused.
    // If the left part were used as the address, each request would look like a new client and the
    // limit would never apply. The two requests after it show that the count belongs to POST and
    // to that single address.
    const HttpResult over =
        client_->post_form("/prueba/limitada", {}, {{"X-Forwarded-For", "9.9.9.9, 10.0.0.5"}});
    EXPECT_EQ(over.status, 429);
    EXPECT_NE(over.body.find("Demasiadas solicitudes"), std::string::npos);
    EXPECT_EQ(client_->get("/prueba/limitada", {{"X-Forwarded-For", "10.0.0.5"}}).status,
              200); // GET not limited
    EXPECT_EQ(client_->post_form("/prueba/limitada", {}, {{"X-Forwarded-For", "10.0.0.6"}}).status,
              200);
}

TEST_F(WebAppTest, ProxyHeadersAndPrefix) {
    restart({{"TRUSTED_PROXIES", "127.0.0.1"}});
    const HttpResult r =
        client_->get("/prueba/cliente", {{"X-Forwarded-For", "6.6.6.6, 192.168.1.20"},
                                         {"X-Forwarded-Proto", "http, https"},
                                         {"X-Forwarded-Host", "clinica.example"},
                                         {"X-Forwarded-Prefix", "/Ostrevia/"}});
    const json j = r.json();
    EXPECT_EQ(j["addr"], "192.168.1.20");
    EXPECT_EQ(j["scheme"], "https");
    EXPECT_EQ(j["host"], "clinica.example");
    EXPECT_EQ(j["login"], "/Ostrevia/iniciosesion");
    // The prefix must reach each kind of address the application writes: redirects, form targets
    // and links to static files. One left without it would lead outside the path under which the
    // proxy publishes the site.
    EXPECT_EQ(client_->get("/", {{"X-Forwarded-Prefix", "/Ostrevia"}}).header("location"),
              "/Ostrevia/iniciosesion");
    const std::string page =
        client_->get("/iniciosesion", {{"X-Forwarded-Prefix", "/Ostrevia"}}).body;
    EXPECT_NE(page.find("action=\"/Ostrevia/iniciosesion\""), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        page, std::regex(R"(href="/Ostrevia/static/css/ostrevia\.css\?v=[0-9a-f]{12}")")));
}

TEST_F(WebAppTest, ProxyHeadersCountOnlyFromATrustedProxyAndThePrefixIsAPlainPath) {
    restart({{"TRUSTED_PROXIES", "10.9.9.9, 10.9.9.10"}});
    const json j = client_
                       ->get("/prueba/cliente", {{"X-Forwarded-For", "6.6.6.6"},
                                                 {"X-Forwarded-Host", "otro.example"},
                                                 {"X-Forwarded-Prefix", "/Ostrevia"}})
                       .json();
    EXPECT_EQ(j["addr"], "127.0.0.1");
    EXPECT_NE(j["host"], "otro.example");
    EXPECT_EQ(j["login"], "/iniciosesion");

    restart({{"TRUSTED_PROXIES", "127.0.0.1"}});
    // The prefix goes at the start of redirects, where `//host` means another site and browsers
    // read a backslash as a slash. A value that is not a plain path is dropped whole instead of
    // being repaired, and the redirect stays local.
    for (const std::string prefix :
         {"//evil.example", "/a//b", "/\\evil.example", "https://evil.example", "/a b"}) {
        EXPECT_EQ(client_->get("/", {{"X-Forwarded-Prefix", prefix}}).header("location"),
                  "/iniciosesion")
            << prefix;
    }
    EXPECT_EQ(client_->get("/", {{"X-Forwarded-Prefix", "/clinica-1/ostrevia"}}).header("location"),
              "/clinica-1/ostrevia/iniciosesion");
}

TEST_F(WebAppTest, RouteParametersAndEncodedRedirects) {
    const HttpResult r = testing::raw_get(server().port(), "/prueba/ir");
    // The slash becomes `%2F` and `Ñ` its two UTF-8 bytes, `%C3%91`. Left as it is, the slash
    // would split the name into two segments and the redirect would match no route.
    EXPECT_EQ(r.header("location"), "/prueba/nombre/Ana%2F%C3%91");
    EXPECT_EQ(client_->get("/prueba/nombre/Jos%C3%A9%20P%C3%A9rez").json()["nombre"], "José Pérez");
    // An escaped "/" stays inside its one segment.
    EXPECT_EQ(client_->get("/prueba/nombre/Ana%2F%C3%91").json()["nombre"], "Ana/Ñ");
    EXPECT_EQ(client_->get("/prueba/nombre/Ana/x").status, 404);
    EXPECT_EQ(client_->get("/prueba/id/42").json()["n"], 42);
    EXPECT_EQ(client_->get("/prueba/id/4a").status, 404);
    EXPECT_EQ(client_->get("/prueba/ruta/a/b/c").json()["resto"], "a/b/c");
    // The address exists but not for this method, so the answer is 405 and not the 404 of an
    // unknown address.
    EXPECT_EQ(client_->post_form("/prueba/id/42", {}).status, 405);
}

// Text answers go out in gzip when the client takes it, and as they are otherwise: never in the
// HTTP library's own brotli, whose slowest setting took seconds for the desk's list.
TEST_F(WebAppTest, TextAnswersAreGzippedOnlyForClientsThatTakeIt) {
    const std::string js = testing::raw_get(server().port(), "/static/js/agenda.js").body;
    // A text below the minimum size is not worth compressing, so these two must exceed it for the
    // gzip cases to mean anything. The requests without `Accept-Encoding` give the plain versions
    // used for comparison.
    ASSERT_GT(js.size(), web::compression::kMinimumSize);
    const HttpResult plain_page = testing::raw_get(server().port(), "/iniciosesion");
    ASSERT_EQ(plain_page.status, 200);
    ASSERT_GT(plain_page.body.size(), web::compression::kMinimumSize);
    EXPECT_EQ(plain_page.header("content-encoding"), "");
    struct Case {
        std::string path, accept;
        bool gzipped;
    };
    // The last row names gzip with `q=0`, which is an explicit refusal: looking for the word in
    // the header is not enough, its weight has to be read.
    const std::vector<Case> cases = {
        {"/static/js/agenda.js", "gzip, deflate, br", true},
        {"/iniciosesion", "gzip, deflate, br", true},
        {"/static/js/agenda.js", "br", false},
        {"/iniciosesion", "br;q=1, gzip;q=0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " / " + c.accept);
        const HttpResult r =
            testing::raw_get(server().port(), c.path, {{"Accept-Encoding", c.accept}});
        ASSERT_EQ(r.status, 200);
        // `Vary` is required on the plain answers as well, so that a cache keeps the two versions
        // apart and does not hand gzip to a client that cannot read it. The length must be that of
        // the bytes sent, not of the original text.
        EXPECT_NE(r.header("vary").find("Accept-Encoding"), std::string::npos);
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("content-encoding"), c.gzipped ? "gzip" : "");
        const std::string body = c.gzipped ? testing::gunzip(r.body) : r.body;
        if (c.path == "/iniciosesion") {
            // The page carries a fresh form token each time: compare what precedes the form.
            EXPECT_EQ(body.substr(0, 400), plain_page.body.substr(0, 400));
            EXPECT_NE(body.find("</html>"), std::string::npos);
        } else {
            EXPECT_EQ(body, js);
        }
    }
}

TEST_F(WebAppTest, FilesStaticAndErrors) {
    const HttpResult d = testing::raw_get(server().port(), "/prueba/descarga");
    EXPECT_EQ(d.header("content-type"), "application/pdf");
    // In the fallback name each quote and each accented letter becomes one underscore, although
    // those letters take two bytes in UTF-8. The second form keeps the exact name for clients that
    // understand it.
    EXPECT_EQ(d.header("content-disposition"),
              "attachment; filename=\"Historia _Jos__ N__ez.pdf\"; "
              "filename*=UTF-8''Historia%20%22Jos%C3%A9%22%20N%C3%BA%C3%B1ez.pdf");

    const HttpResult css = client_->get("/static/css/ostrevia.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    // Asked again with the tag it carries, an unchanged file is answered 304 without a body.
    const std::string etag = css.header("etag");
    ASSERT_FALSE(etag.empty());
    // A real tag that belongs to a different file. It must differ from the first one, or the row
    // that expects a full answer would prove nothing.
    const std::string other = client_->get("/static/js/agenda.js").header("etag");
    ASSERT_NE(other, etag);
    const std::vector<std::pair<std::string, int>> revalidations = {
        {etag, 304},
        {other + ", " + etag, 304},
        {etag.substr(2), 304}, // the same tag without its weak mark
        {"*", 304},
        {other, 200},
        {"\"otra-cosa\"", 200},
    };
    // The list form and `*` count as matches under HTTP, and the comparison ignores the weak mark.
    // A 304 still has to carry the tag, so that the client can go on using it.
    for (const auto &[tag, status] : revalidations) {
        const HttpResult again =
            testing::raw_get(server().port(), "/static/css/ostrevia.css", {{"If-None-Match", tag}});
        EXPECT_EQ(again.status, status) << tag;
        EXPECT_EQ(again.body.empty(), status == 304) << tag;
        EXPECT_EQ(again.header("etag"), etag) << tag;
    }
    // Under the version the pages name, a file is kept a year; under any other address it is
    // revalidated every time.
    std::smatch version;
    const std::string page = client_->get("/iniciosesion").body;
    ASSERT_TRUE(std::regex_search(page, version,
                                  std::regex(R"(/static/css/ostrevia\.css\?v=([0-9a-f]{12}))")));
    // The last row has a version that is not the current one. It still gets the file, but with
    // `no-cache`: keeping it for a year would fix today's content under an address that was made
    // for other content.
    const std::vector<std::pair<std::string, std::string>> caching = {
        {"/static/css/ostrevia.css?v=" + version[1].str(), "public, max-age=31536000, immutable"},
        {"/static/css/ostrevia.css", "no-cache"},
        {"/static/css/ostrevia.css?v=000000000000", "no-cache"},
    };
    for (const auto &[path, cache_control] : caching) {
        const HttpResult r = client_->get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("cache-control"), cache_control) << path;
        EXPECT_EQ(r.header("etag"), etag) << path;
    }
    // A static file neither reads the session nor writes its cookie back; a page does.
    const std::map<std::string, std::string> stale = {{"Cookie", "session=caducada"}};
    // Writing a cookie on a static answer would make it specific to one visitor, although it is
    // marked as public. The page request with the same bad cookie is the contrast: it does answer
    // with a session cookie.
    EXPECT_EQ(
        testing::raw_get(server().port(), "/static/css/ostrevia.css", stale).header("set-cookie"),
        "");
    EXPECT_NE(testing::raw_get(server().port(), "/iniciosesion", stale).header("set-cookie"), "");

    // Climbing out of the static folder is refused with the dots written plainly and also
    // percent-encoded, a form that only turns into dots after decoding.
    EXPECT_EQ(client_->get("/static/../../CMakeLists.txt").status, 404);
    EXPECT_EQ(client_->get("/static/%2e%2e/%2e%2e/config.hpp").status, 404);

    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one request, and what was written there is dropped
    // without being checked. The leading `::` is needed because plain `testing` means
    // `ostrevia::testing` here, not GoogleTest.
    const HttpResult err = client_->get("/prueba/falla");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.status, 500);
    EXPECT_NE(err.body.find("Error interno"), std::string::npos);
    EXPECT_EQ(err.body.find("secreto"), std::string::npos);
}

} // namespace
} // namespace ostrevia
