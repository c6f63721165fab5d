#pragma once
// Password hashing with bcrypt (cost 12, prefix $2b$), shared by the account store and the
// central account server.

#include <string>

namespace ostrevia::password_hash {

// A fresh 60-character bcrypt hash. Throws std::invalid_argument for a password holding a NUL
// byte and std::runtime_error when bcrypt fails.
std::string hash(const std::string &password);

// Whether `password` matches `stored`, compared in constant time. Throws std::invalid_argument
// when `stored` is not a bcrypt hash or the password holds a NUL byte.
bool verify(const std::string &password, const std::string &stored);

} // namespace ostrevia::password_hash
