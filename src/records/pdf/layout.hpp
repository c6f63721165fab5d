#pragma once
// A small flow-layout builder over libharu: paragraphs in a small markup, spacers and tables flow
// onto A4 pages between the margins, breaking pages by themselves. Fonts are the standard
// Helvetica and Helvetica-Bold in WinAnsiEncoding (UTF-8 text is converted to Windows-1252; other
// characters print as "?"). Sizes are in points. Errors throw pdf::PdfError (markup errors its
// subtype MarkupError); one Document per thread.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ostrevia::pdf {

class PdfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Paragraph text that is not well-formed markup.
class MarkupError : public PdfError {
  public:
    using PdfError::PdfError;
};

// The document would need more pages than its layout allows.
class PageLimitError : public PdfError {
  public:
    using PdfError::PdfError;
};

constexpr double kPointsPerInch = 72.0;
constexpr double cm(double v) {
    return v * 72.0 / 2.54;
}
constexpr double inch(double v) {
    return v * kPointsPerInch;
}

struct Color {
    double r = 0, g = 0, b = 0;
    // "#27ae60" or "#fff"; throws PdfError for anything else.
    static Color hex(const std::string &text);
    static Color white() { return {1, 1, 1}; }
    static Color black() { return {0, 0, 0}; }
    static Color grey() { return {0.5, 0.5, 0.5}; }
    bool operator==(const Color &) const = default;
};

enum class Align { left, center, right };
enum class VAlign { top, middle, bottom };

struct ParagraphStyle {
    std::string name;
    std::string font = "Helvetica";
    double size = 10;
    double leading = 12; // distance between baselines
    Color text_color = Color::black();
    std::optional<Color> back_color;
    double space_before = 0;
    double space_after = 0;
    double left_indent = 0;
    Align align = Align::left;
};

// The builder's standard styles: "Normal" (body text), "Heading1", "Heading2", "Heading3".
const ParagraphStyle &standard_style(const std::string &name);

// Markup: text with the entities &amp; &lt; &gt; &quot; &apos; &#N; &#xN;, the line break
// <br/> and bold <b>...</b>. A bare "&", "<" or ">" is an error.
std::string escape_markup(const std::string &text);

struct Paragraph {
    std::string markup;
    ParagraphStyle style;
};

struct Spacer {
    double height = 0;
};

// A table style command over the cells from (col0, row0) to (col1, row1); negative numbers count
// from the end (-1 is the last row or column). Commands apply in the order given.
struct TableCommand {
    enum Kind { background, text_color, font, font_size, align, valign, padding, grid, box };
    Kind kind = background;
    int col0 = 0, row0 = 0, col1 = -1, row1 = -1;
    Color color;
    std::string font_name;
    double number = 0; // font size, padding, or line width
    Align h = Align::left;
    VAlign v = VAlign::top;
};

// Cells hold markup, like paragraphs. Default cell font: Helvetica 10 on a leading of 12.
struct Table {
    std::vector<std::vector<std::string>> rows;
    std::vector<double> col_widths;
    std::vector<TableCommand> commands;
};

// A PNG or JPEG image, drawn at one point per pixel or smaller, so that it fits within
// `max_width` by `max_height` with its proportions kept. libharu hands a PNG to libpng without
// catching libpng's errors: draw only images made by prepare_logo or read by a checked reader.
struct Image {
    std::string bytes;
    double max_width = 0;
    double max_height = 0;
    Align align = Align::left;
};

using Flowable = std::variant<Paragraph, Spacer, Table, Image>;

struct PageLayout {
    double width = 595.2756; // A4 portrait
    double height = 841.8898;
    double margin_left = cm(2), margin_right = cm(2), margin_top = cm(2), margin_bottom = cm(2);
    int max_pages = 0; // more pages than this throw PageLimitError; 0: no limit
};

// An image wider or taller than kMaxImageSide pixels.
class ImageTooLargeError : public PdfError {
  public:
    using PdfError::PdfError;
};

// Larger images are refused: a small file can declare an enormous picture.
constexpr unsigned kMaxImageSide = 4096;
// A prepared logo's longer side, in pixels (5 cm at about 600 dots per inch), and the most it
// takes inside a PDF file.
constexpr unsigned kLogoSide = 1200;
constexpr std::size_t kLogoBytes = 300 * 1024;

struct PreparedImage {
    std::string bytes;
    std::string content_type; // "image/png" or "image/jpeg"
};

// A PNG or JPEG logo decoded by the libraries' checked readers, laid on white where it is
// transparent, averaged down to kLogoSide pixels on its longer side when larger, and encoded
// again: a PNG as PNG (sharp edges kept) when that takes at most kLogoBytes inside a PDF;
// otherwise, and for every JPEG, as JPEG, lower in quality and then smaller until it fits. Throws
// ImageTooLargeError above kMaxImageSide on a side, and PdfError for anything else it cannot
// read. Metadata of the file (a photograph's place, its camera) is not carried over.
PreparedImage prepare_logo(const std::string &bytes);

// Whether a logo may be drawn as it is, judged by its header and its file's size alone: PNG or
// JPEG of at most kLogoSide pixels a side and kLogoBytes (a PNG may still take more inside a PDF
// than in its file, as the library keeps it there without the PNG's filters).
bool logo_within_bounds(const std::string &bytes);

// Lays the flowables out and gives the bytes of the PDF file.
std::string render(const std::vector<Flowable> &story, const PageLayout &layout = PageLayout{});

// UTF-8 to Windows-1252 (characters outside it become "?"; invalid bytes too).
std::string to_cp1252(const std::string &utf8);

} // namespace ostrevia::pdf
