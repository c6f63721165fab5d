/*
 * Exercises the clinic side of the auth store against a real database: clinics, the assignment of
 * users to them and the list of doctors. Calls go through auth(), while rows(), count(), sql() and
 * insert_user() reach the tables directly, so a test can compare what the store reports with what
 * was written. Failures are expected as values, not exceptions: an empty list, an empty optional,
 * false, or a result with ok and message. The last test drops the tables to check this.
 */
#include <gtest/gtest.h>

#include "support/auth_fixture.hpp"

namespace ostrevia {
namespace {

using db_backend::CompatConnection;
using Json = nlohmann::ordered_json;
using testing::kHostileName;

using AuthClinicas = testing::AuthStoreTest;

TEST_P(AuthClinicas, FreshInstallationListsOnlyTheDefaultClinic) {
    const auto all = auth().listar_clinicas();
    ASSERT_EQ(all.size(), 1u);
    const auto &c = all[0];
    // The five keys are the ones checked here, so a column added to the listing fails this line.
    EXPECT_EQ(c.size(), 5u);
    EXPECT_EQ(c["id"], "default");
    EXPECT_EQ(c["nombre"], "Clínica Principal (Default)");
    EXPECT_TRUE(c["direccion"].is_null());
    EXPECT_TRUE(c["telefono"].is_null());
    // Set by the database: text of the form YYYY-MM-DD HH:MM:SS in both dialects.
    EXPECT_EQ(c["fecha_registro"].get<std::string>().size(), 19u) << c.dump();
    // A single lookup must give the same object as the listing. The comparison also fails when the
    // optional is empty, and ordered_json compares keys in order.
    EXPECT_EQ(auth().obtener_clinica("default"), c);
}

TEST_P(AuthClinicas, CrearYObtenerClinica) {
    // A duplicate id comes back as a failed result, and the next lookup shows that the existing
    // row kept its name.
    const auto dup = auth().crear_clinica("default", "Otra");
    EXPECT_EQ(std::tie(dup.ok, dup.message),
              std::make_tuple(false, std::string("Ya existe una clínica con ese ID")));
    EXPECT_EQ(auth().obtener_clinica("default").value()["nombre"], "Clínica Principal (Default)");

    // The quote and parenthesis would end the SQL literal if the id were spliced into the
    // statement. It has to be bound as a parameter, stored whole and found again under the same
    // text.
    const std::string hostile_id = "sur'); DELETE FROM clinicas; --";
    const auto made = auth().crear_clinica(hostile_id, "Clínica Sur");
    EXPECT_EQ(std::tie(made.ok, made.message),
              std::make_tuple(true, std::string("Clínica creada exitosamente")));
    EXPECT_EQ(auth().obtener_clinica(hostile_id).value()["nombre"], "Clínica Sur");
    // Ids match whole and with case: neither the leading part of the hostile id nor another casing
    // of "default" finds a row.
    EXPECT_FALSE(auth().obtener_clinica("sur"));
    EXPECT_FALSE(auth().obtener_clinica("DEFAULT"));

    // Created last but expected first: the list follows the name, not the order of insertion.
    auth().crear_clinica("b", "Beta");
    const auto all = auth().listar_clinicas();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["nombre"], "Beta");
    EXPECT_EQ(all[1]["nombre"], "Clínica Principal (Default)");
    EXPECT_EQ(all[2]["nombre"], "Clínica Sur");
}

TEST_P(AuthClinicas, ActualizarClinica) {
    // An unknown id gives false and must not insert a row, hence the count of 1.
    EXPECT_FALSE(auth().actualizar_clinica("nadie", "X", "Calle 1", "123"));
    EXPECT_EQ(count("clinicas"), 1);

    // Empty strings are kept as empty strings here, not turned into null.
    EXPECT_TRUE(auth().actualizar_clinica("default", "Central", "", ""));
    auto c = auth().obtener_clinica("default").value();
    EXPECT_EQ(c["nombre"], "Central");
    EXPECT_EQ(c["direccion"], "");
    EXPECT_EQ(c["telefono"], "");

    // The update replaces all the fields. Leaving out the phone sets it to null, so a caller who
    // wants to keep it must pass it again.
    EXPECT_TRUE(auth().actualizar_clinica("default", "Central", "Av. Siempreviva 742"));
    c = auth().obtener_clinica("default").value();
    EXPECT_EQ(c["direccion"], "Av. Siempreviva 742");
    EXPECT_TRUE(c["telefono"].is_null());
}

TEST_P(AuthClinicas, AsignarUsuarioClinicaIsAnUpsert) {
    auth().crear_clinica("norte", "Norte");
    auto r = auth().asignar_usuario_clinica(kHostileName, "norte");
    EXPECT_EQ(std::tie(r.ok, r.message), std::make_tuple(true, std::string("Asignación exitosa")));
    // Same user and clinic as before, so role, doctor and room are rewritten in the existing row
    // and no second one appears.
    r = auth().asignar_usuario_clinica(kHostileName, "norte", "secretaria", "doc", "C2");
    EXPECT_EQ(std::tie(r.ok, r.message), std::make_tuple(true, std::string("Asignación exitosa")));
    const auto members = rows(
        "SELECT username, clinica_id, role, medico_asignado, consultorio FROM usuario_clinicas");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].to_json(), Json({{"username", kHostileName},
                                          {"clinica_id", "norte"},
                                          {"role", "secretaria"},
                                          {"medico_asignado", "doc"},
                                          {"consultorio", "C2"}}));
    // Overwrites all three: absent values clear.
    auth().asignar_usuario_clinica(kHostileName, "norte", "medico");
    EXPECT_TRUE(rows("SELECT medico_asignado FROM usuario_clinicas").at(0)[0].is_null());
}

TEST_P(AuthClinicas, ObtenerClinicasUsuarioLeavesOutMissingClinics) {
    auth().crear_clinica("norte", "Norte");
    auth().asignar_usuario_clinica("ana", "default", "admin");
    auth().asignar_usuario_clinica("ana", "norte", "secretaria", "doc", "C1");
    // No clinic "fantasma" is ever created, so this assignment must be missing from the result,
    // which leaves two entries for "ana".
    auth().asignar_usuario_clinica("ana", "fantasma", "medico");
    auth().asignar_usuario_clinica("otra", "norte", "medico");
    auto mine = auth().obtener_clinicas_usuario("ana");
    // Sorted by id because the test relies on no particular order from the store.
    std::sort(mine.begin(), mine.end(),
              [](const Json &a, const Json &b) { return a["id"] < b["id"]; });
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0], Json({{"id", "default"},
                             {"nombre", "Clínica Principal (Default)"},
                             {"role", "admin"},
                             {"medico_asignado", nullptr},
                             {"consultorio", nullptr}}));
    EXPECT_EQ(mine[1], Json({{"id", "norte"},
                             {"nombre", "Norte"},
                             {"role", "secretaria"},
                             {"medico_asignado", "doc"},
                             {"consultorio", "C1"}}));
    EXPECT_TRUE(auth().obtener_clinicas_usuario("ANA").empty());
}

TEST_P(AuthClinicas, ListarMedicosOnlyActiveDoctors) {
    // Called for its effect alone, ahead of the direct inserts.
    auth();
    insert_user("zeta", "medico", 0, 1, "Dr. Zeta");
    // An empty display name and, in the next row, an absent one both fall back to the username.
    insert_user("alfa", "medico", 0, 1, "");
    insert_user("beta", "medico", 0, 1);
    insert_user("apagado", "medico", 0, 0);
    insert_user("sec", "secretaria");
    insert_user("jefa", "admin", 1);
    // The inactive doctor, the secretary and the admin are left out. The rest come by username,
    // not in insertion order.
    EXPECT_EQ(Json(auth().listar_medicos()), Json::parse(R"([
        {"username":"alfa","display_name":"alfa"},
        {"username":"beta","display_name":"beta"},
        {"username":"zeta","display_name":"Dr. Zeta"}])"));
}

TEST_P(AuthClinicas, NoOperationLetsAnErrorOut) {
    auth();
    // With the tables gone, the queries below fail inside the database.
    sql([](CompatConnection &c) {
        c.execute("DROP TABLE clinicas");
        c.execute("DROP TABLE usuario_clinicas");
        c.execute("DROP TABLE usuarios");
    });
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(auth().listar_clinicas().empty());
    EXPECT_FALSE(auth().obtener_clinica("default"));
    EXPECT_FALSE(auth().actualizar_clinica("default", "X"));
    EXPECT_TRUE(auth().obtener_clinicas_usuario("ana").empty());
    EXPECT_TRUE(auth().listar_medicos().empty());
    // These two report the error in their message instead of printing it, so they add no line to
    // the five prefixes below.
    const auto created = auth().crear_clinica("x", "X");
    const auto assigned = auth().asignar_usuario_clinica("ana", "x");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> prefixes;
    for (std::size_t start = 0, nl; (nl = printed.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        const std::string line = printed.substr(start, nl - start);
        // Keeps the text up to and including the first ": ", since the database's own wording
        // after it differs by backend. A line without ": " would be cut to one character, because
        // npos + 2 wraps to 1, and the comparison would fail.
        prefixes.push_back(line.substr(0, line.find(": ") + 2));
    }
    EXPECT_EQ(prefixes,
              (std::vector<std::string>{
                  "Error al listar clínicas: ", "Error al obtener clínica: ",
                  "Error al actualizar clínica: ", "Error al obtener clínicas del usuario: ",
                  "Error al listar médicos: "}))
        << printed;
    EXPECT_FALSE(created.ok);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(created.message.rfind("Error al crear clínica: ", 0), 0u) << created.message;
    EXPECT_FALSE(assigned.ok);
    EXPECT_EQ(assigned.message.rfind("Error al asignar: ", 0), 0u) << assigned.message;
}

OSTREVIA_AUTH_BACKENDS(AuthClinicas);

} // namespace
} // namespace ostrevia
