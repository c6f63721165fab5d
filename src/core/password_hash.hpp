#pragma once
// Password hashing with bcrypt (prefix $2b$), shared by the account store and the central
// account server. The cost is the caller's: the programs always use kProductionCost; only tests
// pass less. A hash carries its own cost, so verify() accepts a hash of any cost.

#include <string>

namespace ostrevia::password_hash {

// The cost every program hashes with, and the least bcrypt accepts.
inline constexpr int kProductionCost = 12;
inline constexpr int kMinimumCost = 4;

// A fresh 60-character bcrypt hash at `cost` (kMinimumCost to 31). Throws std::invalid_argument
// for a password holding a NUL byte or a cost out of that range, and std::runtime_error when
// bcrypt fails.
std::string hash(const std::string &password, int cost);

// Whether `password` matches `stored`, compared in constant time. Throws std::invalid_argument
// when `stored` is not a bcrypt hash or the password holds a NUL byte.
bool verify(const std::string &password, const std::string &stored);

} // namespace ostrevia::password_hash
