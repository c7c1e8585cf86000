// Password hashes (Argon2id PHC strings) and the secure random source that
// salts them and makes session tokens.
#include <argon2.h>
#include <openssl/rand.h>

#include <climits>
#include <semaphore>

#include "db/password.hpp"

namespace db {
namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Each check takes its hash's memory (19 MiB at the engine's cost) for its
// whole time: many sign-ins at once wait their turn rather than add up.
constexpr std::ptrdiff_t kChecksAtOnce = 4;
std::counting_semaphore<kChecksAtOnce> g_check_turns(kChecksAtOnce);

class CheckTurn {
 public:
  CheckTurn() { g_check_turns.acquire(); }
  ~CheckTurn() { g_check_turns.release(); }
  CheckTurn(const CheckTurn&) = delete;
  CheckTurn& operator=(const CheckTurn&) = delete;
};

// The variant that a PHC string names; none for any other text.
std::optional<argon2_type> variant_of(std::string_view stored) {
  if (stored.starts_with("$argon2id$")) return Argon2_id;
  if (stored.starts_with("$argon2i$")) return Argon2_i;
  if (stored.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

Result<Blob> secure_random(std::size_t count) {
  Blob bytes(count);
  if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
    return app_error(ErrorCode::error, "The system's secure random source failed.");
  return bytes;
}

Result<std::string> hash_password(std::string_view password) {
  const Blob salt = CRM_TRY(secure_random(kSaltBytes));
  const std::size_t length = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                       salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK)
    return app_error(ErrorCode::error, std::string("The password could not be hashed: ") + argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto variant = variant_of(stored);
  if (!variant || stored.find('\0') != std::string_view::npos) return false;
  const std::string text(stored);
  const CheckTurn turn;
  // libargon2 parses the string, hashes with the parameters and salt it names,
  // and compares the result in constant time.
  return argon2_verify(text.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

}  // namespace db
