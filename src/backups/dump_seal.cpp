/*
 * Seals a dump by appending one line computed from its content, and checks a dump by computing
 * that line again and comparing. Both sides build the line with the same helper, which hashes a
 * given number of leading bytes, so they agree on the format. Checking finds that number by taking
 * the fixed seal length off the file size.
 */
#include "backups/dump_seal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/crypto_utils.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/owned_fd.hpp"

namespace ostrevia::backups {

namespace {

// The leading newline puts the seal on its own line even if the dump lacks a final one; it belongs
// to the seal, not to the hashed content.
const std::string kPrefix = "\n-- sello de Ostrevia: ";
constexpr std::size_t kHexDigits = 64;

std::string seal_line(const std::string &path, long long length) {
    return kPrefix + crypto_utils::sello_instalacion(util::sha256_file_hex(path, length)) + "\n";
}

} // namespace

void sellar_volcado(const std::string &path) {
    std::error_code ec;
    const auto size = static_cast<long long>(std::filesystem::file_size(path, ec));
    if (ec)
        throw std::runtime_error(path + ": " + ec.message());
    const std::string line = seal_line(path, size);
    const util::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.fd() < 0 || !util::write_all(fd.fd(), line))
        throw std::runtime_error(path + ": " + std::strerror(errno));
}

bool volcado_sellado(const std::string &path) {
    try {
        std::error_code ec;
        const auto size = static_cast<long long>(std::filesystem::file_size(path, ec));
        // 23 + 64 + 1 = 88 bytes: a 1000-byte dump grows to 1088, and the check hashes its first
        // 1000.
        const auto tail = static_cast<long long>(kPrefix.size() + kHexDigits + 1);
        if (ec || size < tail)
            return false;
        std::ifstream in(path, std::ios::binary);
        in.seekg(size - tail);
        std::string last(static_cast<std::size_t>(tail), '\0');
        if (!in.read(last.data(), tail))
            return false;
        const std::string expected = seal_line(path, size - tail);
        // Both are as long; compared in full whatever differs first.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i] ^ last[i]);
        return diff == 0;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace ostrevia::backups
