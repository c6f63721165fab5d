#pragma once
// Data handed to a page's script inside <script type="application/json">: JSON in which "<", ">"
// and "&" are written as \u escapes, so that no record text can close the element or open
// another. Invalid UTF-8 is replaced, never thrown.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace ostrevia::web {

std::string script_json(const nlohmann::ordered_json &value);
// The same, appended to `out` (for data written piece by piece, as long lists are).
void append_script_json(std::string &out, const nlohmann::ordered_json &value);

// How many rows of a long list a page draws on the server: all that a browser without
// JavaScript shows; the page's script draws the whole list.
inline constexpr std::size_t kFirstRows = 100;
// Keeps the first `n` rows of a JSON array; true when rows were dropped.
bool keep_first_rows(nlohmann::ordered_json &rows, std::size_t n);

// A long list in the compact form the pages read: {"campos": [names], "filas": [[values]]},
// each row's values in the order of `campos` (a key the row lacks gives null).
nlohmann::ordered_json compact_rows(const nlohmann::ordered_json &rows,
                                    const std::vector<std::string> &campos);

// Undoes the template engine's HTML escaping of a rendered value (&amp; &lt; &gt; &quot; &apos;
// and numeric references), for filters that re-encode the value for another context.
std::string html_unescape(const std::string &text);

} // namespace ostrevia::web
