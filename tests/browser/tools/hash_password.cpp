// Prints the engine's own Argon2id PHC string for the password given as the
// one argument, so browser tests can put a user into a fresh workspace.
#include <cstdio>

#include "db/password.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hash_password PASSWORD\n");
    return 2;
  }
  auto hash = db::hash_password(argv[1]);
  if (!hash.ok()) {
    std::fprintf(stderr, "%s\n", hash.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", hash.value().c_str());
  return 0;
}
