#pragma once
// Pieces shared by the layout module's source files (not for use elsewhere).

#include <string>
#include <vector>

namespace ostrevia::pdf::detail {

// One stretch of paragraph text: Windows-1252 bytes in one weight, or a line break.
struct Piece {
    std::string text;
    bool bold = false;
    bool line_break = false;
};

// Parses paragraph markup; throws MarkupError.
std::vector<Piece> parse_markup(const std::string &markup);

} // namespace ostrevia::pdf::detail
