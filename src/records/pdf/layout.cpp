// The flow layout: lines are filled word by word, paragraphs split between pages line by line,
// tables row by row. libharu reports errors through a C callback, which only records them; we
// check after each step and throw from C++ code.

#include "records/pdf/layout.hpp"

#include <hpdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "records/pdf/layout_internal.hpp"
#include "records/pdf/raster.hpp"

namespace ostrevia::pdf {

using detail::Piece;

// Accepts six hex digits or the three-digit short form, with or without a leading "#". Each pair
// of digits becomes a share of 255, so "#27ae60" gives 39/255, 174/255 and 96/255.
Color Color::hex(const std::string &text) {
    std::string h = text.size() > 0 && text[0] == '#' ? text.substr(1) : text;
    // The short form doubles each digit: "#1a2" becomes "11aa22".
    if (h.size() == 3)
        h = {h[0], h[0], h[1], h[1], h[2], h[2]};
    // Checking length and digits here means std::stoi below cannot throw its own exception; every
    // bad text, the empty one and a lone "#" included, ends as a PdfError.
    if (h.size() != 6 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw PdfError("Color inválido: " + text);
    }
    auto part = [&](int k) { return std::stoi(h.substr(k * 2, 2), nullptr, 16) / 255.0; };
    return {part(0), part(1), part(2)};
}

// The map is built once, on first use, and never changes, so the returned reference stays valid
// for the rest of the program. Names must match exactly, case included. A caller that wants a
// variation copies the style and edits the copy.
const ParagraphStyle &standard_style(const std::string &name) {
    static const std::map<std::string, ParagraphStyle> styles = [] {
        std::map<std::string, ParagraphStyle> m;
        ParagraphStyle normal;
        normal.name = "Normal";
        m["Normal"] = normal;
        // Each heading starts as a copy of Normal, so whatever it does not set, such as colour,
        // indent and alignment, follows Normal.
        ParagraphStyle h1 = normal;
        h1.name = "Heading1";
        h1.font = "Helvetica-Bold";
        h1.size = 18;
        h1.leading = 22;
        h1.space_after = 6;
        m["Heading1"] = h1;
        ParagraphStyle h2 = normal;
        h2.name = "Heading2";
        h2.font = "Helvetica-Bold";
        h2.size = 14;
        h2.leading = 18;
        h2.space_before = 12;
        h2.space_after = 6;
        m["Heading2"] = h2;
        ParagraphStyle h3 = normal;
        h3.name = "Heading3";
        h3.font = "Helvetica-Bold";
        h3.size = 12;
        h3.leading = 14.4;
        h3.space_before = 12;
        h3.space_after = 6;
        m["Heading3"] = h3;
        return m;
    }();
    const auto it = styles.find(name);
    if (it == styles.end())
        throw PdfError("Estilo desconocido: " + name);
    return it->second;
}

namespace {

// Both fields are zero while nothing has failed. The callback fills them in and Renderer::check
// turns them into an exception.
struct ErrorState {
    HPDF_STATUS error = 0;
    HPDF_STATUS detail = 0;
};

// Only records the first error: nothing may unwind through libharu's C frames.
void HPDF_STDCALL on_error(HPDF_STATUS error, HPDF_STATUS detail, void *data) noexcept {
    auto *state = static_cast<ErrorState *>(data);
    if (state->error == 0) {
        state->error = error;
        state->detail = detail;
    }
}

// HPDF_Doc is itself a pointer type, so the unique_ptr below holds what it points to. Freeing the
// document also frees its pages, fonts and images, which is why those are kept as plain handles.
struct DocDeleter {
    void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocDeleter>;

// A run of text in one weight. `x` is its offset from the start of the line, not a page position,
// and the text begins with a space when one separates it from the previous segment.
struct Segment {
    std::string text;
    bool bold = false;
    double x = 0;
};
// `width` is the sum of the segment widths, joining spaces included; alignment is computed from
// it. A line without segments is a blank one that still takes up its leading.
struct Line {
    std::vector<Segment> segments;
    double width = 0;
};

// What a table cell looks like before any command touches it. Every cell gets its own copy, which
// the table's commands then change one by one.
struct CellStyle {
    std::string font = "Helvetica";
    double size = 10;
    double leading = 12;
    Color color = Color::black();
    std::optional<Color> background;
    Align align = Align::left;
    VAlign valign = VAlign::top;
    double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
};

// Draws flowables one after another onto the current page, moving a cursor, `y_`, down from the
// top margin. PDF coordinates grow upwards, so going down the page means subtracting. Each drawing
// method breaks pages by itself through new_page and ends with check, since the library's drawing
// calls only record their errors. finish comes last and gives the bytes of the file.
class Renderer {
  public:
    explicit Renderer(const PageLayout &layout) : layout_(layout) {
        // The library keeps the address of `error_` for its callback, so a Renderer must stay at
        // the address where it was built.
        doc_.reset(HPDF_New(on_error, &error_));
        if (!doc_)
            throw PdfError("No se pudo crear el documento PDF");
        HPDF_SetCompressionMode(doc_.get(), HPDF_COMP_ALL);
        regular_ = HPDF_GetFont(doc_.get(), "Helvetica", "WinAnsiEncoding");
        bold_ = HPDF_GetFont(doc_.get(), "Helvetica-Bold", "WinAnsiEncoding");
        // One check covers the compression setting and both fonts, as a failure in any of these
        // calls stays recorded until it is looked at.
        check();
    }

    // render visits the Flowable variant through these overloads, so a new kind of flowable needs
    // one here or the visit will not compile.
    void add(const Paragraph &p) { paragraph(p); }
    void add(const Spacer &s) { spacer(s); }
    void add(const Table &t) { table(t); }
    void add(const Image &i) { image(i); }

    // Loads the image into the document; throws PdfError when it cannot be loaded.
    HPDF_Image load_image(const std::string &bytes) {
        const auto *data = reinterpret_cast<const HPDF_BYTE *>(bytes.data());
        const auto size = static_cast<HPDF_UINT>(bytes.size());
        HPDF_Image img = nullptr;
        if (detail::is_png(bytes))
            img = HPDF_LoadPngImageFromMem(doc_.get(), data, size);
        else if (detail::is_jpeg(bytes))
            img = HPDF_LoadJpegImageFromMem(doc_.get(), data, size);
        else
            throw PdfError("La imagen no es PNG ni JPEG");
        // Runs before the null test so that a recorded library error is reported with its code;
        // the general message below is left for a load that failed without one.
        check();
        // Zero sides are refused here because image() divides by both.
        if (!img || HPDF_Image_GetWidth(img) == 0 || HPDF_Image_GetHeight(img) == 0)
            throw PdfError("La biblioteca PDF no pudo cargar la imagen");
        return img;
    }

    std::string finish() {
        // An empty story still gives a document with one blank page.
        if (!page_)
            new_page();
        HPDF_SaveToStream(doc_.get());
        check();
        // The buffer gets the full stream size at once. `size` goes in as the room available and
        // comes back as the bytes read, and the string is cut to it at the end.
        std::string out(HPDF_GetStreamSize(doc_.get()), '\0');
        HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
        HPDF_ReadFromStream(doc_.get(), reinterpret_cast<HPDF_BYTE *>(out.data()), &size);
        // Reading to the very end reports HPDF_STREAM_EOF, which is not a failure.
        if (error_.error == HPDF_STREAM_EOF)
            error_ = {};
        check();
        out.resize(size);
        return out;
    }

  private:
    // Throws if any library call since the start has failed. The recorded error is not cleared, so
    // once this has thrown, later calls throw too.
    void check() {
        if (error_.error == 0)
            return;
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%04X, detalle %u", static_cast<unsigned>(error_.error),
                      static_cast<unsigned>(error_.detail));
        throw PdfError(std::string("Error de la biblioteca PDF (") + buf + ")");
    }

    // Bold markup and the bold family share one font, so a <b> inside a heading changes nothing.
    // Names are matched exactly.
    HPDF_Font font(const std::string &name, bool bold) const {
        if (bold || name == "Helvetica-Bold")
            return bold_;
        if (name == "Helvetica")
            return regular_;
        throw PdfError("Fuente no disponible: " + name);
    }

    // The library gives widths in thousandths of the font size: 500 at size 10 is 5 points. The
    // text is in a single-byte encoding, so the byte count is also the character count.
    static double text_width(HPDF_Font f, double size, const std::string &text) {
        if (text.empty())
            return 0;
        const HPDF_TextWidth w =
            HPDF_Font_TextWidth(f, reinterpret_cast<const HPDF_BYTE *>(text.data()),
                                static_cast<HPDF_UINT>(text.size()));
        return w.width * size / 1000.0;
    }

    // Width between the side margins. With the default A4 layout and 2 cm margins it is 595.28 - 2
    // * 56.69, about 481.89 points.
    double frame_width() const {
        return layout_.width - layout_.margin_left - layout_.margin_right;
    }
    // Heights are measured from the bottom edge of the page, so the top of the frame is the larger
    // number: about 785.20 against 56.69 at the bottom with the default layout.
    double frame_top() const { return layout_.height - layout_.margin_top; }
    double frame_bottom() const { return layout_.margin_bottom; }

    void new_page() {
        // Tested before the page is added: with max_pages 1 the first call passes with `pages_` at
        // 0 and the second throws. A limit of 0 turns the test off.
        if (layout_.max_pages > 0 && pages_ >= layout_.max_pages) {
            throw PageLimitError("El documento no entra en " + std::to_string(layout_.max_pages) +
                                 (layout_.max_pages == 1 ? " página" : " páginas"));
        }
        ++pages_;
        page_ = HPDF_AddPage(doc_.get());
        HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(layout_.width));
        HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(layout_.height));
        check();
        // The cursor and `at_top_` are reset together; the page-break loops rely on both to know
        // that a fresh page has its full height to offer.
        y_ = frame_top();
        at_top_ = true;
    }
    // The first page is created by the first flowable rather than by the constructor, so each
    // drawing method calls this before it reads `y_`.
    void ensure_page() {
        if (!page_)
            new_page();
    }

    // Fills lines of at most `max_width` with the pieces; words longer than a line are cut.
    std::vector<Line> break_lines(const std::vector<Piece> &pieces, const std::string &base_font,
                                  double size, double max_width) const {
        // There is at least one line while filling, so lines.back() is valid throughout. The flag
        // outlives a piece, so in "a <b>b</b>" the space that ends the first piece still separates
        // the two words.
        std::vector<Line> lines(1);
        bool pending_space = false;
        auto place = [&](const std::string &word, bool bold) {
            const HPDF_Font f = font(base_font, bold);
            Line *line = &lines.back();
            const double space =
                pending_space && !line->segments.empty() ? text_width(f, size, " ") : 0;
            const double w = text_width(f, size, word);
            if (!line->segments.empty() && line->width + space + w > max_width) {
                lines.emplace_back();
                // emplace_back may move the vector's contents, so the pointer has to be taken
                // again after each new line.
                line = &lines.back();
                pending_space = false;
            }
            std::string rest = word;
            // Usually passes once. Only a word wider than a whole line goes round again, leaving
            // its longest fitting prefix on each line. A single character on an empty line is
            // accepted even when it is too wide; without that, a very narrow column would never
            // finish.
            while (!rest.empty()) {
                const double lead =
                    line->segments.empty() ? 0 : (pending_space ? text_width(f, size, " ") : 0);
                const double rw = text_width(f, size, rest);
                if (line->width + lead + rw <= max_width ||
                    (line->segments.empty() && rest.size() == 1)) {
                    // The segment starts where the line ended so far and carries its own leading
                    // space, so `x` is the old width and the width grows by space and word
                    // together.
                    line->segments.push_back({(lead > 0 ? " " : "") + rest, bold, line->width});
                    line->width += lead + rw;
                    break;
                }
                if (!line->segments.empty()) {
                    lines.emplace_back();
                    line = &lines.back();
                    pending_space = false;
                    continue;
                }
                // Longest prefix that fits (at least one character).
                std::size_t n = 1;
                while (n < rest.size() && text_width(f, size, rest.substr(0, n + 1)) <= max_width)
                    ++n;
                line->segments.push_back({rest.substr(0, n), bold, 0});
                line->width = text_width(f, size, rest.substr(0, n));
                // Something always remains here, because a rest that fits whole was placed above.
                // The line added next is therefore never left blank.
                rest = rest.substr(n);
                lines.emplace_back();
                line = &lines.back();
            }
            pending_space = false;
        };
        for (const Piece &p : pieces) {
            // A break always opens a new line, so two in a row leave a blank line between them,
            // and one at the end leaves a blank last line.
            if (p.line_break) {
                lines.emplace_back();
                pending_space = false;
                continue;
            }
            std::size_t i = 0;
            while (i < p.text.size()) {
                // Ordinary spaces only raise the flag, so a run of them counts as one and those at
                // either end of a line vanish. Byte 0xA0, the no-break space of Windows-1252, is
                // placed as a space with its own width and is not collapsed.
                if (p.text[i] == ' ' || static_cast<unsigned char>(p.text[i]) == 0xA0) {
                    if (p.text[i] == ' ')
                        pending_space = true;
                    else
                        place(" ", p.bold);
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < p.text.size() && p.text[j] != ' ' &&
                       static_cast<unsigned char>(p.text[j]) != 0xA0)
                    ++j;
                // Words from adjoining pieces with no space between them touch: "a<b>b</b>" prints
                // as "ab", because placing a word clears the flag.
                place(p.text.substr(i, j - i), p.bold);
                i = j;
            }
        }
        // Text with no words and no breaks gives no lines at all, so an empty paragraph draws
        // nothing and an empty cell is only as high as its padding.
        if (lines.size() == 1 && lines[0].segments.empty())
            lines.clear();
        return lines;
    }

    // Draws at absolute page positions and moves no cursor; the callers work out `x` and
    // `baseline` and step down themselves. Library errors are left for the caller's check.
    void draw_line(const Line &line, const std::string &base_font, double size, const Color &color,
                   double x, double baseline) {
        HPDF_Page_BeginText(page_);
        // Text and filled rectangles share the page's fill colour, so it is set for each line;
        // otherwise text after a background would take the background's colour.
        HPDF_Page_SetRGBFill(page_, static_cast<HPDF_REAL>(color.r),
                             static_cast<HPDF_REAL>(color.g), static_cast<HPDF_REAL>(color.b));
        for (const Segment &s : line.segments) {
            HPDF_Page_SetFontAndSize(page_, font(base_font, s.bold), static_cast<HPDF_REAL>(size));
            HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x + s.x),
                              static_cast<HPDF_REAL>(baseline), s.text.c_str());
        }
        HPDF_Page_EndText(page_);
    }

    // `y` is the lower edge, so callers pass the top minus the height.
    void fill_rect(const Color &c, double x, double y, double w, double h) {
        HPDF_Page_SetRGBFill(page_, static_cast<HPDF_REAL>(c.r), static_cast<HPDF_REAL>(c.g),
                             static_cast<HPDF_REAL>(c.b));
        HPDF_Page_Rectangle(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y),
                            static_cast<HPDF_REAL>(w), static_cast<HPDF_REAL>(h));
        HPDF_Page_Fill(page_);
    }

    void stroke_line(const Color &c, double width, double x0, double y0, double x1, double y1) {
        HPDF_Page_SetRGBStroke(page_, static_cast<HPDF_REAL>(c.r), static_cast<HPDF_REAL>(c.g),
                               static_cast<HPDF_REAL>(c.b));
        HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(width));
        HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x0), static_cast<HPDF_REAL>(y0));
        HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x1), static_cast<HPDF_REAL>(y1));
        HPDF_Page_Stroke(page_);
    }

    // The baseline of a line whose box of height `leading` starts at `top`.
    static double baseline(double top, double leading, double size) {
        return top - leading / 2 - 0.27 * size;
    }

    // Left edge for something `line_width` wide inside a box from `x`. With x 56, a box of 100 and
    // a line of 40, centre gives 86 and right gives 116.
    static double aligned_x(Align a, double x, double width, double line_width) {
        switch (a) {
        case Align::center:
            return x + (width - line_width) / 2;
        case Align::right:
            return x + width - line_width;
        default:
            return x;
        }
    }

    // Breaks the text into lines once, then draws as many per page as fit. That works because the
    // frame is equally wide on every page.
    void paragraph(const Paragraph &p) {
        ensure_page();
        const ParagraphStyle &s = p.style;
        const double pad = s.back_color ? 3 : 0;
        // With a background the indent is taken off on the right as well, so the text sits evenly
        // inside the coloured band, which spans the whole frame.
        const double width = frame_width() - s.left_indent - (s.back_color ? s.left_indent : 0);
        const std::vector<Line> lines =
            break_lines(detail::parse_markup(p.markup), s.font, s.size, width);
        // At the top of a page the space before is dropped, so a heading there starts at the
        // margin.
        if (!at_top_)
            y_ -= s.space_before;
        std::size_t done = 0;
        while (done < lines.size()) {
            // Whole lines that fit above the bottom margin: on a fresh default page, 728.50 / 12 =
            // 60.7 gives 60. The small addition keeps a rounding error from losing a line that
            // fits exactly.
            int fit =
                static_cast<int>(std::floor((y_ - frame_bottom() - 2 * pad) / s.leading + 1e-6));
            if (fit <= 0 && !at_top_) {
                new_page();
                continue;
            }
            // At the top of a page at least one line is drawn even if it runs over, so every pass
            // makes progress and the loop ends.
            fit = std::max(fit, 1);
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(fit), lines.size() - done);
            const double height = static_cast<double>(n) * s.leading + 2 * pad;
            // Each page's part gets its own band, filled before the text so that it lies
            // underneath. Three lines of 12 with padding 3 make it 42 high.
            if (s.back_color)
                fill_rect(*s.back_color, layout_.margin_left, y_ - height, frame_width(), height);
            double top = y_ - pad;
            for (std::size_t k = done; k < done + n; ++k) {
                const double x =
                    aligned_x(s.align, layout_.margin_left + s.left_indent, width, lines[k].width);
                draw_line(lines[k], s.font, s.size, s.text_color, x,
                          baseline(top, s.leading, s.size));
                top -= s.leading;
            }
            y_ -= height;
            at_top_ = false;
            done += n;
            if (done < lines.size())
                new_page();
        }
        // May leave the cursor below the bottom margin; the next flowable then finds no room and
        // starts a page.
        y_ -= s.space_after;
        check();
    }

    // A spacer that does not fit is used up by the page break: what follows starts at the top
    // margin, not lower down.
    void spacer(const Spacer &s) {
        ensure_page();
        if (y_ - s.height < frame_bottom()) {
            new_page();
            return;
        }
        y_ -= s.height;
    }

    void image(const Image &im) {
        ensure_page();
        HPDF_Image img = load_image(im.bytes);
        const double w = HPDF_Image_GetWidth(img), h = HPDF_Image_GetHeight(img);
        // Starting from 1 means an image is never enlarged. The smallest ratio wins, so both
        // limits hold and the proportions stay: 1200 by 600 pixels within 100 by 40 gives 1/12 and
        // 1/15, so 80 by 40 points. A limit of 0 is ignored, but the frame width always applies.
        double scale = 1;
        if (im.max_width > 0)
            scale = std::min(scale, im.max_width / w);
        if (im.max_height > 0)
            scale = std::min(scale, im.max_height / h);
        scale = std::min(scale, frame_width() / w);
        const double dw = w * scale, dh = h * scale;
        if (y_ - dh < frame_bottom() && !at_top_)
            new_page();
        const double x = aligned_x(im.align, layout_.margin_left, frame_width(), dw);
        // The library places an image by its lower left corner, hence the height taken off `y_`.
        HPDF_Page_DrawImage(page_, img, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y_ - dh),
                            static_cast<HPDF_REAL>(dw), static_cast<HPDF_REAL>(dh));
        y_ -= dh;
        at_top_ = false;
        check();
    }

    // Turns a negative position into one counted from the end: -1 of 5 is 4. The result can still
    // lie outside the table, so the caller clamps it.
    static int index(int i, std::size_t n) { return i < 0 ? static_cast<int>(n) + i : i; }

    // Works in three steps: the commands are resolved into a style per cell and a list of rules,
    // every cell is broken into lines to find the row heights, and then the rows are drawn page by
    // page. Rows are kept whole, so the heights must be known before the first page break is
    // chosen.
    void table(const Table &t) {
        ensure_page();
        const std::size_t rows = t.rows.size();
        const std::size_t cols = t.col_widths.size();
        if (rows == 0 || cols == 0)
            return;
        std::vector<std::vector<CellStyle>> style(rows, std::vector<CellStyle>(cols));
        // A grid or box waiting to be drawn, with its cell range already clamped and inclusive at
        // both ends. Rules are kept apart from the cell styles because they need the row
        // positions, known only once a page has been filled.
        struct Rule {
            bool box;
            double width;
            Color color;
            int c0, r0, c1, r1;
        };
        std::vector<Rule> rules;
        // Later commands overwrite earlier ones cell by cell. Ranges are cut to the table, and one
        // that ends up empty does nothing: a command from row 1 to row -1 on a one-row table
        // becomes 1 to 0 and is skipped.
        for (const TableCommand &cmd : t.commands) {
            const int c0 = std::max(0, index(cmd.col0, cols)),
                      c1 = std::min<int>(index(cmd.col1, cols), static_cast<int>(cols) - 1);
            const int r0 = std::max(0, index(cmd.row0, rows)),
                      r1 = std::min<int>(index(cmd.row1, rows), static_cast<int>(rows) - 1);
            if (cmd.kind == TableCommand::grid || cmd.kind == TableCommand::box) {
                if (c0 <= c1 && r0 <= r1)
                    rules.push_back(
                        {cmd.kind == TableCommand::box, cmd.number, cmd.color, c0, r0, c1, r1});
                continue;
            }
            for (int r = r0; r <= r1; ++r) {
                for (int c = c0; c <= c1; ++c) {
                    CellStyle &cs = style[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
                    switch (cmd.kind) {
                    case TableCommand::background:
                        cs.background = cmd.color;
                        break;
                    case TableCommand::text_color:
                        cs.color = cmd.color;
                        break;
                    case TableCommand::font:
                        font(cmd.font_name, false); // must be one we have
                        cs.font = cmd.font_name;
                        // A font command without a size keeps the cell's present size and leading.
                        // Otherwise the leading follows at 1.2 times: size 14 gives 16.8.
                        if (cmd.number > 0) {
                            cs.size = cmd.number;
                            cs.leading = cmd.number * 1.2;
                        }
                        break;
                    case TableCommand::font_size:
                        cs.size = cmd.number;
                        cs.leading = cmd.number * 1.2;
                        break;
                    case TableCommand::align:
                        cs.align = cmd.h;
                        break;
                    case TableCommand::valign:
                        cs.valign = cmd.v;
                        break;
                    case TableCommand::padding:
                        cs.pad_left = cs.pad_right = cs.pad_top = cs.pad_bottom = cmd.number;
                        break;
                    default:
                        break;
                    }
                }
            }
        }
        double total = 0;
        for (double w : t.col_widths)
            total += w;
        // Centres the table in the frame: 400 points of columns leave about 40.94 on each side. A
        // table wider than the frame starts at the left margin and runs past the right one.
        const double x0 = layout_.margin_left + std::max(0.0, (frame_width() - total) / 2);
        // Holds one more entry than there are columns: column c lies between xs[c] and xs[c + 1].
        std::vector<double> xs{x0};
        for (double w : t.col_widths)
            xs.push_back(xs.back() + w);

        std::vector<std::vector<std::vector<Line>>> cell_lines(
            rows, std::vector<std::vector<Line>>(cols));
        std::vector<double> heights(rows, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                const CellStyle &cs = style[r][c];
                // A row shorter than the column list is filled up with empty cells; cells beyond
                // the last column are ignored.
                const std::string markup = c < t.rows[r].size() ? t.rows[r][c] : "";
                cell_lines[r][c] = break_lines(detail::parse_markup(markup), cs.font, cs.size,
                                               t.col_widths[c] - cs.pad_left - cs.pad_right);
                const double h = static_cast<double>(cell_lines[r][c].size()) * cs.leading +
                                 cs.pad_top + cs.pad_bottom;
                // The tallest cell decides the row's height: two lines of 12 with the default
                // padding make 30. draw_row relies on no cell needing more than this.
                heights[r] = std::max(heights[r], h);
            }
        }

        // Rows are drawn page by page; the rules of each page's part are drawn over its rows.
        std::size_t r = 0;
        while (r < rows) {
            // Row edges for this page, counted from `r`: ys[0] is the top of the first row and
            // ys[i + 1] the bottom of the row i places after it.
            std::vector<double> ys{y_};
            std::size_t end = r;
            while (end < rows) {
                const bool fits = ys.back() - heights[end] >= frame_bottom() - 1e-6;
                // A row taller than a whole page is placed at the top of one and runs over.
                if (!fits && !(end == r && at_top_))
                    break;
                ys.push_back(ys.back() - heights[end]);
                ++end;
                // An oversized row stays alone on its page, as nothing can fit below it.
                if (!fits)
                    break;
            }
            // Not even one row fits under what is already on the page. After new_page `at_top_` is
            // true, so the next pass takes at least one row and the loop cannot stall.
            if (end == r) {
                new_page();
                continue;
            }
            for (std::size_t k = r; k < end; ++k)
                draw_row(t, style[k], cell_lines[k], xs, ys[k - r], heights[k]);
            for (const Rule &rule : rules) {
                // Cuts the rule to the rows on this page. For a rule over rows 0 to 9 on a page
                // holding 4 to 7, it runs from ys[0] to ys[4]; a box split between pages is
                // therefore closed at top and bottom on each.
                const int a = std::max<int>(rule.r0, static_cast<int>(r));
                const int b = std::min<int>(rule.r1, static_cast<int>(end) - 1);
                if (a > b)
                    continue;
                const double top = ys[static_cast<std::size_t>(a) - r];
                const double bottom = ys[static_cast<std::size_t>(b) - r + 1];
                const double left = xs[static_cast<std::size_t>(rule.c0)];
                const double right = xs[static_cast<std::size_t>(rule.c1) + 1];
                if (rule.box) {
                    stroke_line(rule.color, rule.width, left, top, right, top);
                    stroke_line(rule.color, rule.width, left, bottom, right, bottom);
                    stroke_line(rule.color, rule.width, left, top, left, bottom);
                    stroke_line(rule.color, rule.width, right, top, right, bottom);
                    continue;
                }
                // One more line than there are rows, and likewise for the columns below, so the
                // outer edges are drawn too.
                for (int k = a; k <= b + 1; ++k) {
                    const double y = ys[static_cast<std::size_t>(k) - r];
                    stroke_line(rule.color, rule.width, left, y, right, y);
                }
                for (int c = rule.c0; c <= rule.c1 + 1; ++c) {
                    stroke_line(rule.color, rule.width, xs[static_cast<std::size_t>(c)], top,
                                xs[static_cast<std::size_t>(c)], bottom);
                }
            }
            y_ = ys.back();
            at_top_ = false;
            r = end;
            if (r < rows)
                new_page();
        }
        check();
    }

    void draw_row(const Table &t, const std::vector<CellStyle> &styles,
                  const std::vector<std::vector<Line>> &lines, const std::vector<double> &xs,
                  double top, double height) {
        // The background goes in before the cell's own text, which would otherwise be covered.
        for (std::size_t c = 0; c < styles.size(); ++c) {
            const CellStyle &cs = styles[c];
            const double width = t.col_widths[c];
            if (cs.background)
                fill_rect(*cs.background, xs[c], top - height, width, height);
            const double block = static_cast<double>(lines[c].size()) * cs.leading;
            double line_top = top - cs.pad_top;
            const double inner = height - cs.pad_top - cs.pad_bottom;
            // The free height is what the row has beyond this cell's lines. In a row of 30 with
            // padding 3 and one line of 12, 12 are free: middle moves the line down 6 and bottom
            // 12. It is not negative, as the row is at least as high as each cell needs.
            if (cs.valign == VAlign::middle)
                line_top -= (inner - block) / 2;
            else if (cs.valign == VAlign::bottom)
                line_top -= inner - block;
            for (const Line &line : lines[c]) {
                const double x = aligned_x(cs.align, xs[c] + cs.pad_left,
                                           width - cs.pad_left - cs.pad_right, line.width);
                draw_line(line, cs.font, cs.size, cs.color, x,
                          baseline(line_top, cs.leading, cs.size));
                line_top -= cs.leading;
            }
        }
    }

    PageLayout layout_;
    // Declared before `doc_` so that it is destroyed after it: the callback may still write here
    // while the document is being freed.
    ErrorState error_;
    DocPtr doc_;
    HPDF_Font regular_ = nullptr;
    HPDF_Font bold_ = nullptr;
    // Null until the first page is needed. The document owns it, like the two fonts.
    HPDF_Page page_ = nullptr;
    double y_ = 0;
    // True until something is drawn on the current page. It lets the loops tell a page with no
    // room left from content too tall for any page.
    bool at_top_ = true;
    int pages_ = 0;
};

} // namespace

// The story is drawn strictly in order on one Renderer, so the cursor carries over from one
// flowable to the next. If any of them throws, the document is freed on the way out and no partial
// file is returned.
std::string render(const std::vector<Flowable> &story, const PageLayout &layout) {
    Renderer r(layout);
    for (const Flowable &f : story)
        std::visit([&](const auto &item) { r.add(item); }, f);
    return r.finish();
}

} // namespace ostrevia::pdf
