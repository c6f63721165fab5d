/*
 * Tests the derivation of a backup key from a password and salt, and the encryption of a backup
 * file under that key. Expected results come from outside the tested functions: fixed keys, the
 * in-memory Fernet class, and a Python script that opens the real output. Each file test works in
 * its own temporary directory, where the encrypted copy appears beside the input with ".enc"
 * added. The returned digest covers that encrypted copy, not the plain input.
 */
#include "core/cloud_backup_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/crypto_utils.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace ostrevia {
namespace {

namespace cbc = cloud_backup_crypto;

// Keys computed by Python's hashlib.pbkdf2_hmac('sha256', password, salt, 480000, 32).
constexpr const char *kPassword = "contraseña ñandú";
constexpr const char *kSalt = "AAECAwQFBgcICQoLDA0ODw=="; // bytes 0..15
constexpr const char *kKey = "IFxoFwC4TkIv1sdDBwv-0okn0ZGb20onIK6Q_IYWs9E=";
// The leading bytes fb ff 00 encode to "-_8A", so this salt holds both characters that differ
// between the URL-safe and standard alphabets.
constexpr const char *kUrlSafeSalt = "-_8AAQIDBAUGBwgJCgsMDQ=="; // fb ff 00 .. 0d
constexpr const char *kUrlSafeSaltKey = "mGSiEdX4t7IaY0-1OGk8vDD5PJTVt7eKL1A7vOXIrN8=";

// A failed read is recorded with the path and the test goes on, because the fatal ASSERT macros
// cannot be used in a function that returns a value.
std::string file_content(const std::string &path) {
    std::string out;
    EXPECT_TRUE(util::read_file(path, out)) << path;
    return out;
}

// Hashes through OpenSSL directly, so the digests expected here do not depend on util::sha256_hex.
std::string sha256_hex(const std::string &data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return util::to_hex(std::string(reinterpret_cast<char *>(d), n));
}

TEST(CloudBackupCrypto, GenerarSalt) {
    const std::string a = cbc::generar_salt();
    const std::string b = cbc::generar_salt();
    // Sixteen bytes make five groups of three plus one byte over: 20 characters, then two more and
    // "==", which is 24 with the padding starting at index 22.
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.substr(22), "==");
    EXPECT_EQ(util::base64url_decode(a).value().size(), 16u);
    EXPECT_NE(a, b);
    // Another iteration count would turn the same password and salt into another key, so files
    // encrypted under the old count could no longer be opened from the password alone.
    EXPECT_EQ(cbc::PBKDF2_ITERATIONS, 480000);
}

TEST(CloudBackupCrypto, DerivarClaveIsTheStandardPbkdf2) {
    const std::string key = cbc::derivar_clave(kPassword, kSalt);
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_NO_THROW(Fernet{key});
    // Another salt (in the URL-safe alphabet) and another password give other keys.
    EXPECT_EQ(cbc::derivar_clave(kPassword, kUrlSafeSalt), kUrlSafeSaltKey);
    // Only the accent on the last letter differs, so the non-ASCII bytes of the password must take
    // part in the derivation.
    EXPECT_NE(cbc::derivar_clave("contraseña ñandu", kSalt), kKey);
}

TEST(CloudBackupCrypto, SaltMustBeUrlSafeBase64WithItsPadding) {
    // The first entry is kUrlSafeSalt written in the standard alphabet. A lenient decoder would
    // accept it and get the same 16 bytes, but the function must refuse it.
    for (const char *bad :
         {"+/8AAQIDBAUGBwgJCgsMDQ==", // standard alphabet
          "-_8AAQIDBAUGBwgJCgsMDQ",   // padding dropped
          "-_8AAQIDBAUGBwgJCgsMDQ=", "AAECAwQFBgcICQoLDA0ODw== ", "no es base64!"}) {
        EXPECT_THROW(cbc::derivar_clave(kPassword, bad), std::invalid_argument) << bad;
    }
}

TEST(CloudBackupCrypto, CifrarArchivo) {
    testing::TempDir dir;
    const std::string input = dir.file("backup.db");
    std::string content = "SQLite format 3";
    content += util::random_bytes(5000);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is encrypted.
    std::ofstream(input, std::ios::binary) << content;
    // An output file from an earlier run must be replaced, not appended to or treated as an error.
    std::ofstream(input + ".enc") << "un archivo viejo";

    const auto [path1, digest1] = cbc::cifrar_archivo(input, kKey);
    EXPECT_EQ(path1, input + ".enc");
    const std::string token1 = file_content(path1);
    EXPECT_EQ(digest1, sha256_hex(token1));
    EXPECT_EQ(digest1.size(), 64u);
    const Fernet fernet(kKey);
    EXPECT_EQ(fernet.decrypt(token1), content);
    EXPECT_EQ(file_content(input), content); // the input stays as it was
    struct stat st {};
    ASSERT_EQ(::stat(path1.c_str(), &st), 0);
    // The mask picks the group and other permission bits. They must be clear even though an .enc
    // file with its own mode was already there.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A new IV and time stamp every time.
    const auto [path2, digest2] = cbc::cifrar_archivo(input, kKey);
    EXPECT_NE(digest2, digest1);
    EXPECT_EQ(fernet.decrypt(file_content(path2)), content);
    // Counted before the empty input below is created, so the two entries are backup.db and
    // backup.db.enc, the second call having reused the same output path.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u); // no temporary file left behind

    // Empty input still gives a full token: 25 bytes of header and IV, 16 of padding and 32 of
    // HMAC make 73 bytes, or 100 base64 characters.
    const std::string empty = dir.file("vacio.sql");
    std::ofstream(empty).close();
    const auto [empty_enc, empty_digest] = cbc::cifrar_archivo(empty, kKey);
    const std::string empty_token = file_content(empty_enc);
    EXPECT_FALSE(empty_token.empty());
    EXPECT_EQ(fernet.decrypt(empty_token), "");
    EXPECT_EQ(empty_digest, sha256_hex(empty_token));
}

// The file is encrypted a block at a time (1 MiB), yet the token is byte for byte the one made in
// memory: sizes around the block and base64 boundaries, with a fixed time and IV.
TEST(CloudBackupCrypto, TheStreamedTokenIsTheTokenMadeInMemory) {
    testing::TempDir dir;
    const std::string key = Fernet::generate_key();
    const std::string iv = util::random_bytes(16);
    const std::size_t mib = 1 << 20;
    // At 16 bytes the cipher adds a whole padding block, while 15 needs a single byte. One MiB
    // leaves a remainder of 1 when divided by 3, so base64 groups cross block edges and leftover
    // bytes must be carried over, or padding would appear inside the token.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                   std::size_t{17}, mib - 1, mib, mib + 1, 2 * mib + 7}) {
        SCOPED_TRACE(size);
        const std::string content = util::random_bytes(size);
        const std::string in = dir.file("copia.db");
        // The helper's result is empty on success, hence the check.
        ASSERT_TRUE(util::replace_file_atomically(in, content).empty());
        std::vector<long long> reported;
        const std::string sha = cbc::cifrar_archivo_en(
            in, in + ".enc", key, 1700000000, iv, [&](long long hechos, long long total) {
                EXPECT_EQ(total, static_cast<long long>(size));
                reported.push_back(hechos);
                return true;
            });
        // Time and IV are the inputs that otherwise vary between runs; with both fixed, the two
        // tokens can be compared byte for byte.
        const std::string expected = Fernet(key).encrypt_at(content, 1700000000, iv);
        const std::string written = file_content(in + ".enc");
        EXPECT_EQ(written, expected);
        EXPECT_EQ(sha, util::sha256_hex(written));
        // An empty file need not report any progress, but for other sizes the last report must
        // reach the full size.
        if (size > 0) {
            ASSERT_FALSE(reported.empty());
            EXPECT_EQ(reported.back(), static_cast<long long>(size));
        }
    }
}

TEST(CloudBackupCrypto, AStoppedEncryptionLeavesNoFile) {
    testing::TempDir dir;
    const std::string in = dir.file("copia.db");
    ASSERT_TRUE(util::replace_file_atomically(in, util::random_bytes(3 << 20)).empty());
    int calls = 0;
    // The first call compares 1 < 2 and lets the work go on; the second compares 2 < 2 and returns
    // false, which must surface as Cancelado with no further calls.
    EXPECT_THROW(cbc::cifrar_archivo(in, Fernet::generate_key(),
                                     [&](long long, long long) { return ++calls < 2; }),
                 Cancelado);
    EXPECT_EQ(calls, 2);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // Neither a finished .enc nor a partial temporary file may remain beside the input.
    EXPECT_EQ(names, std::vector<std::string>{"copia.db"});
}

TEST(CloudBackupCrypto, CifrarArchivoErrorsReachTheCaller) {
    testing::TempDir dir;
    const std::string input = dir.file("backup.sql");
    std::ofstream(input) << "SELECT 1;";
    EXPECT_THROW(cbc::cifrar_archivo(input, "no-es-una-clave"), std::invalid_argument);
    // This key has the right 44 characters but uses "+" and "/", so it is the alphabet that gets
    // it refused, not the length.
    EXPECT_THROW(cbc::cifrar_archivo(input, "+FxoFwC4TkIv1sdDBwv/0okn0ZGb20onIK6Q/IYWs9E="),
                 std::invalid_argument);
    EXPECT_THROW(cbc::cifrar_archivo(dir.file("no-existe.db"), kKey), std::runtime_error);
    // A directory already holds the output name, so the encrypted file cannot be put in place and
    // the call must fail.
    std::filesystem::create_directory(dir.file("carpeta.enc"));
    std::ofstream(dir.file("carpeta")) << "x";
    EXPECT_THROW(cbc::cifrar_archivo(dir.file("carpeta"), kKey), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(input + ".enc"));
}

// The salt, password and paths are pasted unescaped between single quotes in the script, so they
// must not contain quotes or backslashes.
TEST(CloudBackupCrypto, AStandardFernetOpensTheKeyAndTheFile) {
    testing::TempDir dir;
    const std::string input = dir.file("historia_clinica.db");
    const std::string content = "datos clínicos\n" + util::random_bytes(3000);
    std::ofstream(input, std::ios::binary) << content;
    const auto [enc, digest] = cbc::cifrar_archivo(input, kKey);

    // Python re-derives the key from the password and salt alone, opens the file with it and
    // hashes what lies on disk.
    const std::string script = "import base64, hashlib\n"
                               "from cryptography.fernet import Fernet\n"
                               "from cryptography.hazmat.primitives import hashes\n"
                               "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
                               "kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32,\n"
                               "                 salt=base64.urlsafe_b64decode('" +
                               std::string(kSalt) +
                               "'),\n"
                               "                 iterations=480000)\n"
                               "key = base64.urlsafe_b64encode(kdf.derive('" +
                               kPassword +
                               "'.encode('utf-8')))\n"
                               "print(key.decode())\n"
                               "data = open('" +
                               enc +
                               "', 'rb').read()\n"
                               "clear = Fernet(key).decrypt(data)\n"
                               "print(clear == open('" +
                               input +
                               "', 'rb').read())\n"
                               "print(hashlib.sha256(data).hexdigest())\n";
    // The last print ends with a newline but the expected text does not, so this comparison relies
    // on run_python returning the output without it.
    EXPECT_EQ(testing::run_python(script), std::string(kKey) + "\nTrue\n" + digest);
}

} // namespace
} // namespace ostrevia
