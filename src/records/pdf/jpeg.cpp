// JPEG through libjpeg. The library reports a fatal error by calling `error_exit`, which must
// not return; ours jumps back with longjmp to the small C-style function that called the
// library. Those functions hold nothing that needs destroying between their setjmp and the
// library calls (a jump would skip destructors), and they report a status; the C++ wrappers
// below them allocate, convert and throw.

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <memory>

#include "records/pdf/layout.hpp"
#include "records/pdf/raster.hpp"

namespace ostrevia::pdf::detail {

namespace {

enum class Status { ok, damaged, too_large };

// A progressive file may carry any number of scans, each one a pass over the whole picture: a
// small file could keep the decoder busy for minutes. Real files have about ten, and at most a
// few hundred (one per coefficient band and colour).
constexpr int kMaxScans = 500;

struct ErrorTrap {
    jpeg_error_mgr mgr; // first, so that the library's pointer to it is a pointer to the trap
    std::jmp_buf jump;
    int code;
};

[[noreturn]] void on_error(j_common_ptr info) {
    auto *trap = reinterpret_cast<ErrorTrap *>(info->err);
    trap->code = info->err->msg_code;
    std::longjmp(trap->jump, 1);
}

// Warnings (a damaged stretch the library fills in) are not printed.
void on_message(j_common_ptr) {}

void on_progress(j_common_ptr info) {
    auto *d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->input_scan_number > kMaxScans) {
        info->err->msg_code = JERR_BAD_PROGRESSION;
        info->err->error_exit(info);
    }
}

void set_trap(ErrorTrap *trap) {
    jpeg_std_error(&trap->mgr);
    trap->mgr.error_exit = on_error;
    trap->mgr.output_message = on_message;
    trap->code = 0;
}

Status failure(const ErrorTrap &trap) {
    return trap.code == JERR_IMAGE_TOO_BIG || trap.code == JERR_WIDTH_OVERFLOW ? Status::too_large
                                                                               : Status::damaged;
}

struct Header {
    unsigned width;
    unsigned height;
};

Status read_header(const unsigned char *data, std::size_t size, Header *out) {
    jpeg_decompress_struct info;
    ErrorTrap trap;
    set_trap(&trap);
    info.err = &trap.mgr;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        return failure(trap);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    out->width = info.image_width;
    out->height = info.image_height;
    jpeg_destroy_decompress(&info);
    return Status::ok;
}

// Decoding at 1/`denom` of the size into `out`, which holds `capacity` bytes.
struct Decode {
    unsigned denom;
    unsigned char *out;
    std::size_t capacity;
    unsigned width;      // given back
    unsigned height;     // given back
    unsigned components; // given back: 3 (RGB) or 4 (CMYK)
    bool inverted;       // given back: CMYK as Adobe writes it (0 is full ink)
};

Status decode(const unsigned char *data, std::size_t size, Decode *d) {
    jpeg_decompress_struct info;
    ErrorTrap trap;
    jpeg_progress_mgr progress;
    set_trap(&trap);
    progress.progress_monitor = on_progress;
    info.err = &trap.mgr;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&info);
        return failure(trap);
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = d->denom;
    jpeg_start_decompress(&info);
    const std::size_t row = std::size_t{info.output_width} * info.output_components;
    if (row * info.output_height > d->capacity) {
        jpeg_destroy_decompress(&info);
        return Status::damaged;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = d->out + row * info.output_scanline;
        jpeg_read_scanlines(&info, &line, 1);
    }
    jpeg_finish_decompress(&info);
    d->width = info.output_width;
    d->height = info.output_height;
    d->components = static_cast<unsigned>(info.output_components);
    d->inverted = info.saw_Adobe_marker != 0;
    jpeg_destroy_decompress(&info);
    return Status::ok;
}

// The library's output buffer, allocated with malloc.
struct Encoded {
    unsigned char *bytes;
    unsigned long size;
};

Status encode(const unsigned char *rgb, unsigned width, unsigned height, int quality,
              Encoded *out) {
    jpeg_compress_struct info;
    ErrorTrap trap;
    set_trap(&trap);
    info.err = &trap.mgr;
    out->bytes = nullptr;
    out->size = 0;
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&info);
        return Status::damaged;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out->bytes, &out->size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    const std::size_t row = std::size_t{width} * 3;
    while (info.next_scanline < height) {
        // The library reads the rows without changing them.
        JSAMPROW line = const_cast<unsigned char *>(rgb) + row * info.next_scanline;
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return Status::ok;
}

void throw_for(Status s) {
    if (s == Status::too_large)
        throw ImageTooLargeError("La imagen JPEG es demasiado grande");
    if (s != Status::ok)
        throw PdfError("La imagen JPEG está dañada");
}

unsigned ceil_div(unsigned v, unsigned d) {
    return (v + d - 1) / d;
}

} // namespace

Dimensions jpeg_dimensions(const std::string &bytes) {
    Header header{};
    throw_for(
        read_header(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &header));
    if (header.width == 0 || header.height == 0)
        throw PdfError("La imagen JPEG está dañada");
    return {header.width, header.height};
}

Pixels decode_jpeg(const std::string &bytes, unsigned wanted_side) {
    const Dimensions header = jpeg_dimensions(bytes);
    if (header.width > kMaxImageSide || header.height > kMaxImageSide)
        throw ImageTooLargeError("La imagen JPEG es demasiado grande");
    const unsigned longer = std::max(header.width, header.height);
    unsigned denom = 1;
    while (denom < 8 && ceil_div(longer, denom * 2) >= wanted_side)
        denom *= 2;
    std::vector<unsigned char> raw(std::size_t{ceil_div(header.width, denom)} *
                                   ceil_div(header.height, denom) * 4);
    Decode d{denom, raw.data(), raw.size(), 0, 0, 0, false};
    throw_for(decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &d));
    if (d.components == 3) {
        raw.resize(std::size_t{d.width} * d.height * 3);
        return Pixels{d.width, d.height, std::move(raw)};
    }
    if (d.components != 4)
        throw PdfError("La imagen JPEG está dañada");
    // Ink to light: each colour is what its ink and the black leave of the paper.
    Pixels p{d.width, d.height, std::vector<unsigned char>(std::size_t{d.width} * d.height * 3)};
    for (std::size_t i = 0, o = 0; o < p.data.size(); i += 4, o += 3) {
        const unsigned k = d.inverted ? raw[i + 3] : 255u - raw[i + 3];
        for (unsigned c = 0; c < 3; ++c) {
            const unsigned left = d.inverted ? raw[i + c] : 255u - raw[i + c];
            p.data[o + c] = static_cast<unsigned char>((left * k + 127) / 255);
        }
    }
    return p;
}

std::string encode_jpeg(const Pixels &p, int quality) {
    Encoded e{};
    const Status s = encode(p.data.data(), p.width, p.height, quality, &e);
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(e.bytes, &std::free);
    if (s != Status::ok || !e.bytes)
        throw PdfError("No se pudo codificar la imagen JPEG");
    return std::string(reinterpret_cast<const char *>(e.bytes), e.size);
}

} // namespace ostrevia::pdf::detail
