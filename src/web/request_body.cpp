/*
 * Reads a request's body from a source that pushes it in pieces, and fills the request with it.
 * read_body checks the running total first, then either appends the piece to the body or feeds a
 * MultipartReader, whose callbacks gather text in memory and write files to disk. Those callbacks
 * can only answer true or false, so they leave the reason for stopping in flags that become a
 * status afterwards. Parts reach the request only when the whole form was read.
 */
#include "web/request_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <vector>

#include "web/multipart.hpp"

namespace ostrevia::web {

namespace {

// A temporary file for an uploaded part, removed when its last holder lets go.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// Opens a new temporary file for an upload in `folder` (the system's when empty).
std::shared_ptr<TemporaryFile> new_upload_file(const std::string &folder, int &fd) {
    std::error_code ec;
    const std::filesystem::path dir =
        folder.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(folder);
    std::string name = (dir / "ostrevia-subida-XXXXXX").string();
    // mkostemp replaces the X's inside name itself, so the path is copied only after the call;
    // close-on-exec keeps the descriptor from programs started later.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<TemporaryFile>();
    file->path = name;
    return file;
}

bool write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        // write may take only part of the data, so the loop moves on by what was written; a signal
        // before any byte just repeats the call.
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool multipart_form(const std::string &content_type) {
    return content_type.rfind("multipart/form-data", 0) == 0;
}

BodyStatus read_body(const std::string &content_type, const BodySource &source, long long limit,
                     const std::string &upload_folder, Request &req) {
    const std::string boundary = MultipartReader::boundary_of(content_type);
    const bool multipart = multipart_form(content_type);
    if (multipart && boundary.empty())
        return BodyStatus::malformed;

    struct Part {
        UploadedFile file;
        std::string text;
        bool is_file = false;
        int fd = -1;
    };
    std::vector<Part> parts;
    bool too_many = false;
    bool unstored = false;
    // Only the newest part can have an open descriptor, so a form of many files holds one at a
    // time. The -1 prevents a second close.
    auto close_current = [&] {
        if (!parts.empty() && parts.back().fd >= 0) {
            ::close(parts.back().fd);
            parts.back().fd = -1;
        }
    };
    MultipartReader parser(
        boundary,
        [&](const PartHeader &h) {
            close_current();
            if (parts.size() >= kMaxParts) {
                too_many = true;
                return false;
            }
            Part p;
            p.file.field = h.name;
            p.file.filename = h.filename;
            p.file.content_type = h.content_type;
            // Text fields of a multipart form carry no file name and no type.
            p.is_file = !h.filename.empty() || !h.content_type.empty();
            if (p.is_file) {
                auto temp = new_upload_file(upload_folder, p.fd);
                if (!temp) {
                    unstored = true;
                    return false;
                }
                p.file.path = temp->path;
                p.file.removal = std::move(temp);
            }
            parts.push_back(std::move(p));
            return true;
        },
        [&](std::string_view data) {
            Part &p = parts.back();
            if (!p.is_file) {
                p.text.append(data);
                return true;
            }
            if (!write_all(p.fd, data.data(), data.size())) {
                unstored = true;
                return false;
            }
            p.file.size += data.size();
            return true;
        });

    std::size_t received = 0;
    bool too_large = false;
    bool malformed = false;
    const bool read_ok = source([&](const char *data, std::size_t len) {
        received += len;
        // The whole piece is refused when it crosses the limit: with a limit of 100, a piece of 30
        // after 80 stops the read with none of it stored.
        if (received > static_cast<std::size_t>(limit)) {
            too_large = true;
            return false;
        }
        if (multipart) {
            malformed = !parser.feed(std::string_view(data, len));
            return !malformed;
        }
        req.body.append(data, len);
        return true;
    });
    // No part start follows the last part, so its descriptor is closed here, also after a failure.
    close_current();
    // A refusing callback also makes feed return false and sets malformed, so the specific flags
    // must be tested before it.
    if (too_large || too_many)
        return BodyStatus::too_large;
    if (unstored)
        return BodyStatus::unstored;
    if (!read_ok || malformed)
        return BodyStatus::malformed;
    if (multipart) {
        // The source can end without error in the middle of a part; only the closing delimiter
        // proves the form whole.
        if (!parser.complete())
            return BodyStatus::malformed;
        for (auto &p : parts) {
            if (p.is_file) {
                req.files.push_back(std::move(p.file));
            } else {
                req.form_params.emplace(p.file.field, std::move(p.text));
            }
        }
    } else if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        for (auto &[k, v] : form)
            req.form_params.emplace(k, v);
    }
    return BodyStatus::read;
}

} // namespace ostrevia::web
