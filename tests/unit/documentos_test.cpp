// The documents' own rules without a server: the Spanish date line, real calendar days, and the
// one-page bound of the layout.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/documentos.hpp"
#include "records/pdf/layout.hpp"
#include "support/http_support.hpp"
#include "support/images.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using Json = nlohmann::ordered_json;

TEST(DocumentosPdf, DateLineInSpanish) {
    // The place is trimmed and followed by a comma, but an empty one drops the comma too. The time
    // of day is ignored, days lose their leading zero ("2026-01-05" gives "5 de enero"), and text
    // that is no date comes back unchanged.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Rosario", "2026-12-14 10:00:00", "Rosario, 14 de diciembre de 2026"},
        {"  Paraná ", "2026-01-05", "Paraná, 5 de enero de 2026"},
        {"", "2024-02-29 08:00:00", "29 de febrero de 2024"},
        {"Rosario", "2026-09-30 23:59:59", "Rosario, 30 de septiembre de 2026"},
        {"Rosario", "ayer", "ayer"},
    };
    for (const auto &[localidad, fecha, esperado] : cases)
        EXPECT_EQ(documentos::linea_fecha(localidad, fecha), esperado) << fecha;
}

TEST(DocumentosPdf, OnlyRealCalendarDays) {
    // 2000 is a leap year because it divides by 400; 1900 below divides only by 100, so its 29
    // February is refused.
    for (const char *si : {"2026-12-14", "2024-02-29", "2000-02-29", "1999-12-31"})
        EXPECT_TRUE(documentos::es_fecha(si)) << si;
    // The form is strict as well: two-digit months, dashes, and no time after the day, although
    // linea_fecha accepts one.
    for (const char *no : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-04-31", "2026-00-10",
                           "14/12/2026", "2026-1-01", "", "2026-12-14 10:00", "abcd-ef-gh"})
        EXPECT_FALSE(documentos::es_fecha(no)) << no;
}

// The name carries characters that are special in markup. The double braces around a single pair
// matter: with one pair of braces, nlohmann::json would build an array of two strings instead of
// an object.
Json documento(const std::string &tipo, const std::string &texto) {
    return {{"id", 1},
            {"tipo", tipo},
            {"paciente_nombre", "Ana & <Paz>"},
            {"fecha_consulta", "2026-12-14 09:30:00"},
            {"texto", texto},
            {"fecha", "2026-12-14 10:00:00"},
            {"membrete", {{"nombre_impreso", "Clínica"}, {"localidad", "Rosario"}}},
            {"profesional", {{"nombre_impreso", "Dra. Ana"}}},
            {"anulado", false}};
}

TEST(DocumentosPdf, DocumentIsOnePageOrRefused) {
    const std::string pdf = documentos::generar_pdf(documento("indicaciones", "Reposo"), "");
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    std::string largo;
    // Eighty short lines overflow the single page, so the call must throw rather than add a second
    // page or cut the text.
    for (int i = 0; i < 80; ++i)
        largo += "Una línea de indicaciones\n";
    EXPECT_THROW(documentos::generar_pdf(documento("indicaciones", largo), ""),
                 pdf::PageLimitError);
    // The text is one letter, so it is the type that is refused here, not the length.
    EXPECT_THROW(documentos::generar_pdf(documento("receta", "x"), ""), pdf::PdfError);
}

// Logos stored before logos were prepared on upload: each document is drawn small all the same,
// and without a logo that cannot be prepared.
TEST(DocumentosPdf, ALogoStoredLargerIsDrawnPrepared) {
    using testing::Pattern;
    struct Case {
        const char *name;
        std::string logo;
        unsigned width; // of the image in the PDF; 0: none
    };
    const std::vector<Case> cases = {
        {"4096 x 4096", testing::png_picture(4096, 4096, Pattern::gradient), 1200},
        // Its header and file are within bounds; inside a PDF it would take 3 MB.
        {"small file, large inside a PDF", testing::png_picture(1000, 1000, Pattern::rising), 1000},
        {"declared 65535 x 65535", testing::jpeg_declaring(65535, 65535), 0},
    };
    // This index depends on the order of the table above. The bounds check alone accepts this
    // logo, so only the size limit below shows that it was prepared.
    EXPECT_TRUE(pdf::logo_within_bounds(cases[1].logo));
    testing::TempDir tmp;
    for (const Case &c : cases) {
        const std::string pdf =
            documentos::generar_pdf(documento("indicaciones", "Reposo"), c.logo);
        EXPECT_LT(pdf.size(), 500u * 1024) << c.name;
        const auto images = testing::pdf_images(pdf, tmp.path());
        // It must be an ASSERT, since images[0] is read next.
        ASSERT_EQ(images.size(), c.width > 0 ? 1u : 0u) << c.name;
        if (c.width > 0) {
            EXPECT_EQ(images[0].width, c.width) << c.name;
        }
        // The text has to survive even when the logo is left out.
        EXPECT_NE(testing::pdf_text(pdf, tmp.path()).find("Reposo"), std::string::npos) << c.name;
    }
}

TEST(DocumentosPdf, ImagesTheLibraryCannotLoadAreRefused) {
    // Bare signatures with no picture behind them, and an empty string: prepare_logo throws,
    // whereas generar_pdf above still delivers a document without the logo.
    for (const std::string &bad : {std::string("GIF89a"), std::string("\x89PNG\r\n\x1a\n", 8),
                                   std::string("\xff\xd8\xff\xe0", 4), std::string()})
        EXPECT_THROW(pdf::prepare_logo(bad), pdf::PdfError);
}

} // namespace
} // namespace ostrevia
