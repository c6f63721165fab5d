/*
 * Settles where a download goes in three steps: a folder that exists, a bare file name, and a path
 * in that folder that is still free. The functions share no state; the results of the first two
 * are meant as the arguments of the third.
 */
#include "util/downloads.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace ostrevia::util {

std::string prepare_download_folder(const std::string &special, const std::string &home) {
    fs::path folder;
    std::error_code ec;
    if (!special.empty()) {
        folder = special;
    } else {
        const fs::path base = home.empty() ? fs::path(".") : fs::path(home);
        folder = base / "Descargas";
        if (!fs::is_directory(folder, ec) && fs::is_directory(base / "Downloads", ec)) {
            folder = base / "Downloads";
        }
    }
    fs::create_directories(folder, ec);
    // The outcome of create_directories is judged here, which also catches a path taken by an
    // ordinary file.
    if (!fs::is_directory(folder, ec))
        return {};
    return folder.string();
}

std::string safe_download_name(const std::string &suggested) {
    std::string name = suggested;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string clean;
    for (const char ch : name) {
        // Where char is signed, the bytes of accented UTF-8 letters are negative and would be
        // dropped as control characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            continue;
        clean += ch;
    }
    // Runs after the control characters are gone, so none can shield a leading dot. ".." ends up
    // empty and becomes "descarga".
    const auto first = clean.find_first_not_of(". ");
    clean = first == std::string::npos ? std::string() : clean.substr(first);
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    return clean.empty() ? std::string("descarga") : clean;
}

std::string unique_download_path(const std::string &folder, const std::string &name) {
    const fs::path dir(folder);
    std::error_code ec;
    fs::path candidate = dir / name;
    // symlink_status does not follow links, so a dangling link counts as taken.
    if (!fs::exists(fs::symlink_status(candidate, ec)))
        return candidate.string();
    // "informe.pdf" -> stem "informe", extension ".pdf"; a name without a dot keeps it whole.
    const auto dot = name.rfind('.');
    // Only the last dot splits: "a.tar.gz" gives "a.tar (1).gz". A sole leading dot does not, so
    // ".perfil" gives ".perfil (1)".
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
    for (int n = 1;; ++n) {
        candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(fs::symlink_status(candidate, ec)))
            return candidate.string();
    }
}

} // namespace ostrevia::util
