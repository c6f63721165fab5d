/*
 * Prepares owner-only folders and creates new files in them. Both writers open the folder through
 * PrivateDirFd, which checks it, and hand the descriptor to write_at; files are created relative
 * to it, so the folder checked is the folder written to, even if its path changes meanwhile. The
 * writers do not create the folder: ensure_private_dir has to come first where it may be missing.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/files.hpp"

namespace ostrevia::util {

namespace {

[[noreturn]] void fail(int err, const std::string &what) {
    throw std::system_error(err, std::generic_category(), what);
}

// The mask 077 covers all group and other bits: 0700 passes, while 0750 leaves 050 and fails.
bool private_stat(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// An open descriptor of a folder that passes the private check, closed on scope exit.
class PrivateDirFd {
  public:
    explicit PrivateDirFd(const std::string &dir) {
        // O_NOFOLLOW refuses a link as the last part of the path. The fstat below then examines
        // the folder actually opened, not whatever the path names by then.
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0)
            fail(errno, "No se pudo abrir la carpeta " + dir);
        struct stat st {};
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        if (::fstat(fd_, &st) != 0 || !private_stat(st)) {
            ::close(fd_);
            fail(EACCES, "La carpeta " + dir + " no es privada");
        }
    }
    ~PrivateDirFd() { ::close(fd_); }
    PrivateDirFd(const PrivateDirFd &) = delete;
    PrivateDirFd &operator=(const PrivateDirFd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

// Creates the file exclusively in the folder; false when the name is taken.
bool write_at(int dirfd, const std::string &dir, const std::string &name,
              const std::string &content) {
    // The name must be a single path component: a slash could lead out of the folder, and an
    // absolute path would make openat ignore dirfd. A NUL would cut the name short in c_str().
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        fail(EINVAL, "Nombre de archivo inválido");
    }
    const int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Only a taken name gives false, which lets write_unique_private_file try the next one;
        // other errors throw. With O_EXCL a link of that name counts as taken too, even a dangling
        // one.
        if (errno == EEXIST)
            return false;
        fail(errno, "No se pudo crear el archivo " + dir + "/" + name);
    }
    if (!write_all(fd, content)) {
        // Saved before close and unlinkat can overwrite it; the partial file is then removed.
        const int err = errno;
        ::close(fd);
        ::unlinkat(dirfd, name.c_str(), 0);
        fail(err, "No se pudo escribir el archivo " + dir + "/" + name);
    }
    if (::close(fd) != 0)
        fail(errno, "No se pudo escribir el archivo " + dir + "/" + name);
    return true;
}

} // namespace

bool is_private_dir(const std::string &path) {
    struct stat st {};
    // lstat looks at the link itself, so a link to a private folder gives false.
    return ::lstat(path.c_str(), &st) == 0 && private_stat(st);
}

void ensure_private_dir(const std::string &path) {
    std::error_code ec;
    const std::filesystem::path p(path);
    // Parents get the default access; only the last folder is made private. An error here is not
    // reported at once, as mkdir then fails for lack of the parent.
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path(), ec);
    // Something already there is accepted for now; the checks below decide whether it will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail(errno, "No se pudo crear la carpeta " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        fail(errno, "No se pudo abrir la carpeta " + path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        fail(EACCES, "La carpeta " + path + " no es privada");
    // Reached only for a real folder of our own. 0755 becomes 0700, while a stricter 0500 stays as
    // it is.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        fail(errno, "No se pudo proteger la carpeta " + path);
    }
}

std::string write_new_private_file(const std::string &dir, const std::string &name,
                                   const std::string &content) {
    const PrivateDirFd d(dir);
    if (!write_at(d.get(), dir, name, content))
        fail(EEXIST, "El archivo " + name + " ya existe");
    return dir + "/" + name;
}

std::string write_unique_private_file(const std::string &dir, const std::string &stem,
                                      const std::string &ext, const std::string &content) {
    const PrivateDirFd d(dir);
    for (int n = 1; n <= 10000; ++n) {
        // "informe" and ".pdf" give "informe.pdf", then "informe_2.pdf", up to "informe_10000.pdf"
        // before giving up.
        const std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + ext;
        if (write_at(d.get(), dir, name, content))
            return dir + "/" + name;
    }
    fail(EEXIST, "No hay un nombre libre para " + stem + ext);
}

std::string safe_file_name(const std::string &name) {
    const auto slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string out;
    for (const char ch : base) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Explicit ASCII ranges do not depend on the locale. Both bytes of an accented UTF-8
        // letter are dropped: "Análisis" becomes "Anlisis".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ' || c == '\t') {
            out.push_back('_');
        }
    }
    // Trimmed after the filter, so that dropped characters cannot hide a leading dot: ".hola
    // mundo.pdf" gives "hola_mundo.pdf", and ".." gives "".
    const auto first = out.find_first_not_of("._");
    if (first == std::string::npos)
        return "";
    const auto last = out.find_last_not_of("._");
    return out.substr(first, last - first + 1);
}

} // namespace ostrevia::util
