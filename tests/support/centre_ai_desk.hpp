// A workspace in centre mode with the centre's AI switched on, linked to a
// fake centre whose AI service answers from queued plans. The link state is
// written directly; one user holds a centre key of their own.
#pragma once

#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/settings.hpp"
#include "support/centre_link.hpp"
#include "support/fake_centre_ai.hpp"
#include "support/workspace.hpp"

namespace test {

struct CentreAiDesk : ::testing::Test {
  fake_centre::FakeCentre centre;
  std::shared_ptr<fake_centre::AiState> ai = fake_centre::add_ai_endpoints(centre);
  std::shared_ptr<db::App> app = std::make_shared<db::App>(std::string(), fresh_workspace_without_outbox());

  CentreAiDesk() {
    must(db::save_setting(conn(), "workspace_mode", "centre"));
    must(db::save_setting(conn(), "centre_features", db::Json{{"ai", true}}));
    must(db::save_setting(conn(), "centre", db::Json{{"name", "Bright Future"}}));
    link_to_fake_centre(*app, centre);
  }

  db::Connection& conn() { return **app->db.lock(); }
  void give_key(std::int64_t user_id, const std::string& key) {
    centre::remember_key(*app, user_id, key, centre::Role::admin);
  }
};

}  // namespace test
