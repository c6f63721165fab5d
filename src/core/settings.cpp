/*
 * Keeps a JSON object of settings on disk and serves reads from a one-entry cache that a stat()
 * call revalidates. A read goes through load, which calls parse only when the file differs from
 * the cached one; a change goes through update, which loads, runs the callback on a copy and
 * stores the result. The functions that take a data directory hold g_mutex throughout, and load
 * and store rely on that.
 */
#include "core/settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "util/files.hpp"

namespace ostrevia::settings {

using json = nlohmann::ordered_json;

namespace {

// Not recursive: a callback given to update must not call get, set or update, which would lock it
// again on the same thread.
std::mutex g_mutex;

json defaults() {
    json d = json::object();
    d["backup_secondary_dir"] = "";
    d["cloud_backup_enabled"] = false;
    d["cloud_backup_last_status"] = "";
    d["cloud_backup_last_at"] = "";
    d["cloud_backup_last_error"] = "";
    d["primary_clinica_id"] = "";
    return d;
}

std::string settings_path(const std::string &data_dir) {
    return (std::filesystem::path(data_dir) / "settings.json").string();
}

// The last file read, known by its path, device, inode, size and modification time: every
// signed-in request reads the settings, and the file changes seldom. Any write of the file (a
// rewrite here replaces it, so its inode changes) makes it read again.
struct Cache {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    json value;
};
Cache g_cache; // guarded by g_mutex

json parse(const std::string &path);

// Defaults overlaid with the file's object; anything unreadable gives the defaults.
json load(const std::string &path) {
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    // An empty path marks a cache never filled or dropped by store. A missing file matches on path
    // and absence alone, so repeated reads without a file give the defaults without trying to open
    // it.
    if (!g_cache.path.empty() && g_cache.path == path && g_cache.present == present &&
        (!present || (g_cache.dev == st.st_dev && g_cache.ino == st.st_ino &&
                      g_cache.size == st.st_size && g_cache.mtime.tv_sec == st.st_mtim.tv_sec &&
                      g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec))) {
        return g_cache.value;
    }
    json value = parse(path);
    // The identity comes from the stat made before the read, so a file replaced between the two is
    // filed under its old identity and the next call reads again.
    g_cache = {path,
               present,
               present ? st.st_dev : 0,
               present ? st.st_ino : 0,
               present ? st.st_size : 0,
               present ? st.st_mtim : timespec{},
               value};
    return value;
}

json parse(const std::string &path) {
    json result = defaults();
    std::string content;
    if (!util::read_file(path, content))
        return result;
    // Without exceptions, malformed text gives a discarded value, which is_object() refuses just
    // as it refuses an array or a number.
    const json parsed = json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return result;
    // Keys that defaults() lacks are kept too, so a later store writes them back: a file with only
    // {"x": 1} gives the six defaults plus x.
    for (const auto &[k, v] : parsed.items())
        result[k] = v;
    return result;
}

} // namespace

std::optional<json> get(const std::string &key) {
    return get(current_config().DATA_DIR, key);
}

std::optional<json> get(const std::string &data_dir, const std::string &key) {
    std::lock_guard lock(g_mutex);
    const json s = load(settings_path(data_dir));
    const auto it = s.find(key);
    if (it == s.end())
        return std::nullopt;
    return *it;
}

namespace {

// Called with the lock held.
void store(const std::string &path, const json &s) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    const std::string text = s.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    // Dropped before the write, so the next load reads the disk whether the write succeeds or
    // fails.
    g_cache = Cache{};
    const std::string err = util::replace_file_atomically(path, text);
    if (!err.empty()) {
        throw std::runtime_error("No se pudo guardar " + path + ": " + err);
    }
}

} // namespace

void set(const std::string &key, const json &value) {
    set(current_config().DATA_DIR, key, value);
}

void set(const std::string &data_dir, const std::string &key, const json &value) {
    update(data_dir, [&](json &s) {
        s[key] = value;
        return true;
    });
}

void update(const std::function<bool(json &all)> &change) {
    update(current_config().DATA_DIR, change);
}

void update(const std::string &data_dir, const std::function<bool(json &all)> &change) {
    std::lock_guard lock(g_mutex);
    const std::string path = settings_path(data_dir);
    // A copy of the cached object: when the callback returns false or throws, its edits vanish and
    // neither cache nor file changes.
    json s = load(path);
    if (change(s))
        store(path, s);
}

} // namespace ostrevia::settings
