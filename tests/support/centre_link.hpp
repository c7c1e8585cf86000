// The link state of a workspace linked to a fake centre on loopback, written
// directly rather than through a sign-in.
#pragma once

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "support/fake_centre.hpp"

namespace test {

// Puts `app` in centre mode, linked to `centre` under the name "Bright Future".
inline void link_to_fake_centre(db::App& app, const fake_centre::FakeCentre& centre) {
  centre::set_mode(app, "centre");
  centre::CentreConnection link;
  link.origin = centre.base_url();
  link.host = "127.0.0.1";
  link.base = centre.base_url() + "/api/v1";
  link.name = "Bright Future";
  centre::set_connection(app, link);
}

}  // namespace test
