/*
 * Exercises the store of RPi devices: creation with a generated token, lookup by token, listing,
 * edits, deletion and the SSH secrets kept with each device. The token is what callers look a
 * device up by, while most edits need the numeric id, so tests create a device, read it back by
 * token and take the id from there. Passwords go in and come out as plain text but are encrypted
 * in the table, which is checked by reading the rows and, for SQLite, the file bytes. The error
 * tests capture stdout to check both what is printed and what must stay out of it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/auth_fixture.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

using db_backend::CompatConnection;
using Json = nlohmann::ordered_json;

using AuthRpis = testing::AuthStoreTest;

// Joins the database file with its "-wal" companion, because in SQLite's WAL mode recent commits
// may exist only there. A file that can't be read adds nothing, so the caller must also look for
// something known to be present.
std::string raw_bytes_of(const std::string &path) {
    std::string all;
    for (const char *suffix : {"", "-wal"}) {
        std::string part;
        if (util::read_file(path + suffix, part))
            all += part;
    }
    return all;
}

TEST_P(AuthRpis, CrearRpiMakesUrlSafeTokensAndStoresThePasswordEncrypted) {
    const auto a =
        auth().crear_rpi("Sala 1", "norte", "doc", "10.8.0.5", "pi", "frambuesa-secreta");
    ASSERT_TRUE(a.ok) << a.message;
    const std::string token = *a.value;
    // Sixteen characters of a 64-letter alphabet carry 16 * 6 = 96 bits, and none of them needs
    // escaping in a URL.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{16}"))) << token;
    const auto b = auth().crear_rpi("Sala 2", "norte");
    ASSERT_TRUE(b.ok);
    EXPECT_NE(*b.value, token);

    const auto device = auth().get_rpi_by_token(token);
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)["nombre"], "Sala 1");
    // No visible name is passed at creation, so it starts out as the plain name.
    EXPECT_EQ((*device)["nombre_visible"], "Sala 1");
    EXPECT_EQ((*device)["clinica_id"], "norte");
    EXPECT_EQ((*device)["medico_asignado"], "doc");
    EXPECT_EQ((*device)["vpn_ip"], "10.8.0.5");
    EXPECT_EQ((*device)["ssh_user"], "pi");
    // Lookup by token returns the password already decrypted.
    EXPECT_EQ((*device)["ssh_pass"], "frambuesa-secreta");
    EXPECT_TRUE((*device)["ultima_conexion"].is_null());
    EXPECT_TRUE(std::regex_match((*device)["fecha_registro"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    // Optional settings left out at creation come back as null, not as empty strings.
    const auto other = auth().get_rpi_by_token(*b.value).value();
    EXPECT_TRUE(other["ssh_pass"].is_null());
    EXPECT_TRUE(other["vpn_ip"].is_null());
    EXPECT_TRUE(other["medico_asignado"].is_null());

    // The table holds a token of the installation key, never the password.
    const auto stored = rows("SELECT ssh_pass FROM rpis WHERE token = ?", {token}).at(0)[0];
    EXPECT_NE(stored.as_text(), "frambuesa-secreta");
    // Decrypting with the configured FERNET_KEY, without going through the store, proves which key
    // the column was encrypted with.
    EXPECT_EQ(Fernet(config_->env.get("FERNET_KEY").value()).decrypt(stored.as_text()),
              "frambuesa-secreta");
    // Only the SQLite backend has a local file to search.
    if (!postgres()) {
        const std::string raw = raw_bytes_of(config_->USERS_DATABASE_PATH);
        EXPECT_NE(raw.find(token), std::string::npos); // the file was read
        EXPECT_EQ(raw.find("frambuesa-secreta"), std::string::npos);
    }

    // An empty password is stored as null.
    const auto c = auth().crear_rpi("Sala 3", "sur", std::nullopt, std::nullopt, "pi", "");
    // Reads the column directly, so null here is the stored value and not a product of the lookup.
    EXPECT_TRUE(rows("SELECT ssh_pass FROM rpis WHERE token = ?", {*c.value}).at(0)[0].is_null());
}

TEST_P(AuthRpis, TokensAreComparedExactly) {
    const auto made = auth().crear_rpi("TV", "default");
    std::string flipped = *made.value;
    // Swaps the case of the letters to get a token that differs from the real one by case alone. A
    // lookup that ignored case would find the device.
    for (char &ch : flipped) {
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        else if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    // A token made only of digits, "-" and "_" has no case to swap, and then the lookup would
    // rightly succeed.
    if (flipped != *made.value) {
        EXPECT_FALSE(auth().get_rpi_by_token(flipped));
    }
    // Must be treated as plain token text. Spliced into the query, it would make the condition
    // true for existing rows.
    EXPECT_FALSE(auth().get_rpi_by_token("' OR '1'='1"));
    EXPECT_FALSE(auth().get_rpi_by_token(""));
    EXPECT_TRUE(auth().get_rpi_by_token(*made.value));
}

TEST_P(AuthRpis, ListarRpisNewestFirstAndByClinic) {
    const std::string t1 = *auth().crear_rpi("uno", "norte").value;
    const std::string t2 = *auth().crear_rpi("dos", "sur").value;
    const std::string t3 = *auth().crear_rpi("tres", "norte").value;
    // Sets the dates by hand, as the three rows could share one second. The chosen order, March,
    // January, February, differs from both insertion order and its reverse, so only sorting by
    // date gives uno, tres, dos.
    sql([&](CompatConnection &c) {
        const std::string set = "UPDATE rpis SET fecha_registro = ? WHERE token = ?";
        c.execute(set, {"2024-03-01 10:00:00", t1});
        c.execute(set, {"2024-01-01 10:00:00", t2});
        c.execute(set, {"2024-02-01 10:00:00", t3});
    });
    auto names = [](const std::vector<Json> &list) {
        std::vector<std::string> out;
        for (const auto &d : list)
            out.push_back(d["nombre"]);
        return out;
    };
    EXPECT_EQ(names(auth().listar_rpis()), (std::vector<std::string>{"uno", "tres", "dos"}));
    EXPECT_EQ(names(auth().listar_rpis("norte")), (std::vector<std::string>{"uno", "tres"}));
    EXPECT_TRUE(auth().listar_rpis("nadie").empty());
    EXPECT_EQ(auth().listar_rpis("sur").at(0)["fecha_registro"], "2024-01-01 10:00:00");

    // Made in the same second: the later one first.
    const std::string t4 = *auth().crear_rpi("cuatro", "este").value;
    const std::string t5 = *auth().crear_rpi("cinco", "este").value;
    // Forces a tie on the date, whatever the clock did between the two inserts, so the order has
    // to come from a second criterion.
    sql([&](CompatConnection &c) {
        c.execute("UPDATE rpis SET fecha_registro = ? WHERE clinica_id = ?",
                  {"2024-05-05 05:05:05", "este"});
    });
    EXPECT_EQ(names(auth().listar_rpis("este")), (std::vector<std::string>{"cinco", "cuatro"}));
}

TEST_P(AuthRpis, ActualizarRpiNombreRewritesEverySetting) {
    const std::string token =
        *auth().crear_rpi("TV", "norte", "doc", "10.8.0.9", "pi", "pw1").value;
    const long long id = auth().get_rpi_by_token(token).value()["id"].get<long long>();

    // Only the token survives being left out. The address, SSH user and password are cleared when
    // absent, so a caller must pass them again to keep them.
    EXPECT_TRUE(auth().actualizar_rpi_nombre(id, "TV 1", "Sala de espera", "doc2"));
    auto d = auth().get_rpi_by_token(token);
    ASSERT_TRUE(d) << "the token stays when none is given";
    EXPECT_EQ((*d)["nombre"], "TV 1");
    EXPECT_EQ((*d)["nombre_visible"], "Sala de espera");
    EXPECT_EQ((*d)["medico_asignado"], "doc2");
    EXPECT_TRUE((*d)["vpn_ip"].is_null());
    EXPECT_TRUE((*d)["ssh_user"].is_null());
    EXPECT_TRUE((*d)["ssh_pass"].is_null());

    // The empty doctor is stored as null, and the new token replaces the old one, which stops
    // finding the device.
    EXPECT_TRUE(auth().actualizar_rpi_nombre(id, "TV 1", "Sala", "", "nuevo-token-1234",
                                             "10.8.0.10", "usuario", "pw2"));
    EXPECT_FALSE(auth().get_rpi_by_token(token));
    d = auth().get_rpi_by_token("nuevo-token-1234");
    ASSERT_TRUE(d);
    EXPECT_TRUE((*d)["medico_asignado"].is_null());
    EXPECT_EQ((*d)["vpn_ip"], "10.8.0.10");
    EXPECT_EQ((*d)["ssh_user"], "usuario");
    EXPECT_EQ((*d)["ssh_pass"], "pw2");
    // The edit path must encrypt as well, not only the creation path.
    EXPECT_NE(rows("SELECT ssh_pass FROM rpis").at(0)[0].as_text(), "pw2");

    // Only one device exists, so id + 100 matches no row and the edit reports false.
    EXPECT_FALSE(auth().actualizar_rpi_nombre(id + 100, "X", "X"));
}

TEST_P(AuthRpis, VpnIpAndDeletion) {
    const std::string token = *auth().crear_rpi("TV", "norte").value;
    EXPECT_TRUE(auth().actualizar_vpn_ip(token, "10.8.0.20"));
    EXPECT_EQ(auth().get_rpi_by_token(token).value()["vpn_ip"], "10.8.0.20");
    EXPECT_FALSE(auth().actualizar_vpn_ip("desconocido", "10.8.0.21"));

    const long long id = auth().get_rpi_by_token(token).value()["id"].get<long long>();
    EXPECT_FALSE(auth().eliminar_rpi(id + 1));
    EXPECT_TRUE(auth().eliminar_rpi(id));
    EXPECT_FALSE(auth().get_rpi_by_token(token));
    // Deleting the same id again finds no row and reports false.
    EXPECT_FALSE(auth().eliminar_rpi(id));
}

TEST_P(AuthRpis, AnotherAddressDropsTheStoredPassword) {
    using Text = AuthService::Text;
    struct Case {
        Text from;
        Text to;
        bool kept;
    };
    // The password is kept only when the address is present and unchanged. A move from nothing to
    // nothing also drops it, as there is no address it could belong to.
    const std::vector<Case> cases = {
        {"10.8.0.9", "10.8.0.9", true},    {"10.8.0.9", "10.8.0.10", false},
        {"10.8.0.9", std::nullopt, false}, {"10.8.0.9", "", false},
        {std::nullopt, "10.8.0.9", false}, {std::nullopt, std::nullopt, false},
    };
    for (const auto &c : cases) {
        const std::string label = c.from.value_or("-") + " -> " + c.to.value_or("-");
        // Each case gets a device of its own, so what one case cleared can't affect the next.
        const std::string token =
            *auth().crear_rpi("TV", "norte", std::nullopt, c.from, "pi", "pw").value;
        const long long id = auth().get_rpi_by_token(token).value()["id"].get<long long>();
        // Stored first to show that the address change leaves the host key and the SSH user alone
        // while the password goes.
        ASSERT_TRUE(auth().actualizar_ssh_host_key(id, "SHA256:x"));
        EXPECT_TRUE(auth().actualizar_vpn_ip(token, c.to)) << label;
        const Json d = auth().get_rpi_by_token(token).value();
        // Both an absent and an empty target address must end up as null.
        EXPECT_EQ(d["vpn_ip"], c.to && !c.to->empty() ? Json(*c.to) : Json(nullptr)) << label;
        EXPECT_EQ(d["ssh_pass"], c.kept ? Json("pw") : Json(nullptr)) << label;
        EXPECT_EQ(d["ssh_user"], "pi") << label;
        EXPECT_EQ(d["ssh_host_key"], "SHA256:x") << label;
    }
}

TEST_P(AuthRpis, GeneratedTokensHaveTheOneAcceptedForm) {
    // Tokens are random, so a number of them are tried to make a stray character likely to show.
    for (int i = 0; i < 50; ++i) {
        const std::string token = *auth().crear_rpi("TV " + std::to_string(i), "norte").value;
        EXPECT_TRUE(AuthService::es_token_valido(token)) << token;
    }
    // In order: empty, 15 characters, 17 characters, then 16-character strings with padding, with
    // the "+" and "/" of standard base64, with a blank and with "$". The last four have the right
    // length, so only the alphabet can reject them.
    for (const std::string token : {"", "AAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAA==",
                                    "AAAAAAAAAAAAAA+/", "AAAAAAA AAAAAAAA", "AAAAAAA$AAAAAAAA"}) {
        EXPECT_FALSE(AuthService::es_token_valido(token)) << token;
    }
}

TEST_P(AuthRpis, NoOperationLetsAnErrorOut) {
    auth();
    // Created before the table is dropped, so the lookup below fails because of the database and
    // not because of an unknown token.
    const std::string token = *auth().crear_rpi("TV", "norte").value;
    sql([](CompatConnection &c) { c.execute("DROP TABLE rpis"); });
    ::testing::internal::CaptureStdout();
    const auto created = auth().crear_rpi("TV", "norte", std::nullopt, std::nullopt, "pi", "pw");
    EXPECT_TRUE(auth().listar_rpis().empty());
    EXPECT_FALSE(auth().get_rpi_by_token(token));
    EXPECT_FALSE(auth().actualizar_vpn_ip(token, "10.0.0.1"));
    EXPECT_FALSE(auth().eliminar_rpi(1));
    EXPECT_FALSE(auth().actualizar_rpi_nombre(1, "a", "b"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(created.ok);
    // A failed creation must carry no token that a caller could use by mistake.
    EXPECT_FALSE(created.value);
    EXPECT_FALSE(created.message.empty());
    std::vector<std::string> prefixes;
    for (std::size_t start = 0, nl; (nl = printed.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        const std::string line = printed.substr(start, nl - start);
        prefixes.push_back(line.substr(0, line.find(": ") + 2));
    }
    // The prefixes are listed in the order of the calls above, one printed line per failed
    // operation, creation included.
    EXPECT_EQ(prefixes, (std::vector<std::string>{
                            "Error creando RPi: ", "Error listando RPis: ",
                            "Error buscando RPi por token: ", "Error actualizando vpn_ip de RPi: ",
                            "Error eliminando RPi: ", "Error actualizando nombre de RPi: "}))
        << printed;
    // The password given to the failed creation must not reach the output.
    EXPECT_EQ(printed.find("pw"), std::string::npos);
}

TEST_P(AuthRpis, AUniqueViolationDoesNotQuoteTheToken) {
    const std::string t1 = *auth().crear_rpi("uno", "norte").value;
    const std::string t2 = *auth().crear_rpi("dos", "norte").value;
    const long long id2 = auth().get_rpi_by_token(t2).value()["id"].get<long long>();
    ::testing::internal::CaptureStdout();
    // Gives the second device the token of the first, which breaks the uniqueness of the column.
    EXPECT_FALSE(auth().actualizar_rpi_nombre(id2, "dos", "dos", std::nullopt, t1));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Error actualizando nombre de RPi: ", 0), 0u) << printed;
    // PostgreSQL's detail for such an error quotes the conflicting value, so the driver's text
    // can't be printed as it is.
    EXPECT_EQ(printed.find(t1), std::string::npos) << printed;
    // Exactly one line break: a database message of several lines has to be reduced to a single
    // output line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

TEST_P(AuthRpis, SshHostKeyIsStoredAndForgotten) {
    const std::string token =
        *auth().crear_rpi("TV", "norte", std::nullopt, "10.8.0.9", "pi", "pw").value;
    const long long id = auth().get_rpi_by_token(token).value()["id"].get<long long>();
    // A new device has no host key until one is recorded.
    EXPECT_TRUE(auth().get_rpi_by_token(token).value()["ssh_host_key"].is_null());
    EXPECT_TRUE(auth().actualizar_ssh_host_key(id, "SHA256:abc+/def"));
    EXPECT_EQ(auth().get_rpi_by_token(token).value()["ssh_host_key"], "SHA256:abc+/def");
    EXPECT_EQ(auth().listar_rpis().at(0)["ssh_host_key"], "SHA256:abc+/def");
    // An edit of the other settings keeps it; an empty or absent fingerprint forgets it.
    EXPECT_TRUE(auth().actualizar_rpi_nombre(id, "TV 2", "TV 2", std::nullopt, "otro-token"));
    // Unlike the SSH password, which the same call clears when it is left out, the fingerprint
    // stays and moves along to the new token.
    EXPECT_EQ(auth().get_rpi_by_token("otro-token").value()["ssh_host_key"], "SHA256:abc+/def");
    EXPECT_TRUE(auth().actualizar_ssh_host_key(id, ""));
    EXPECT_TRUE(auth().get_rpi_by_token("otro-token").value()["ssh_host_key"].is_null());
    EXPECT_TRUE(auth().actualizar_ssh_host_key(id, "SHA256:x"));
    EXPECT_TRUE(auth().actualizar_ssh_host_key(id, std::nullopt));
    EXPECT_TRUE(auth().get_rpi_by_token("otro-token").value()["ssh_host_key"].is_null());
    // No device has this id, so nothing is updated and the call reports false.
    EXPECT_FALSE(auth().actualizar_ssh_host_key(id + 1, "SHA256:x"));

    sql([](CompatConnection &c) { c.execute("DROP TABLE rpis"); });
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(auth().actualizar_ssh_host_key(id, "SHA256:x"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind(
                  "Error actualizando la identidad SSH de RPi: ", 0),
              0u);
}

// Supplies the parameters for the TEST_P bodies above, which have none to run with until the suite
// is instantiated.
OSTREVIA_AUTH_BACKENDS(AuthRpis);

} // namespace
} // namespace ostrevia
