#pragma once
// Data handed to a page's script inside <script type="application/json">: JSON in which "<", ">"
// and "&" are written as \u escapes, so that no record text can close the element or open
// another. Invalid UTF-8 is replaced, never thrown.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ostrevia::web {

std::string script_json(const nlohmann::ordered_json& value);

// Undoes the template engine's HTML escaping of a rendered value (&amp; &lt; &gt; &quot; &apos;
// and numeric references), for filters that re-encode the value for another context.
std::string html_unescape(const std::string& text);

}  // namespace ostrevia::web
