/*
 * Renders one page through two template sets that differ only in whether the filters were added
 * before or after loading, and requires identical output. It also checks that loading itself
 * reports templates that cannot be used.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/template_filters.hpp"
#include "support/test_env.hpp"
#include "web/templates.hpp"

namespace ostrevia::web {
namespace {

using json = nlohmann::ordered_json;

// Works byte by byte, so the UTF-8 bytes of accented letters stay as they are and "Título" becomes
// "TíTULO". The cast to unsigned char is needed because toupper is undefined for negative values
// other than EOF.
std::string upper(const std::string &s) {
    std::string out = s;
    for (auto &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Filters registered before loading are computed with the data; registered after, the engine
// runs them as sections. Both must render exactly the same pages.
TEST(Templates, PrecomputedFiltersRenderLikeSections) {
    testing::TempDir dir;
    std::ofstream(dir.file("lista.html"))
        << "{{#items}}<li>{{#fecha_corta}}{{fecha}}{{/fecha_corta}}|{{#mayus}}{{nombre}}{{/mayus}}|"
           "{{#mayus}}{{titulo}}{{/mayus}}|{{#mayus}} {{nombre}}!{{/mayus}}</li>{{/items}}"
           "{{#mayus}}{{falta}}{{/mayus}}{{#fecha_corta}}{{fecha}}{{/fecha_corta}}";
    Templates early;
    early.add_filter("fecha_corta", ostrevia::template_filters::formatear_fecha_corta);
    early.add_filter("mayus", upper);
    early.load(dir.path());
    Templates late;
    late.load(dir.path());
    late.add_filter("fecha_corta", ostrevia::template_filters::formatear_fecha_corta);
    late.add_filter("mayus", upper);

    // The items cover a string that needs escaping, null, a number, a boolean and an empty object.
    // Only the second has its own titulo; the first must find the page's one in the outer data.
    const json ctx = {{"titulo", "Título <de> la página"},
                      {"fecha", "2024-01-02"},
                      {"items",
                       {{{"fecha", "2024-03-07 10:15:00"}, {"nombre", "Ana & <b>Bo</b>"}},
                        {{"fecha", nullptr}, {"nombre", 42}, {"titulo", "propio"}},
                        {{"nombre", true}},
                        json::object()}}};
    const std::string out = early.render("lista.html", ctx);
    EXPECT_EQ(out, late.render("lista.html", ctx));
    // Pins the actual text too, since two equally wrong pages would pass the comparison above. The
    // filter receives text already escaped, which is why "&amp;" turns into "&AMP;".
    EXPECT_NE(out.find("<li>07/03/2024|ANA &AMP; &LT;B&GT;BO&LT;/B&GT;|TíTULO &LT;DE&GT; LA "
                       "PáGINA| ANA &AMP;"),
              std::string::npos)
        << out;
}

// An unclosed section and a folder that does not exist must both throw from load, before anything
// is rendered.
TEST(Templates, BrokenTemplatesStopTheLoad) {
    testing::TempDir dir;
    std::ofstream(dir.file("malo.html")) << "{{#abierta}} sin cerrar";
    Templates t;
    EXPECT_THROW(t.load(dir.path()), TemplateError);
    EXPECT_THROW(t.load(dir.file("no-existe")), TemplateError);
}

} // namespace
} // namespace ostrevia::web
