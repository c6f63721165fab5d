// Static files: only files inside the static folder, revalidated by the browser on every page
// (no-cache) against a weak ETag, so an unchanged file costs a 304.

#include <filesystem>

#include "util/files.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

Response Application::serve_static(const std::string &filename,
                                   const std::string &if_none_match) const {
    namespace fs = std::filesystem;
    const fs::path root = fs::weakly_canonical(settings_.static_folder);
    const fs::path target = fs::weakly_canonical(root / filename);
    const auto rel = target.lexically_relative(root);
    std::error_code ec;
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(target, ec))
        return Response::error(404);
    // Browsers ask again on every page (no-cache) and get 304 while the file is the same: its
    // size and modification time make the tag (weak: the gzip and plain forms share it).
    const auto size = fs::file_size(target, ec);
    const auto modified = fs::last_write_time(target, ec).time_since_epoch().count();
    const std::string etag = "W/\"" + std::to_string(size) + "-" + std::to_string(modified) + "\"";
    Response r;
    r.add_header("Cache-Control", "no-cache");
    if (!ec)
        r.add_header("ETag", etag);
    if (!ec && !if_none_match.empty()) {
        // Weak comparison: W/"x" and "x" name the same file.
        auto opaque = [](const std::string &t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
        std::size_t start = 0;
        while (start <= if_none_match.size()) {
            const auto comma = if_none_match.find(',', start);
            const std::string tag = util::trim(if_none_match.substr(
                start, comma == std::string::npos ? std::string::npos : comma - start));
            if (tag == "*" || opaque(tag) == opaque(etag)) {
                r.status = 304;
                r.content_type = content_type_for(target.filename().string());
                return r;
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    std::string content;
    if (!util::read_file(target.string(), content))
        return Response::error(404);
    r.body = std::move(content);
    r.content_type = content_type_for(target.filename().string());
    return r;
}

} // namespace ostrevia::web
