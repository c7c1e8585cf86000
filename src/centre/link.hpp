// The centre's link state: what the desk holds in memory about the linked
// centre and its people's keys, kept with the App. Only link.cpp and
// person.cpp reach it; everyone else goes through the accessors in centre.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/guarded.hpp"

namespace centre {

struct Link {
  std::string mode;                          // "new", "sample" or "centre"; empty until loaded
  std::optional<CentreConnection> centre;    // none when not linked
  std::map<std::int64_t, std::string> keys;  // user id -> that person's centre session key
  std::set<std::int64_t> admins;             // the holders of keys whose local role is admin
  std::vector<std::int64_t> ended_sessions;  // users whose key the centre refused, duplicates allowed
};

// The App's link state behind its own lock, made empty on first use.
inline db::Guarded<Link>& link_of(db::App& app) { return app.parts.get<db::Guarded<Link>>(); }

}  // namespace centre
