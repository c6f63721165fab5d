#pragma once
// Where the desktop window saves the files it downloads, and under which name. Plain file-system
// work, no toolkit: none of these functions throws.

#include <string>

namespace ostrevia::util {

// The download folder: `special` (the desktop's configured download folder) when given, else
// `home`/Descargas or `home`/Downloads, whichever exists (Descargas when neither does). The
// folder is created when missing; an empty result means it could not be.
std::string prepare_download_folder(const std::string &special, const std::string &home);

// Reduces a name suggested by a web page to a plain file name that stays inside its folder: the
// part after the last slash or backslash, without control characters and leading dots or
// spaces; "descarga" when nothing is left.
std::string safe_download_name(const std::string &suggested);

// The first path in `folder` that does not exist yet: "informe.pdf", then "informe (1).pdf",
// "informe (2).pdf", ...
std::string unique_download_path(const std::string &folder, const std::string &name);

} // namespace ostrevia::util
