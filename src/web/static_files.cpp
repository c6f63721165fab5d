// Static files: only files inside the static folder. The pages name them with their version
// (a short digest of the content, `?v=…`, put there by url_for): under the current version a
// file is kept by the browser for a year without asking again, as a changed file gets a new
// address. Under any other address (no version, or an old one) it is revalidated on every use
// (no-cache) against a weak ETag, so an unchanged file costs a 304.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

namespace fs = std::filesystem;

namespace {

// The file of `folder` that `filename` names, or empty when it names none (outside the folder,
// missing, not a plain file).
fs::path file_in(const std::string &folder, const std::string &filename) {
    if (folder.empty())
        return {};
    const fs::path root = fs::weakly_canonical(folder);
    const fs::path target = fs::weakly_canonical(root / filename);
    const auto rel = target.lexically_relative(root);
    std::error_code ec;
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(target, ec))
        return {};
    return target;
}

// The file that a static address names: under "<alias>/" a file of that alias's folder, else a
// file of the static folder.
fs::path static_file(const AppSettings &settings, const std::string &filename) {
    const auto slash = filename.find('/');
    if (slash != std::string::npos) {
        const auto alias = settings.static_aliases.find(filename.substr(0, slash));
        if (alias != settings.static_aliases.end())
            return file_in(alias->second, filename.substr(slash + 1));
    }
    return file_in(settings.static_folder, filename);
}

} // namespace

// Versions by file name, each with the size and modification time it was computed for.
struct Application::StaticVersions {
    struct Entry {
        fs::path target;
        off_t size = -1;
        struct timespec modified {};
        std::string version;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

std::shared_ptr<Application::StaticVersions> Application::make_static_versions() {
    return std::make_shared<StaticVersions>();
}

std::string Application::static_version(const std::string &filename) const {
    // Every page names a few static files: a name seen before costs one stat of the file it
    // resolved to, not the resolution again.
    auto same = [](const StaticVersions::Entry &e, const struct stat &st) {
        return e.size == st.st_size && e.modified.tv_sec == st.st_mtim.tv_sec &&
               e.modified.tv_nsec == st.st_mtim.tv_nsec;
    };
    struct stat st {};
    {
        const std::lock_guard lock(static_versions_->mutex);
        const auto found = static_versions_->entries.find(filename);
        if (found != static_versions_->entries.end() &&
            ::stat(found->second.target.c_str(), &st) == 0 && same(found->second, st)) {
            return found->second.version;
        }
    }
    const fs::path target = static_file(settings_, filename);
    if (target.empty() || ::stat(target.c_str(), &st) != 0)
        return "";
    std::string version;
    try {
        version = util::sha256_file_hex(target.string()).substr(0, 12);
    } catch (const std::exception &) {
        return "";
    }
    const std::lock_guard lock(static_versions_->mutex);
    static_versions_->entries[filename] = {target, st.st_size, st.st_mtim, version};
    return version;
}

Response Application::static_answer(Request &req) const {
    Response res;
    try {
        req.app = this;
        apply_trusted_proxy(req);
        req.endpoint = "static";
        res = serve_static(req.path.substr(8), req.header("if-none-match"), req.query("v"));
        if (res.status == 404)
            res = error_response(404);
    } catch (...) {
        res = failure_response(req, std::current_exception());
    }
    add_security_headers(req, res);
    return res;
}

Response Application::serve_static(const std::string &filename, const std::string &if_none_match,
                                   const std::string &version) const {
    const fs::path target = static_file(settings_, filename);
    if (target.empty())
        return Response::error(404);
    // Browsers ask again on every page (no-cache) and get 304 while the file is the same: its
    // size and modification time make the tag (weak: the gzip and plain forms share it).
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    const auto modified = fs::last_write_time(target, ec).time_since_epoch().count();
    const std::string etag = "W/\"" + std::to_string(size) + "-" + std::to_string(modified) + "\"";
    Response r;
    const bool current = !version.empty() && version == static_version(filename);
    r.add_header("Cache-Control", current ? "public, max-age=31536000, immutable" : "no-cache");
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
