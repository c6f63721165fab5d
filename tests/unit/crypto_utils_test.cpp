/*
 * Checks the Fernet class on its own, with a published vector and generated keys, and then
 * encrypt_secret and decrypt_secret, which find their key through the configuration or a key file.
 * The Secrets cases share one process-wide cipher that is set up on first use. Each of them
 * therefore puts its files in place, calls install() to load a configuration and drop the cipher
 * of the case before, and only then encrypts or decrypts. Calling reset_cipher_for_tests() again
 * in mid-case stands for a restart: the key must then come from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/crypto_utils.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

// The published Fernet vector: key, time 1985-10-26T01:20:00-07:00, IV 0..15, "hello".
constexpr const char *kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char *kVectorToken = "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
                                     "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// With time and IV fixed the output is deterministic, so the whole token can be compared. The
// second check also shows that decrypt sets no age limit, as this token dates from 1985.
TEST(Fernet, PublishedVector) {
    const Fernet f(kVectorKey);
    std::string iv;
    for (int i = 0; i < 16; ++i)
        iv.push_back(static_cast<char>(i));
    // 499162800 is 08:20:00 UTC, the vector's 01:20:00 at -07:00.
    EXPECT_EQ(f.encrypt_at("hello", 499162800, iv), kVectorToken);
    EXPECT_EQ(f.decrypt(kVectorToken), "hello");
}

TEST(Fernet, RejectsTamperedAndMalformedTokens) {
    const Fernet f(kVectorKey);
    std::string tampered = kVectorToken;
    // Character 20 is 'B' and becomes 'A', which turns IV byte 6 from 6 into 2. The signature
    // covers the IV, so it no longer matches. The conditional guarantees a change whichever
    // character stands there.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    const Fernet other(Fernet::generate_key());
    for (const std::string &bad :
         {tampered, std::string("gAAAA"), std::string("not a token"),
          std::string(kVectorToken).substr(0, 40), std::string(kVectorToken) + "AAAA"}) {
        EXPECT_EQ(f.decrypt(bad), std::nullopt) << bad;
    }
    // The token is intact here; only the key differs, and that too gives nullopt, not an
    // exception.
    EXPECT_EQ(other.decrypt(kVectorToken), std::nullopt);
}

TEST(Fernet, InvalidKeysAreRefused) {
    // The last two are the vector key without its '=' and in the standard base64 alphabet. They
    // stand for the same bytes, yet only the padded URL-safe form is accepted.
    for (const char *key : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                            "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="}) {
        EXPECT_THROW(Fernet{key}, std::invalid_argument) << key;
    }
}

TEST(Fernet, InteroperatesWithAnIndependentImplementation) {
    const std::string key = Fernet::generate_key();
    const Fernet f(key);
    const std::string ours = f.encrypt("contraseña ñandú €");
    // Key and token go into Python byte literals unescaped, which works because URL-safe base64
    // has no quote or backslash. The accented text makes an encoding mismatch show up.
    const std::string script = "from cryptography.fernet import Fernet\n"
                               "f = Fernet(b'" +
                               key +
                               "')\n"
                               "print(f.decrypt(b'" +
                               ours +
                               "').decode('utf-8') == 'contraseña ñandú €')\n"
                               "print(f.encrypt('clínica'.encode('utf-8')).decode())\n";
    const std::string out = testing::run_python(script);
    const auto nl = out.find('\n');
    // Without a line end nl is npos and nl + 1 wraps to 0, so the whole output would pass for the
    // token. Stopping here prints what Python said.
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), "True");
    EXPECT_EQ(f.decrypt(out.substr(nl + 1)), "clínica");
}

class SecretsTest : public ::testing::Test {
  protected:
    // SECRET_KEY is set last and so overrides any value the caller gives. The reset must follow,
    // or a cipher built by an earlier case would go on using that case's key.
    void install(std::map<std::string, std::string> env = {}) {
        env["SECRET_KEY"] = "k";
        testing::install_test_config(dir_.path(), std::move(env));
        crypto_utils::reset_cipher_for_tests();
    }
    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }
    std::string key_file() const { return dir_.file(".fernet_key"); }
    testing::TempDir dir_;
};

TEST_F(SecretsTest, EmptyAndAbsentGiveAbsent) {
    install();
    EXPECT_EQ(encrypt_secret(std::string()), std::nullopt);
    EXPECT_EQ(encrypt_secret(std::nullopt), std::nullopt);
    EXPECT_EQ(decrypt_secret(std::nullopt), std::nullopt);
    EXPECT_EQ(decrypt_secret(std::string()), std::nullopt);
    // The key is made on demand: calls with nothing to encrypt or decrypt return before one is
    // needed.
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(SecretsTest, RoundTripAndClearTextPassThrough) {
    install();
    const auto a = encrypt_secret("postgresql://u:contraseña@h/db");
    const auto b = encrypt_secret("postgresql://u:contraseña@h/db");
    ASSERT_TRUE(a && b);
    // Each token has its own IV, so equal secrets cannot be recognised by comparing their tokens.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(decrypt_secret(a), "postgresql://u:contraseña@h/db");
    EXPECT_EQ(decrypt_secret(b), "postgresql://u:contraseña@h/db");
    // What does not decrypt under the current key comes back unchanged, so the result alone does
    // not tell the caller whether anything was decrypted.
    EXPECT_EQ(decrypt_secret(std::string("raspberry")), "raspberry");
    EXPECT_EQ(decrypt_secret(std::string(kVectorToken)), kVectorToken); // another key's token
}

TEST_F(SecretsTest, KeyFileIsCreatedOnceWithWarningAndReusedAfterRestart) {
    install();
    ::testing::internal::CaptureStdout();
    const auto token = encrypt_secret("secreto");
    encrypt_secret("otro");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Comparing the complete output proves that the second encryption printed nothing.
    EXPECT_EQ(out, "ADVERTENCIA: FERNET_KEY no configurada en .env. Se generó una clave nueva y se "
                   "guardó en " +
                       key_file() +
                       ". Configurá FERNET_KEY explícitamente en el .env de producción.\n");
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits; only the owner may read and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::string key;
    util::read_file(key_file(), key);
    // 32 key bytes in padded base64 take 11 groups of 4 characters.
    EXPECT_EQ(key.size(), 44u);

    crypto_utils::reset_cipher_for_tests(); // a restart
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(decrypt_secret(token), "secreto");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(SecretsTest, KeyFromDotenvIsUsed) {
    const std::string key = Fernet::generate_key();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // install() runs.
    std::ofstream(dir_.file(".env")) << "FERNET_KEY=" << key << "\n";
    install();
    const auto token = encrypt_secret("valor");
    // A Fernet built straight from the key shows which key was used; a round trip through
    // decrypt_secret would pass with any.
    EXPECT_EQ(Fernet(key).decrypt(*token), "valor");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// Encryption must throw, since returning the input would get clear text stored as if it were
// encrypted. Decryption falls back to the stored value.
TEST_F(SecretsTest, InvalidKeyFailsEncryptionAndLeavesValuesAsTheyAre) {
    install({{"FERNET_KEY", "not-a-key"}});
    EXPECT_THROW(encrypt_secret("x"), std::invalid_argument);
    EXPECT_EQ(decrypt_secret(std::string("almacenado")), "almacenado");
}

TEST_F(SecretsTest, UnreadableKeyFileIsAnError) {
    // A directory at the key's path exists but cannot be read as a file. Unlike with an invalid
    // key, decrypting fails too and does not hand the value back.
    std::filesystem::create_directory(key_file());
    install();
    EXPECT_THROW(encrypt_secret("x"), std::runtime_error);
    EXPECT_THROW(decrypt_secret(std::string("x")), std::runtime_error);
}

TEST_F(SecretsTest, FirstUseFromManyThreadsMakesOneKey) {
    install();
    ::testing::internal::CaptureStdout();
    // Sized up front so that each thread writes its own element without a lock and nothing
    // reallocates.
    std::vector<std::optional<std::string>> tokens(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] { tokens[i] = encrypt_secret("v" + std::to_string(i)); });
    }
    for (auto &t : threads)
        t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    crypto_utils::reset_cipher_for_tests();
    // With the cipher reset, the key comes from the file. A token made with any other key would
    // come back undecrypted and fail the comparison.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(decrypt_secret(tokens[i]), "v" + std::to_string(i));
    }
}

} // namespace
} // namespace ostrevia
