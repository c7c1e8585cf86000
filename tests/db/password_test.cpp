/*
 * Checks that passwords are hashed into salted Argon2id strings and that verification accepts only
 * the password a string was made from. Strings come from hash_password, from damaged copies of its
 * output, and from the Argon2 library called directly with other variants and costs. The last test
 * checks the length and freshness of random bytes.
 */
#include <argon2.h>

#include <regex>

#include "db/password.hpp"
#include "support/workspace.hpp"

namespace {

TEST(HashPassword, GivesAnArgon2idPhcStringWithTheStatedCosts) {
  const std::string hash = test::must(db::hash_password("plumwheel"));
  // The parts add up to 97: 9 for the scheme, 5 for the version, 16 for the costs, 23 for the salt
  // and 44 for the hash, each with its leading dollar sign. Unpadded base64 turns a 16-byte salt
  // into 22 characters and a 32-byte hash into 43.
  EXPECT_EQ(hash.size(), 97u);
  EXPECT_TRUE(
      std::regex_match(hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << hash;
}

TEST(VerifyPassword, SaltsDifferAndBothVerify) {
  const std::string first = test::must(db::hash_password("plumwheel"));
  const std::string second = test::must(db::hash_password("plumwheel"));
  // Equal passwords give different strings, so a password can be checked only by hashing it again
  // with the salt inside the stored string, never by comparing two hashes.
  EXPECT_NE(first, second);
  EXPECT_TRUE(db::verify_password("plumwheel", first));
  EXPECT_TRUE(db::verify_password("plumwheel", second));
  EXPECT_FALSE(db::verify_password("plumwheeL", first));
  EXPECT_FALSE(db::verify_password("", first));
}

TEST(VerifyPassword, RefusesEverythingThatIsNotAMatchingPhcString) {
  const std::string hash = test::must(db::hash_password("secret"));
  std::string changed_last = hash;
  // Picks B when the last character is already A, so the changed copy differs from the hash
  // whatever it ended in.
  changed_last.back() = changed_last.back() == 'A' ? 'B' : 'A';
  // The last entry holds a zero byte at index 20: code that read it as a C string would see only
  // the first 20 characters.
  const std::string cases[] = {
      changed_last,
      hash.substr(0, hash.size() - 10),
      hash.substr(0, hash.rfind('$')),  // no hash part
      "",
      "secret",
      "$2b$10$abcdefghijklmnopqrstuv",  // another scheme
      "$argon2id$v=19$m=19456,t=2,p=1$$",
      std::string(hash).insert(20, std::string(1, '\0')),
  };
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(db::verify_password("secret", stored));
  }
}

TEST(VerifyPassword, HonoursTheVariantAndCostsTheStringNames) {
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    const char* name;
    argon2_type type;
    std::uint32_t t, m, p;
  } cases[] = {{"argon2id m=65536", Argon2_id, 3, 65536, 4},
               {"argon2i", Argon2_i, 2, 4096, 1},
               {"argon2d", Argon2_d, 1, 1024, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char encoded[256];
    // The 6 is the length of the password without its terminator, and 32 is the hash length in
    // bytes. The null pointer skips the raw hash, as only the encoded string is wanted.
    ASSERT_EQ(argon2_hash(c.t, c.m, c.p, "secret", 6, salt, sizeof salt, nullptr, 32, encoded, sizeof encoded, c.type,
                          ARGON2_VERSION_13),
              ARGON2_OK);
    EXPECT_TRUE(db::verify_password("secret", encoded));
    EXPECT_FALSE(db::verify_password("Secret", encoded));
  }
}

TEST(SecureRandom, GivesFreshBytes) {
  const db::Blob a = test::must(db::secure_random(16)), b = test::must(db::secure_random(16));
  EXPECT_EQ(a.size(), 16u);
  // Two equal draws of 16 random bytes are possible in principle, but at odds of one in 2^128.
  EXPECT_NE(a, b);
}

}  // namespace
