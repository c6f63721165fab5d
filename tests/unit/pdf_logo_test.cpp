// Logos bounded before they are stored: the averaging that scales a picture down, the refusal of
// pictures declared larger than 4096 pixels a side and of damaged files (the process goes on),
// and what prepare_logo keeps of the pictures an administrator may upload.

#include <gtest/gtest.h>

#include "records/pdf/layout.hpp"
#include "records/pdf/raster.hpp"
#include "support/images.hpp"

namespace ostrevia {
namespace {

using pdf::detail::Pixels;
using testing::Pattern;

TEST(PdfLogo, ScalingAveragesAreas) {
    struct Case {
        const char *name;
        Pixels in;
        unsigned side;
        Pixels want;
    };
    const std::vector<Case> cases = {
        {"black and white columns become grey",
         {4, 2, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255,
                 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}},
         2,
         {2, 1, {128, 128, 128, 128, 128, 128}}},
        // Three pixels into two: the middle one counts half for each.
        {"parts of pixels",
         {3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}},
         2,
         {2, 1, {30, 30, 30, 150, 150, 150}}},
        {"small pictures are not enlarged",
         {1, 2, {1, 2, 3, 4, 5, 6}},
         1200,
         {1, 2, {1, 2, 3, 4, 5, 6}}},
    };
    for (const Case &c : cases) {
        const Pixels got = pdf::detail::fit_within(c.in, c.side);
        EXPECT_EQ(got.width, c.want.width) << c.name;
        EXPECT_EQ(got.height, c.want.height) << c.name;
        EXPECT_EQ(got.data, c.want.data) << c.name;
    }
}

// What prepare_logo throws: "large", "damaged", or "" when it gives a logo.
std::string refusal(const std::string &bytes) {
    try {
        pdf::prepare_logo(bytes);
        return "";
    } catch (const pdf::ImageTooLargeError &) {
        return "large";
    } catch (const pdf::PdfError &) {
        return "damaged";
    }
}

TEST(PdfLogo, PicturesDeclaredTooLargeAndDamagedFilesAreRefused) {
    const std::string jpeg = testing::jpeg_picture(64, 64, Pattern::gradient);
    std::string png = testing::png_picture(64, 64, Pattern::noise);
    png[png.size() / 2] ^= 0x55; // inside the compressed pixels: their checksum fails
    const std::vector<std::pair<std::string, std::string>> cases = {
        {testing::jpeg_declaring(65535, 65535), "large"},
        {testing::jpeg_declaring(4097, 16), "large"},
        {testing::jpeg_declaring(16, 4097), "large"},
        {testing::png_picture(4097, 1, Pattern::gradient), "large"},
        // At the limit: the missing picture data is filled in by the library.
        {testing::jpeg_declaring(4096, 4096), ""},
        {jpeg.substr(0, jpeg.find("\xff\xda")), "damaged"}, // no picture after the header
        {jpeg.substr(0, 2) + std::string(40, '\xff'), "damaged"},
        {png, "damaged"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(refusal(cases[i].first), cases[i].second) << "case " << i;
}

TEST(PdfLogo, PreparedLogosAreBoundedAndKeepTheirShapeAndKind) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string type;
        unsigned width, height; // 0: whatever keeps it within the bytes allowed
    };
    const std::vector<Case> cases = {
        // Flat colours with sharp edges stay a PNG.
        {"flat PNG with transparency", testing::png_picture(2400, 1200, Pattern::gradient, true),
         "image/png", 1200, 600},
        // Small as a PNG, 16 MB inside a PDF without its filters: re-encoded as JPEG.
        {"4096 x 4096 gradient PNG", testing::png_picture(4096, 4096, Pattern::gradient),
         "image/jpeg", 1200, 1200},
        {"noise PNG of almost 1 MiB", testing::png_picture(580, 580, Pattern::noise), "image/jpeg",
         0, 0},
        {"large photo", testing::jpeg_picture(4000, 3000, Pattern::gradient, 75), "image/jpeg",
         1200, 900},
        {"tall photo", testing::jpeg_picture(500, 3000, Pattern::noise, 50), "image/jpeg", 0, 0},
        // Too much even at the lowest quality: smaller until it fits.
        {"noise PNG of 1200 x 1200", testing::png_picture(1200, 1200, Pattern::noise), "image/jpeg",
         0, 0},
        {"small JPEG", testing::jpeg_picture(300, 100, Pattern::gradient), "image/jpeg", 300, 100},
        {"1 x 1 PNG", testing::png_picture(1, 1, Pattern::gradient), "image/png", 1, 1},
    };
    for (const Case &c : cases) {
        const pdf::PreparedImage logo = pdf::prepare_logo(c.bytes);
        EXPECT_EQ(logo.content_type, c.type) << c.name;
        const auto size = logo.content_type == "image/png"
                              ? pdf::detail::png_dimensions(logo.bytes)
                              : pdf::detail::jpeg_dimensions(logo.bytes);
        EXPECT_LE(std::max(size.width, size.height), pdf::kLogoSide) << c.name;
        if (c.width > 0) {
            EXPECT_EQ(size.width, c.width) << c.name;
            EXPECT_EQ(size.height, c.height) << c.name;
        }
        EXPECT_LE(pdf::render({pdf::Image{logo.bytes}}).size(), pdf::kLogoBytes) << c.name;
        EXPECT_TRUE(pdf::logo_within_bounds(logo.bytes)) << c.name;
    }
    EXPECT_FALSE(pdf::logo_within_bounds(cases[1].bytes));

    // What was transparent is white paper; the red disc is red to its edge.
    const Pixels disc = pdf::detail::decode_png(pdf::prepare_logo(cases[0].bytes).bytes);
    auto pixel = [&](unsigned x, unsigned y) {
        const unsigned char *px = disc.data.data() + (std::size_t{y} * disc.width + x) * 3;
        return std::vector<int>{px[0], px[1], px[2]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(pixel(600, 300), (std::vector<int>{255, 0, 0}));
    // Across the middle, the disc's edge mixes red and white only, never the hidden green.
    for (unsigned x = 0; x < disc.width; ++x) {
        EXPECT_EQ(pixel(x, 300)[0], 255) << x;
        EXPECT_NEAR(pixel(x, 300)[1], pixel(x, 300)[2], 1) << x;
    }
}

} // namespace
} // namespace ostrevia
