// The real ostrevia-central program: the operator's commands, the first run, serving, and what
// reaches its log and its database files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <tuple>

#include "central_support.hpp"
#include "util/digest.hpp"
#include "util/http_client.hpp"

namespace ostrevia::testing {
namespace {

namespace fs = std::filesystem;

// These tests drive the real program from the outside, either as a one-shot operator command or as
// a server process reached over HTTP and raw sockets. Both kinds work on a data folder, so what a
// command writes is what a server started on the same folder later reads, and some commands run
// while that server is up. Checks look at exit statuses, printed text, HTTP answers, the server's
// log and the files left on disk. GoogleTest builds a new fixture for each test, so nothing
// carries over between tests, but within one test the steps build on each other and their order
// matters.
class CentralProgramTest : public ::testing::Test {
  protected:
    // Runs one command on the data folder; gives (exit status, output).
    std::pair<int, std::string> run(const std::vector<std::string> &args,
                                    const std::string &input = "",
                                    const std::map<std::string, std::string> &env = {}) {
        // The counter gives each command its own output file (run-1.log, run-2.log and so on), so
        // the text returned belongs to that command alone even when a test runs many of them.
        const std::string log = logs_.file("run-" + std::to_string(++runs_) + ".log");
        // The data folder option goes before the command name; the caller's arguments follow it
        // unchanged.
        std::vector<std::string> argv{central_program(), "--data-dir", data_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        const int rc = run_program(argv, env, input, log);
        return {rc, read_all(log)};
    }
    // The logs live outside the data folder, so captured output never mixes with the files the
    // program keeps there or with the checks that scan them.
    TempDir data_, logs_;
    int runs_ = 0;
};

// Runs the commands as a sequence on one data folder: the first case creates the clinic that the
// duplicate checks and the account cases rely on, so reordering the table changes the results.
// Status 2 goes with wrong usage (a required option absent, an unknown option or command), and
// status 1 with a well-formed command that is refused.
TEST_F(CentralProgramTest, OperatorCommands) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string output; // a part of what it prints
    };
    const std::vector<Case> cases = {
        {{"crear-clinica", "--id", "norte", "--nombre", "Clínica Norte", "--db-host", "10.0.0.5",
          "--db-port", "5432", "--db-name", "norte", "--db-user", "u_norte"},
         "secreto de la base\n",
         0,
         "Clínica norte creada"},
        {{"crear-clinica", "--id", "norte", "--nombre", "Otra"},
         "",
         1,
         "Ya existe una clínica con ese id"},
        {{"crear-clinica", "--id", "NORTE", "--nombre", "Otra"},
         "",
         1,
         "Ya existe una clínica con ese id"},
        {{"crear-clinica", "--id", "norte!", "--nombre", "Otra"},
         "",
         1,
         "El identificador de la clínica solo admite letras, números, '-' y '_'"},
        {{"revisar-ids"}, "", 0, "Todos los identificadores de clínica son válidos."},
        {{"crear-clinica", "--nombre", "Sin id"}, "", 2, "Uso: crear-clinica"},
        {{"crear-cuenta", "--email", "Medico@Norte.test", "--clinica", "norte", "--rol", "medico",
          "--nombre", "Dra. Paz"},
         "clave-segura-1\n",
         0,
         "Cuenta medico@norte.test creada"},
        {{"crear-cuenta", "--email", "x@norte.test", "--clinica", "norte", "--rol", "medico"},
         "corta\n",
         1,
         "al menos 8 caracteres"},
        {{"crear-cuenta", "--email", "x@norte.test", "--clinica", "nada", "--rol", "medico"},
         "clave-segura-1\n",
         1,
         "No existe la clínica nada"},
        {{"crear-cuenta", "--email", "x@norte.test", "--clinica", "norte", "--rol", "medico"},
         "",
         1,
         "No se recibió la contraseña"},
        {{"crear-cuenta", "--email", "x@norte.test", "--password", "clave-segura-1"},
         "",
         2,
         "Opción desconocida: --password"},
        {{"borrar-todo"}, "", 2, "Comando desconocido"},
    };
    for (const auto &c : cases) {
        const auto [rc, out] = run(c.args, c.input);
        EXPECT_EQ(rc, c.status) << c.args[0] << ": " << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    const auto [rc, list] = run({"listar"});
    EXPECT_EQ(rc, 0);
    EXPECT_NE(list.find("norte\tClínica Norte"), std::string::npos) << list;
    EXPECT_NE(list.find("u_norte@10.0.0.5:5432/norte"), std::string::npos) << list;
    EXPECT_NE(list.find("medico@norte.test\tmedico\tnorte\tactiva"), std::string::npos) << list;
    // Four cases tried to create this account and each was refused, so a single trace of it here
    // would mean that a failed command had still written something.
    EXPECT_EQ(list.find("x@norte.test"), std::string::npos) << list;
    // The word comes from the database password typed for the clinic, which the listing must leave
    // out even though it prints the user, host, port and database name.
    EXPECT_EQ(list.find("secreto"), std::string::npos) << list;

    // A clinic id stored by an older version that the rule refuses is listed, and left as it is.
    central::CentralStore((fs::path(data_.path()) / "central.db").string(), "")
        .run([](central::CompatConnection &c) {
            // The row is inserted straight into the table because crear-clinica refuses this id,
            // as the "norte!" case above shows.
            c.execute("INSERT INTO clinicas (id, nombre, grupo, kdf_salt, fecha_registro) VALUES"
                      " ('norte!', 'Norte vieja', 'g-viejo', 'c2FsdA', '2020-01-01 00:00:00')");
        });
    const auto [rc2, review] = run({"revisar-ids"});
    EXPECT_EQ(rc2, 0);
    EXPECT_NE(review.find("  norte!\tNorte vieja\tgrupo g-viejo\t0 cuentas"), std::string::npos)
        << review;
    // The two leading spaces and the trailing tab pin the whole id. A search for plain "norte"
    // would also match the "norte!" row, which is expected to be there.
    EXPECT_EQ(review.find("  norte\t"), std::string::npos) << review;
    // Listing again after revisar-ids shows that the command only reports: the refused id is still
    // stored under its old name.
    EXPECT_NE(run({"listar"}).second.find("norte!\tNorte vieja"), std::string::npos);
}

// First run, serving, sign-in with the generated password, an upload; afterwards neither the
// log nor the database files hold a password or a token.
TEST_F(CentralProgramTest, TheProgramHashesAtCost12) {
    ASSERT_EQ(run({"crear-clinica", "--id", "norte", "--nombre", "Clínica Norte"}).first, 0);
    const auto [rc, out] = run(
        {"crear-cuenta", "--email", "medico@norte.test", "--clinica", "norte", "--rol", "medico"},
        "clave-segura-1\n");
    ASSERT_EQ(rc, 0) << out;
    std::string stored;
    // The hash is read directly from the database file, since no command prints it. The temporary
    // store lasts only for this statement, and the lambda copies the text out before it goes away.
    central::CentralStore((fs::path(data_.path()) / "central.db").string(), "")
        .run([&](central::CompatConnection &c) {
            stored = c.execute("SELECT password_hash FROM cuentas WHERE email = ?",
                               {"medico@norte.test"})
                         .fetchone()
                         .value()[0]
                         .as_text();
        });
    // A bcrypt hash is 60 characters long: "$2b$", the two-digit cost and "$" make the 7-character
    // prefix, followed by 22 characters of salt and 31 of digest. Checking that prefix therefore
    // pins both the variant and the cost of 12.
    EXPECT_EQ(stored.size(), 60u);
    EXPECT_EQ(stored.substr(0, 7), "$2b$12$");
}

// Uses two data folders: one that already has a clinic, where the first-run step must do nothing,
// and an empty one, where the server creates its own administrator. Passwords and tokens used
// along the way are then searched for in the server's log and in the database files of both
// folders.
TEST_F(CentralProgramTest, FirstRunServesAndKeepsSecretsOutOfLogsAndFiles) {
    const auto [rc_clinic, out_clinic] = run({"crear-clinica", "--id", "sur", "--nombre", "Sur",
                                              "--db-host", "h", "--db-name", "d", "--db-user", "u"},
                                             "contraseña-de-la-base\n");
    ASSERT_EQ(rc_clinic, 0) << out_clinic;
    // The first-run step does nothing when a clinic exists.
    auto [rc, out] = run({"inicializar-si-vacio"});
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("ya tiene clínicas"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(data_.file("admin-inicial.txt")));

    // A second, empty folder is needed because the first already holds the clinic "sur", so the
    // first-run step would create nothing there.
    TempDir fresh;
    const std::string log = logs_.file("server.log");
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // known only once wait_for_port returns it.
    CentralProcess server({"--data-dir", fresh.path(), "servir", "--inicializar-si-vacio"},
                          {{"CENTRAL_PORT", "0"}}, log);
    const int port = server.wait_for_port();
    ASSERT_GT(port, 0) << read_all(log);
    const std::string file = fresh.path() + "/admin-inicial.txt";
    EXPECT_NE(read_all(log).find("La contraseña está en " + file), std::string::npos)
        << read_all(log);
    // Masking with perms::all keeps just the read, write and execute bits, so the comparison
    // demands exactly 0600: the owner can read and write, and group and others get nothing.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::smatch m;
    // The text is kept in a named string because the match results hold iterators into it;
    // searching a temporary would leave them dangling.
    const std::string credentials = read_all(file);
    ASSERT_TRUE(
        std::regex_search(credentials, m, std::regex("Email: (\\S+)\nContraseña: (\\S+)\n")))
        << credentials;
    const std::string email = m[1], password = m[2];

    // Sends one JSON request to the running server. An empty token means that no Authorization
    // header is sent at all, which is how the sign-in calls are made.
    auto call = [&](const std::string &method, const std::string &path, const std::string &body,
                    const std::string &token) {
        util::HttpRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + path;
        req.body = body;
        req.headers = {{"Content-Type", "application/json"}};
        if (!token.empty())
            req.headers.emplace_back("Authorization", "Bearer " + token);
        return util::http_request(req);
    };
    auto r = call(
        "POST", "/api/auth/login",
        json{{"email", email}, {"password", password}, {"hardware_id", "ostrevia-desktop"}}.dump(),
        "");
    // This stops the test on failure, because the tokens read below come from this answer and the
    // later requests depend on them.
    ASSERT_EQ(r.status, 200) << r.body;
    const json s = json::parse(r.body);
    EXPECT_EQ(s["user_data"]["role"], "admin");
    EXPECT_EQ(s["user_data"]["clinica_id"], "default");
    // The two tokens have separate uses here: the first authorizes creating a user in the clinic,
    // the second authorizes the backup upload.
    const std::string api = s["api_token"], backup = s["backup_token"];
    r = call(
        "POST", "/api/clinicas/default/usuarios",
        json{{"email", "doc@x.test"}, {"password", "clave-del-doctor"}, {"role", "medico"}}.dump(),
        api);
    EXPECT_EQ(r.status, 200) << r.body;
    // The mistyped password is distinctive on purpose: it is searched for later, so a rejected
    // password that ended up in the log would be found.
    r = call("POST", "/api/auth/login",
             json{{"email", "doc@x.test"}, {"password", "clave-mal-escrita"}, {"hardware_id", "h"}}
                 .dump(),
             "");
    EXPECT_EQ(r.status, 401);
    // An address that carries a line of its own stays inside its line of the log.
    const std::string forged =
        "nadie@x.test\n[central] Inicio de sesión: forjado@x.test desde 127.0.0.1";
    r = call(
        "POST", "/api/auth/login",
        json{{"email", forged}, {"password", "clave-mal-escrita"}, {"hardware_id", "h"}}.dump(),
        "");
    EXPECT_EQ(r.status, 401);
    util::HttpRequest up;
    up.method = "POST";
    up.url = "http://127.0.0.1:" + std::to_string(port) + "/api/backups/default/upload";
    up.headers = {{"Authorization", "Bearer " + backup}};
    // The declared digest is computed from the same bytes that are sent as the file part, so the
    // two agree. The meta part is a plain form field, with no file name or content type.
    up.multipart = {{"file", "bytes cifrados", "b.db.enc", "application/octet-stream"},
                    {"meta",
                     json{{"sha256", util::sha256_hex("bytes cifrados")},
                          {"crypto_version", 1},
                          {"origen", "desktop"}}
                         .dump(),
                     "", ""}};
    EXPECT_EQ(util::http_request(up).status, 200);
    // The server is stopped before the log and the database files are read, so both are final by
    // then. A status of 0 also shows that it ended in an orderly way.
    EXPECT_EQ(server.stop(), 0);

    const std::string logged = read_all(log);
    EXPECT_NE(logged.find("POST /api/auth/login 401"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Inicio de sesión: " + email), std::string::npos) << logged;
    std::vector<std::string> forged_lines;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("forjado") != std::string::npos)
            forged_lines.push_back(line);
    }
    // The count also guards the index below. It isn't enough by itself: a raw line break would
    // still leave one line with "forjado", but that line would start as a successful sign-in. The
    // prefix check tells the two apart.
    ASSERT_EQ(forged_lines.size(), 1u) << logged;
    // Calling rfind with position 0 tests only the start of the string. The pattern holds a
    // backslash followed by the letter n, not a line break, so it matches only if the address was
    // escaped on its way to the log.
    EXPECT_EQ(
        forged_lines[0].rfind("[central] Inicio de sesión rechazado: nadie@x.test\\n[central] ", 0),
        0u)
        << forged_lines[0];
    // Gathers every file whose name starts with "central.db", which takes in any companion file
    // the database keeps beside the main one, where recently written data could also sit.
    std::string files;
    for (const auto &e : fs::directory_iterator(fresh.path())) {
        if (e.path().filename().string().rfind("central.db", 0) == 0)
            files += read_all(e.path().string());
    }
    // The first folder is searched too, because the clinic database password in the list below was
    // given to that one and not to the fresh folder.
    for (const auto &dir : {data_.path()}) {
        for (const auto &e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().rfind("central.db", 0) == 0)
                files += read_all(e.path().string());
        }
    }
    // Proves that the bytes read are real, searchable content. Without it, an empty string would
    // satisfy each "not found" check below.
    ASSERT_NE(files.find("doc@x.test"), std::string::npos);
    for (const std::string &secret :
         {password, api, backup, std::string("clave-del-doctor"), std::string("clave-mal-escrita"),
          std::string("contraseña-de-la-base")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    }
}

// The operator revokes every upload token of a clinic while the server is serving.
TEST_F(CentralProgramTest, OperatorRevokesEveryUploadTokenOfAClinic) {
    // Two clinics are set up alike so that the second acts as a control: revoking for "norte" must
    // leave "sur" working.
    for (const auto &[id, email] :
         {std::pair<std::string, std::string>{"norte", "a@norte.test"}, {"sur", "a@sur.test"}}) {
        ASSERT_EQ(run({"crear-clinica", "--id", id, "--nombre", id}).first, 0);
        const auto [rc, out] =
            run({"crear-cuenta", "--email", email, "--clinica", id, "--rol", "admin"},
                "clave-segura-1\n");
        ASSERT_EQ(rc, 0) << out;
    }
    const std::string log = logs_.file("server.log");
    // The server runs on the same folder that the commands use, so the revocation has to reach a
    // live process through the stored data, without a restart.
    CentralProcess server({"--data-dir", data_.path(), "servir"}, {{"CENTRAL_PORT", "0"}}, log);
    const int port = server.wait_for_port();
    ASSERT_GT(port, 0) << read_all(log);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Signs in from a named installation and returns its upload token. It uses EXPECT because
    // ASSERT can't be used in a function that returns a value.
    auto sign_in = [&](const std::string &email, const std::string &installation) {
        util::HttpRequest req;
        req.method = "POST";
        req.url = base + "/api/auth/login";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = json{{"email", email},
                        {"password", "clave-segura-1"},
                        {"hardware_id", "ostrevia-desktop"},
                        {"installation_id", installation}}
                       .dump();
        const auto r = util::http_request(req);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("backup_token", "");
    };
    // Returns only the HTTP status, which is what separates an accepted token (200) from a refused
    // one (401).
    auto upload = [&](const std::string &clinic, const std::string &token) {
        util::HttpRequest up;
        up.method = "POST";
        up.url = base + "/api/backups/" + clinic + "/upload";
        up.headers = {{"Authorization", "Bearer " + token}};
        up.multipart = {
            {"file", "bytes cifrados", "b.db.enc", "application/octet-stream"},
            {"meta",
             json{{"sha256", util::sha256_hex("bytes cifrados")}, {"crypto_version", 1}}.dump(), "",
             ""}};
        return util::http_request(up).status;
    };
    // Two installations of one account give two tokens, which is where the count of 2 in the
    // revocation message comes from.
    const std::string n1 = sign_in("a@norte.test", "pc-1"), n2 = sign_in("a@norte.test", "pc-2");
    const std::string s1 = sign_in("a@sur.test", "pc-1");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    for (const auto &c : std::vector<Case>{
             {{"revocar-tokens-backup"}, 2, "Uso: revocar-tokens-backup --clinica ID"},
             {{"revocar-tokens-backup", "--id", "norte"}, 2, "Opción desconocida: --id"},
             {{"revocar-tokens-backup", "--clinica", "nada"}, 1, "No existe la clínica nada"},
         }) {
        const auto [rc, out] = run(c.args);
        EXPECT_EQ(rc, c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    // Shows that the token works before the revocation and that the three refused commands above
    // changed nothing. Without this, the 401 below could have another cause.
    EXPECT_EQ(upload("norte", n1), 200);

    const auto [rc, out] = run({"revocar-tokens-backup", "--clinica", "norte"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Se revocaron 2 tokens de backup de la clínica norte"), std::string::npos)
        << out;
    EXPECT_EQ(upload("norte", n1), 401);
    EXPECT_EQ(upload("norte", n2), 401);
    EXPECT_EQ(upload("sur", s1), 200);
    // Revocation ends the existing tokens but doesn't shut the installation out: signing in again
    // from "pc-1" yields a token that works.
    EXPECT_EQ(upload("norte", sign_in("a@norte.test", "pc-1")), 200);
}

// Follows one server registration from creation to revocation. The database password is handed out
// at sign-in only with the secret of a registered server, and it must be the latest one the
// operator set.
TEST_F(CentralProgramTest, OperatorManagesTheClinicsServersAndItsDatabasePassword) {
    ASSERT_EQ(run({"crear-clinica", "--id", "norte", "--nombre", "Norte", "--db-host", "db.lan",
                   "--db-port", "6432", "--db-name", "norte", "--db-user", "u_norte"},
                  "PgSecreta-123\n")
                  .first,
              0);
    ASSERT_EQ(run({"crear-cuenta", "--email", "sec@norte.test", "--clinica", "norte", "--rol",
                   "secretaria"},
                  "clave-segura-1\n")
                  .first,
              0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::string uso = "Uso: servidores --clinica ID";
    // The usage cases cover incomplete or conflicting options: a registration without a name, a
    // name without a registration, and registering and revoking at once. They run before "srv-1"
    // is registered, which is why revoking it is refused with status 1.
    for (const auto &c : std::vector<Case>{
             {{"servidores"}, 2, uso},
             {{"servidores", "--clinica", "norte", "--registrar", "srv-1"}, 2, uso},
             {{"servidores", "--clinica", "norte", "--nombre", "X"}, 2, uso},
             {{"servidores", "--clinica", "norte", "--registrar", "a", "--nombre", "A", "--revocar",
               "a"},
              2,
              uso},
             {{"servidores", "--clinica", "nada"}, 1, "No existe la clínica nada"},
             {{"servidores", "--clinica", "norte", "--revocar", "srv-1"},
              1,
              "Esa computadora no está registrada como servidor de la clínica"},
             {{"credenciales-db", "--clinica", "norte"}, 2, "Uso: credenciales-db"},
         }) {
        const auto [rc, out] = run(c.args);
        EXPECT_EQ(rc, c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }

    auto [rc, out] = run({"servidores", "--clinica", "norte", "--registrar", "srv-1", "--nombre",
                          "Servidor del frente"});
    ASSERT_EQ(rc, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Secreto del servidor: ([0-9a-f]{64})")))
        << out;
    // The secret must be copied here: the match points into the command's output, and the next
    // command overwrites that string.
    const std::string secreto = m[1];
    // Only the password differs from the one given at creation; host, port, name and user are
    // repeated unchanged. The later sign-in can thus tell the new password from the old.
    std::tie(rc, out) = run({"credenciales-db", "--clinica", "norte", "--db-host", "db.lan",
                             "--db-port", "6432", "--db-name", "norte", "--db-user", "u_norte"},
                            "OtraClave-456\n");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("OtraClave-456"), std::string::npos) << out;

    const std::string log = logs_.file("server.log");
    CentralProcess server({"--data-dir", data_.path(), "servir"}, {{"CENTRAL_PORT", "0"}}, log);
    const int port = server.wait_for_port();
    ASSERT_GT(port, 0) << read_all(log);
    // The account, its password and the installation id stay fixed, so the server secret alone
    // decides whether credentials are returned. Sign-in itself must answer 200 in all cases, even
    // with a wrong or revoked secret.
    auto sign_in = [&](const std::string &secret) {
        util::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/login";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = json{
            {"email", "sec@norte.test"},
            {"password", "clave-segura-1"},
            {"hardware_id", "ostrevia-desktop"},
            {"installation_id", "srv-1"},
            {"servidor_secreto",
             secret}}.dump();
        const auto r = util::http_request(req);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    };
    EXPECT_EQ(sign_in(secreto)["db_credentials"]["password"], "OtraClave-456");
    // Sixty-four letters "a" have the same form as a real secret (64 hexadecimal digits), so the
    // refusal rests on the value and not on its shape.
    EXPECT_FALSE(sign_in(std::string(64, 'a')).contains("db_credentials"));

    std::tie(rc, out) = run({"servidores", "--clinica", "norte"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Servidor del frente\tsrv-1\tregistrado por operador"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(secreto), std::string::npos) << out;
    std::tie(rc, out) = run({"servidores", "--clinica", "norte", "--revocar", "srv-1"});
    EXPECT_EQ(rc, 0) << out;
    // The same secret that worked before is now useless, although the server was not restarted
    // after the revocation.
    EXPECT_FALSE(sign_in(secreto).contains("db_credentials"));
    // Neither the secret nor a database password reaches the server's log.
    const std::string logged = read_all(log);
    for (const std::string &secret :
         {secreto, std::string("OtraClave-456"), std::string("PgSecreta-123")})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// Raw connections are used because these requests are deliberately incomplete or contradictory,
// and the moment at which the server closes matters as much as its answer.
TEST_F(CentralProgramTest, BodiesAreBoundedBeforeReadingAndSlowClientsAreCutOff) {
    using namespace std::chrono_literals;
    ASSERT_EQ(run({"crear-clinica", "--id", "norte", "--nombre", "Norte"}).first, 0);
    ASSERT_EQ(
        run({"crear-cuenta", "--email", "a@norte.test", "--clinica", "norte", "--rol", "admin"},
            "clave-segura-1\n")
            .first,
        0);
    const std::string log = logs_.file("server.log");
    // The limits are set low to keep the test quick: a short read deadline and a backup limit of 2
    // MB, which the sizes below are chosen around.
    CentralProcess server({"--data-dir", data_.path(), "servir"},
                          {{"CENTRAL_PORT", "0"},
                           {"CENTRAL_REQUEST_READ_DEADLINE", "1"},
                           {"CENTRAL_MAX_BACKUP_MB", "2"}},
                          log);
    const int port = server.wait_for_port();
    ASSERT_GT(port, 0) << read_all(log);
    // The length argument is a complete header line, so the same helper can declare a
    // Content-Length or a chunked body. The result ends with the blank line that closes the
    // headers; any body is appended by the caller.
    auto post = [](const std::string &path, const std::string &type, const std::string &length,
                   const std::string &token = "") {
        return "POST " + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
               "\r\n" + length + "\r\n" +
               (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "\r\n";
    };
    const std::string login = json{
        {"email", "a@norte.test"},
        {"password", "clave-segura-1"},
        {"hardware_id", "ostrevia-desktop"},
        {"installation_id",
         "pc-1"}}.dump();
    RawConnection signing_in(port);
    signing_in.send(post("/api/auth/login", "application/json",
                         "Content-Length: " + std::to_string(login.size())) +
                    login);
    const std::string signed_in = signing_in.read_all(10s);
    // Adding 4 skips the blank line that separates headers from body. Parsing without exceptions
    // gives a non-object value for a bad body, which becomes an empty token, so the assertion
    // below can print the whole answer.
    const json reply =
        json::parse(signed_in.substr(signed_in.find("\r\n\r\n") + 4), nullptr, false);
    const std::string token = reply.is_object() ? reply.value("backup_token", "") : "";
    ASSERT_FALSE(token.empty()) << signed_in;

    struct Case {
        const char *what;
        std::string request; // headers only: no case sends its body
        int status;
    };
    // Since no body follows, an answer can only come from the headers. The two uploads refused
    // with 401 declare 1,000,000 bytes, under the limit, so the token is the reason; the one with
    // a valid token declares 4,000,000, so the size is.
    for (const auto &c : std::vector<Case>{
             {"a sign-in body of 50 MB",
              post("/api/auth/login", "application/json", "Content-Length: 52428800"), 413},
             {"an upload without a token",
              post("/api/backups/norte/upload", "multipart/form-data; boundary=B",
                   "Content-Length: 1000000"),
              401},
             {"an upload with a token of no clinic",
              post("/api/backups/norte/upload", "multipart/form-data; boundary=B",
                   "Content-Length: 1000000", std::string(43, 'x')),
              401},
             {"an upload over the largest backup",
              post("/api/backups/norte/upload", "multipart/form-data; boundary=B",
                   "Content-Length: 4000000", token),
              413},
             // Neither "Connection: close" nor a body: the server answers and closes by itself.
             {"a GET that declares 256 MiB",
              "GET /api/version/latest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
              "268435456\r\n\r\n",
              400},
             {"a chunked GET",
              "GET /api/auth/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
              "chunked\r\n\r\n",
              400},
         }) {
        RawConnection conn(port);
        conn.send(c.request);
        std::string answer;
        // The server must close the connection within the time allowed. If it waited for the
        // declared body, this would fail.
        EXPECT_TRUE(conn.closed_within(5s, &answer)) << c.what;
        EXPECT_EQ(RawConnection::status_of(answer), c.status) << c.what << "\n" << answer;
        if (c.status == 400) {
            EXPECT_NE(answer.find("Solicitud inválida"), std::string::npos) << answer;
        }
    }
    // A chunked JSON body is cut off at the JSON limit, whatever it would have grown to.
    RawConnection chunked(port);
    chunked.send(post("/api/auth/login", "application/json", "Transfer-Encoding: chunked"));
    std::string answer;
    // Each chunk declares hexadecimal 1000, which is 4096 bytes, so the loop offers at most 64 ×
    // 4096 = 262,144 bytes and stops early if a send fails. The closing zero-length chunk is never
    // sent, so the 413 has to arrive while the body is still open.
    for (int i = 0; i < 64 && chunked.send("1000\r\n" + std::string(4096, ' ') + "\r\n"); ++i) {
    }
    EXPECT_TRUE(chunked.closed_within(5s, &answer));
    EXPECT_EQ(RawConnection::status_of(answer), 413) << answer;

    // Silent clients are let go at the deadline; the server then answers as usual.
    std::vector<std::unique_ptr<RawConnection>> silent;
    // Each request lacks the blank line that ends the headers, so the server keeps waiting for
    // more. All 200 are opened before any is checked, so they are pending together.
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<RawConnection>(port));
        silent.back()->send("GET /api/version/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (auto &c : silent)
        EXPECT_TRUE(c->closed_within(20s));
    util::HttpRequest version;
    version.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version/latest";
    EXPECT_EQ(util::http_request(version).status, 404); // no version published: the server answered
    // An upload within the limits is stored; its temporary file is gone once the request ended.
    util::HttpRequest up;
    up.method = "POST";
    up.url = "http://127.0.0.1:" + std::to_string(port) + "/api/backups/norte/upload";
    up.headers = {{"Authorization", "Bearer " + token}};
    // 1500 × 1024 is 1,536,000 bytes: large, yet under the 2 MB limit set above.
    const std::string content(1500 * 1024, 'c');
    up.multipart = {{"file", content, "b.db.enc", "application/octet-stream"},
                    {"meta",
                     json{{"sha256", util::sha256_hex(content)}, {"crypto_version", 1}}.dump(), "",
                     ""}};
    const auto stored = util::http_request(up);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_TRUE(fs::is_empty(data_.path() + "/.uploads"));
    std::size_t files = 0;
    // The walk is recursive and counts regular files only, so the folder layout doesn't matter.
    // Matching digests show that the content was stored unchanged, and the total of one shows that
    // the refused uploads left no file behind.
    for (const auto &e : fs::recursive_directory_iterator(data_.path() + "/backups")) {
        if (e.is_regular_file()) {
            ++files;
            EXPECT_EQ(util::sha256_file_hex(e.path().string()), util::sha256_hex(content));
        }
    }
    EXPECT_EQ(files, 1u);
}

// The server is told to listen on all interfaces without a certificate or key, and it must exit
// with an error instead of serving. The command runner returns the exit status, so the refusal has
// to happen at startup.
TEST_F(CentralProgramTest, RefusesPlainHttpBeyondLoopback) {
    const auto [rc, out] =
        run({"servir"}, "", {{"CENTRAL_HOST", "0.0.0.0"}, {"CENTRAL_PORT", "0"}});
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("configurá CENTRAL_TLS_CERT y CENTRAL_TLS_KEY"), std::string::npos) << out;
}

} // namespace
} // namespace ostrevia::testing
