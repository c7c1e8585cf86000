// Password hashes and the secure random source that salts them and makes session tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/result.hpp"
#include "db/value.hpp"

namespace db {

// Bytes from the operating system's secure generator. Errors: "error: ...".
Result<Blob> secure_random(std::size_t count);
// An Argon2id PHC string (m=19456, t=2, p=1, 16-byte salt, 32-byte hash), 97
// characters. Costs about 19 MiB: only for setting or checking a password.
// A hasher failure is an `error`, never an empty hash.
Result<std::string> hash_password(std::string_view password);
// True when `stored` is an Argon2 PHC string (any variant and cost) of `password`;
// compared in constant time. Anything that is not such a string gives false.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace db
