#pragma once
// Folders and files for private health data (clinical PDFs, study files): folders that only this
// user can enter, and new files created exclusively with owner-only access, never through a link.
// Failures throw std::system_error with a Spanish message.

#include <string>

namespace ostrevia::util {

// True when `path` is a real folder (not a link) owned by this user with no access for others.
bool is_private_dir(const std::string &path);

// Creates `path` (and its parents) when missing; gives our own folder owner-only access. Throws
// when the folder is a link or belongs to someone else.
void ensure_private_dir(const std::string &path);

// Writes `content` to the new file `dir`/`name` (mode 0600). The folder must pass
// is_private_dir; an existing file or link of that name is an error. Gives the file's path.
std::string write_new_private_file(const std::string &dir, const std::string &name,
                                   const std::string &content);

// As write_new_private_file with `stem` + `ext`; when that name is taken it tries `stem`_2 +
// `ext`, `stem`_3 + `ext`, ... so that no earlier file is ever replaced.
std::string write_unique_private_file(const std::string &dir, const std::string &stem,
                                      const std::string &ext, const std::string &content);

// Reduces an outside name to harmless file-name characters: the part after the last slash or
// backslash; ASCII letters, digits, ".", "-" and "_" kept, spaces become "_", anything else
// dropped; no leading or trailing dots or underscores. May give "".
std::string safe_file_name(const std::string &name);

} // namespace ostrevia::util
