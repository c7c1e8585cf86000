// The state the whole program shares: the workspace folder, its connection
// behind the database lock, and the centre link's part.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include "db/connection.hpp"
#include "db/guarded.hpp"

namespace db {

// The centre link's part of the App. The centre link module owns its meaning.
struct LinkState {
  std::string mode;
  Json centre;       // the linked centre's connection, null when none
  Json centre_keys;  // user id text -> the centre session key
  Json ended_users;  // ids of users whose centre session has ended
};

struct App {
  App(std::string folder_path, std::unique_ptr<Connection> conn)
      : folder(std::move(folder_path)), db(std::move(conn)) {}

  const std::string folder;
  Guarded<std::unique_ptr<Connection>> db;
  Guarded<LinkState> link;
};

// "error: poisoned lock: another task failed inside": the refusal of work whose
// lock an earlier holder left poisoned.
AppError poisoned_lock();

// A second connection to the workspace that can only read, for work done on
// another thread while the holder of the database lock reads on its own.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_reader(const App& app);

}  // namespace db
