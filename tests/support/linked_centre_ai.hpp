// A fake centre whose AI is on, for a workspace linked to it before the real
// executable starts (see `linked_to_centre`).
#pragma once

#include <memory>

#include "support/fake_centre.hpp"
#include "support/fake_centre_ai.hpp"

namespace test {

// The centre's AI job service, and the desk session that says the AI is on.
// The engine's sync asks for the session as soon as it starts; a centre that
// answers 404 there has no desk service, so the engine stores the default
// features and switches the AI off, and whatever the test asked after that
// was answered on the desk alone.
struct LinkedCentreAi {
  fake_centre::FakeCentre centre;
  std::shared_ptr<fake_centre::AiState> ai = fake_centre::add_ai_endpoints(centre);

  LinkedCentreAi() {
    centre.on("GET", "/desk/session/", [](const fake_centre::Request&) {
      return fake_centre::Reply::data({{"features", {{"ai", true}}}});
    });
  }
};

}  // namespace test
