// The letterhead with its logos, the doctors' printed data and the issued documents, on each
// backend: what is stored comes back byte for byte, an issued document keeps the letterhead and
// the doctor's data as they were, voiding keeps the row, and a restored consultation keeps its
// documents.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "database_fixture.hpp"
#include "util/digest.hpp"

namespace ostrevia {
namespace {

using testing::Json;

// Adds short ways to create a consultation, issue a document for it and build a letterhead. Each
// test starts on the fresh store that StoreTest sets up, which is why the row counts below can be
// exact.
class Documentos : public testing::StoreTest {
  protected:
    // Returns the new consultation's id, which emitir needs. The nro_id is the same on each call,
    // so two calls with one name give two consultations with the same patient data.
    long long consulta(const std::string &nombre, const std::string &usuario) {
        return db_->crear_consulta({{"nombre", nombre}, {"usuario", usuario}, {"nro_id", "301"}});
    }
    // Takes extra by value, so the caller's JSON stays as it was. The consultation, patient and
    // user set here replace any such keys in extra. The result is what the store returned, with
    // the new document's id.
    Json emitir(long long consulta_id, const std::string &usuario, Json extra = Json::object()) {
        extra["consulta_id"] = consulta_id;
        extra["paciente_nombre"] = "Ana Paz";
        extra["usuario"] = usuario;
        if (!extra.contains("tipo"))
            extra["tipo"] = "constancia";
        return db_->emitir_documento(extra);
    }
    // Address, telephone and email are fixed, so two letterheads in a test differ just by printed
    // name and town.
    static Json membrete(const std::string &nombre, const std::string &localidad) {
        return {{"nombre_impreso", nombre},
                {"direccion", "Calle 1"},
                {"localidad", localidad},
                {"telefono", "555"},
                {"email", "a@b.c"}};
    }
};

// Bytes that a text column would mangle: a NUL, high bytes, a PNG's own signature.
const std::string kLogo = std::string("\x89PNG\r\n\x1a\n\0\xff\xfe tail", 17);

TEST_P(Documentos, LetterheadAndLogosByDigest) {
    // Before the first save the letterhead reads as JSON null, not as an object with empty texts.
    EXPECT_TRUE(db_->get_membrete().is_null());
    db_->guardar_membrete(membrete("Clínica Sur", "Rosario"), Database::Logo{kLogo, "image/png"},
                          false, "admin@x");
    Json m = db_->get_membrete();
    EXPECT_EQ(m["nombre_impreso"], "Clínica Sur");
    EXPECT_EQ(m["localidad"], "Rosario");
    // The digest is worked out here from the bytes, apart from the store, so the test also pins
    // which hash the logo is filed under.
    const std::string digest = util::sha256_hex(kLogo);
    EXPECT_EQ(m["logo_digest"], digest);
    // A fatal check, because the lines below dereference the optional.
    const auto logo = db_->get_logo(digest);
    ASSERT_TRUE(logo.has_value());
    // Compares all 17 bytes. A store that cut the value at the NUL, the ninth byte, would give
    // back 8 and fail here.
    EXPECT_EQ(logo->bytes, kLogo);
    EXPECT_EQ(logo->tipo, "image/png");

    // New texts without a new logo keep the logo; the same logo again is one stored row.
    db_->guardar_membrete(membrete("Clínica Norte", "Paraná"), std::nullopt, false, "admin@x");
    m = db_->get_membrete();
    EXPECT_EQ(m["nombre_impreso"], "Clínica Norte");
    EXPECT_EQ(m["logo_digest"], digest);
    db_->guardar_membrete(membrete("Clínica Norte", "Paraná"), Database::Logo{kLogo, "image/png"},
                          false, "admin@x");
    // Three saves so far, two of them with this logo: one row in each table shows that a save
    // replaces the letterhead and that equal bytes share a row.
    EXPECT_EQ(count("logos"), 1);
    EXPECT_EQ(count("membrete"), 1);

    // Removed from the letterhead, the logo stays for the documents that name it.
    db_->guardar_membrete(membrete("Clínica Norte", "Paraná"), std::nullopt, true, "admin@x");
    EXPECT_TRUE(db_->get_membrete()["logo_digest"].is_null());
    EXPECT_TRUE(db_->get_logo(digest).has_value());
    EXPECT_FALSE(db_->get_logo(util::sha256_hex("otro")).has_value());
}

TEST_P(Documentos, ReplacingTheLetterheadsLogoKeepsTheOldOneAndTheTexts) {
    // The length is given because the bytes end in a NUL that a plain C string would lose: 3 high
    // bytes, 11 characters of text with the blank, and the NUL make 15.
    const std::string nuevo = std::string("\xff\xd8\xff re-encoded\0", 15);
    db_->guardar_membrete(membrete("Clínica Sur", "Rosario"), Database::Logo{kLogo, "image/png"},
                          false, "admin@x");
    const std::string viejo = util::sha256_hex(kLogo);
    // Only in place of the logo the letterhead names.
    EXPECT_FALSE(db_->reemplazar_logo_membrete(util::sha256_hex("otro"),
                                               Database::Logo{nuevo, "image/jpeg"}));
    EXPECT_EQ(db_->get_membrete()["logo_digest"], viejo);
    // The first argument is the digest the caller believes is current. The swap happens just when
    // the letterhead still names it, so a late caller cannot overwrite a newer logo.
    EXPECT_TRUE(db_->reemplazar_logo_membrete(viejo, Database::Logo{nuevo, "image/jpeg"}));
    const Json m = db_->get_membrete();
    EXPECT_EQ(m["logo_digest"], util::sha256_hex(nuevo));
    EXPECT_EQ(m["nombre_impreso"], "Clínica Sur");
    EXPECT_EQ(m["localidad"], "Rosario");
    EXPECT_EQ(db_->get_logo(util::sha256_hex(nuevo))->bytes, nuevo);
    EXPECT_EQ(db_->get_logo(util::sha256_hex(nuevo))->tipo, "image/jpeg");
    EXPECT_EQ(db_->get_logo(viejo)->bytes, kLogo);
    // Once replaced, the old digest replaces nothing.
    EXPECT_FALSE(db_->reemplazar_logo_membrete(viejo, Database::Logo{"otro", "image/png"}));
    EXPECT_EQ(db_->get_membrete()["logo_digest"], util::sha256_hex(nuevo));
    // The two rows are the old logo and the new one. The bytes "otro" from the refused call were
    // not stored.
    EXPECT_EQ(count("logos"), 2);
}

TEST_P(Documentos, ProfessionalDataPerDoctor) {
    EXPECT_TRUE(db_->get_datos_profesionales("dra@x").is_null());
    db_->guardar_datos_profesionales(
        "dra@x", {{"nombre_impreso", "Dra. Ana"}, {"especialidad", "Clínica"}}, "dra@x");
    // Gives the registration numbers alone. The fields left out read back as empty strings, not
    // null, as the last check of this test shows.
    db_->guardar_datos_profesionales("dr@x", {{"matriculas", "M.N. 1"}}, "admin@x");
    // The second save for dra@x replaces the first, and the other doctor's data must stay as it
    // was.
    db_->guardar_datos_profesionales("dra@x",
                                     {{"nombre_impreso", "Dra. Ana Paz"},
                                      {"especialidad", "Pediatría"},
                                      {"matriculas", "M.N. 123456, M.P. 7890"}},
                                     "admin@x");
    const Json dra = db_->get_datos_profesionales("dra@x");
    EXPECT_EQ(dra["nombre_impreso"], "Dra. Ana Paz");
    EXPECT_EQ(dra["especialidad"], "Pediatría");
    EXPECT_EQ(dra["matriculas"], "M.N. 123456, M.P. 7890");
    EXPECT_EQ(db_->get_datos_profesionales("dr@x")["matriculas"], "M.N. 1");
    EXPECT_EQ(db_->get_datos_profesionales("dr@x")["nombre_impreso"], "");
}

TEST_P(Documentos, IssuedDocumentKeepsWhatItWasIssuedWith) {
    db_->guardar_membrete(membrete("Clínica Sur", "Rosario"), Database::Logo{kLogo, "image/png"},
                          false, "admin@x");
    db_->guardar_datos_profesionales(
        "dra@x", {{"nombre_impreso", "Dra. Ana"}, {"matriculas", "M.P. 7"}}, "dra@x");
    const long long id = consulta("Ana Paz", "dra@x");
    // Keeps the JSON returned on issue, to be compared below with what is read after the changes.
    const Json doc = emitir(id, "dra@x",
                            {{"tipo", "certificado"},
                             {"texto", "Reposo"},
                             {"dias_reposo", 3},
                             {"desde", "2026-12-14"},
                             {"incluir_diagnostico", true},
                             {"diagnostico", "Gripe"}});

    // Everything changes afterwards...
    db_->guardar_membrete(membrete("Otra", "Córdoba"), Database::Logo{"otro logo", "image/jpeg"},
                          false, "admin@x");
    // This save leaves out the registration numbers, yet the issued document must still show M.P.
    // 7.
    db_->guardar_datos_profesionales("dra@x", {{"nombre_impreso", "Otra firma"}}, "dra@x");
    emitir(id, "dra@x");

    // ...and the stored document does not.
    const Json leido = db_->get_documento(doc["id"].get<long long>());
    // Compares the whole object, so a field not named below is covered too. With ordered_json the
    // order of the keys counts as well.
    EXPECT_EQ(leido, doc);
    EXPECT_EQ(leido["tipo"], "certificado");
    EXPECT_EQ(leido["dias_reposo"], 3);
    EXPECT_EQ(leido["desde"], "2026-12-14");
    EXPECT_EQ(leido["incluir_diagnostico"], true);
    EXPECT_EQ(leido["membrete"]["nombre_impreso"], "Clínica Sur");
    EXPECT_EQ(leido["membrete"]["localidad"], "Rosario");
    EXPECT_EQ(leido["profesional"]["nombre_impreso"], "Dra. Ana");
    EXPECT_EQ(leido["profesional"]["matriculas"], "M.P. 7");
    EXPECT_EQ(leido["logo_digest"], util::sha256_hex(kLogo));
    // The letterhead has moved on to another logo by now, and the digest held in the document must
    // still lead to the first one's bytes.
    EXPECT_EQ(db_->get_logo(leido["logo_digest"].get<std::string>())->bytes, kLogo);
    EXPECT_EQ(leido["anulado"], false);

    const Json lista = db_->listar_documentos(id);
    ASSERT_EQ(lista.size(), 2u);
    // Newest first: the document issued after the changes has the higher id and comes at index 0,
    // with the letterhead "Otra".
    EXPECT_GT(lista[0]["id"].get<long long>(), lista[1]["id"].get<long long>());
    EXPECT_EQ(lista[0]["membrete"]["nombre_impreso"], "Otra");
    // An unknown consultation gives an empty list, and an unknown document gives null. Neither is
    // an error.
    EXPECT_TRUE(db_->listar_documentos(id + 1000).empty());
    EXPECT_TRUE(db_->get_documento(9999).is_null());
}

TEST_P(Documentos, VoidingKeepsTheRow) {
    const long long id = consulta("Ana Paz", "dra@x");
    const long long doc = emitir(id, "dra@x")["id"].get<long long>();
    EXPECT_TRUE(db_->anular_documento(doc, "dra@x"));
    // Voided again: still true, the first voiding stays.
    EXPECT_TRUE(db_->anular_documento(doc, "otro@x"));
    const Json leido = db_->get_documento(doc);
    EXPECT_EQ(leido["anulado"], true);
    EXPECT_EQ(leido["anulado_por"], "dra@x");
    // Just one document was issued, so the next id belongs to none and the call reports false.
    EXPECT_FALSE(db_->anular_documento(doc + 1, "dra@x"));
    EXPECT_EQ(count("documentos_emitidos"), 1);
}

TEST_P(Documentos, RestoredConsultationKeepsItsDocuments) {
    const long long id = consulta("Ana Paz", "dra@x");
    // A second consultation with the same patient and doctor, so documents matched by name instead
    // of by consultation would show up in the counts below.
    const long long otra = consulta("Ana Paz", "dra@x");
    emitir(id, "dra@x");
    emitir(otra, "dra@x");
    ASSERT_TRUE(db_->eliminar_consulta(id, "dra@x"));
    // Deleting the consultation deletes none of its documents.
    EXPECT_EQ(count("documentos_emitidos"), 2);
    const Json eliminados = db_->listar_eliminados();
    ASSERT_EQ(eliminados.size(), 1u);
    // Takes the id of the entry in the list of deleted rows, not the consultation's old id.
    const auto r = db_->restaurar_registro(eliminados[0]["id"].get<long long>(), "admin@x");
    ASSERT_EQ(r.estado, Database::Restauracion::Estado::restaurado);
    // The restored consultation has a new id and its document follows it: one under the new id,
    // none under the old, and the other consultation still has its own.
    EXPECT_EQ(db_->listar_documentos(r.nuevo_id).size(), 1u);
    EXPECT_TRUE(db_->listar_documentos(id).empty());
    EXPECT_EQ(db_->listar_documentos(otra).size(), 1u);
}

// Without this instantiation the TEST_P bodies above would not run. With it each runs once per
// backend.
OSTREVIA_STORE_BACKENDS(Documentos);

} // namespace
} // namespace ostrevia
