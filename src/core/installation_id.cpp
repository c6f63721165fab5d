#include "core/installation_id.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::installation {

namespace {

bool well_formed(const std::string &id) {
    if (id.size() != 32)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<std::string> read_id(const std::string &path) {
    std::string content;
    if (!util::read_file(path, content))
        return std::nullopt;
    const std::string id = util::trim(content);
    if (!well_formed(id))
        return std::nullopt;
    return id;
}

std::runtime_error failure(const std::string &path, const std::string &reason) {
    return std::runtime_error("No se pudo guardar el identificador de la instalación en " + path +
                              ": " + reason);
}

} // namespace

std::string installation_id(const std::string &data_dir) {
    const std::string path = (std::filesystem::path(data_dir) / ".installation_id").string();
    if (auto id = read_id(path))
        return *id;

    const std::string id = util::to_hex(util::random_bytes(16));
    // Written whole under a temporary name and linked into place, which fails when the file
    // exists: whoever links first wins, and nobody reads a half-written id.
    const std::string temp = path + ".tmp-" + util::to_hex(util::random_bytes(6));
    if (!util::write_private_file(temp, id + "\n")) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw failure(path, std::strerror(err));
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked == 0)
        return id;
    if (err != EEXIST)
        throw failure(path, std::strerror(err));
    if (auto stored = read_id(path))
        return *stored;
    // A damaged file (empty, cut, edited by hand) is replaced: the central server then knows this
    // desktop as a new installation.
    if (const std::string problem = util::replace_file_atomically(path, id + "\n");
        !problem.empty()) {
        throw failure(path, problem);
    }
    return id;
}

} // namespace ostrevia::installation
