// The centre's catalogue as a cycle meets it over HTTP: stages that trade
// slugs at the centre, and a source whose creation was answered with a body
// of another shape.
#include <gtest/gtest.h>

#include "support/fake_centre_pull.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;
using fake_centre::Reply;

// Only the fields the tests vary are parameters; every stage made here is open and active.
Json stage(std::int64_t id, const std::string& slug, const std::string& name, std::int64_t position) {
  return {{"id", id},           {"slug", slug},      {"name", name},
          {"category", "open"}, {"is_active", true}, {"position", position}};
}

// Each test sets what the fake centre lists, runs whole cycles against it and reads the desk's
// tables. The sync status is shared by the whole process, so it is reset before the first cycle
// and again wherever a test needs the catalogue read afresh.
class CatalogAnswers : public test::LinkedDesk {
 protected:
  CatalogAnswers() {
    *crm_sync::sync_status().lock() = SyncStatus{};
    // Lists a test does not care about answer empty, so a cycle does not fail on them.
    test::answer_lists_empty(centre);
    lists = fake_centre::add_pull_endpoints(centre);
  }
  // Runs one full cycle and gives its error as text, so success and failure are compared in the
  // same way.
  std::string cycle_error() {
    const auto result = crm_sync::run_sync_cycle(*app);
    return result.ok() ? std::string("(no error)") : result.error().text();
  }
  void list_stages(Json stages) {
    // The lists are shared with the fake centre that answers the requests, so they are only
    // changed under their mutex.
    std::lock_guard hold(lists->mutex);
    lists->stages = std::move(stages);
  }

  std::shared_ptr<fake_centre::PullState> lists;
};

// Two stages cannot hold one key at the same time. Written one by one, stage 11 could not become
// "trial" while stage 12 still has it, so the move needs a key set aside in between.
TEST_F(CatalogAnswers, StagesThatTradeSlugsAtTheCentreFollowOnTheDesk) {
  struct Case {
    const char* name;
    Json before;
    Json after;
    Json expected;  // [key, name, external_id] by external id
  };
  // In the ring each stage wants a key another still holds, so no order of plain updates would
  // work, however the stages are sorted.
  const std::vector<Case> cases = {
      {"two swapped",
       {stage(11, "new", "New", 1), stage(12, "trial", "Trial", 2)},
       {stage(11, "trial", "Trial lesson", 1), stage(12, "new", "New enquiry", 2)},
       {{"trial", "Trial lesson", "11"}, {"new", "New enquiry", "12"}}},
      {"three in a ring",
       {stage(11, "a", "A", 1), stage(12, "b", "B", 2), stage(13, "c", "C", 3)},
       {stage(11, "b", "B now", 1), stage(12, "c", "C now", 2), stage(13, "a", "A now", 3)},
       {{"b", "B now", "11"}, {"c", "C now", "12"}, {"a", "A now", "13"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse centre ids 11 and 12, so the stages of the previous case must go first.
    run("DELETE FROM stages");
    list_stages(c.before);
    // The catalogue is read once a minute: every cycle here reads it afresh.
    *crm_sync::sync_status().lock() = SyncStatus{};
    ASSERT_EQ(cycle_error(), "(no error)");
    list_stages(c.after);
    *crm_sync::sync_status().lock() = SyncStatus{};
    EXPECT_EQ(cycle_error(), "(no error)");
    // Both sides are compared as compact JSON text: json_array and dump write no spaces. The cast
    // sorts the text ids as numbers.
    EXPECT_EQ(query("SELECT json_array(key, name, external_id) AS s FROM stages ORDER BY CAST(external_id AS INTEGER)"),
              [&] {
                Json rows = Json::array();
                for (const Json& row : c.expected) rows.push_back({{"s", row.dump()}});
                return rows;
              }());
    EXPECT_EQ(crm_sync::sync_status().lock()->state, "idle");
  }
}

TEST_F(CatalogAnswers, AStageThatCannotBeStoredIsNamedInTheStatus) {
  // The first cycle stores both stages, so that the second one has a move to make.
  list_stages({stage(11, "new", "New", 1), stage(12, "trial", "Trial", 2)});
  ASSERT_EQ(cycle_error(), "(no error)");
  // A desk-only stage holds the slug the centre now gives stage 12.
  run("INSERT INTO stages (key, name, position) VALUES ('won-over', 'Desk only', 9)");
  // Takes the desk-only stage out of the queue, so the next cycle does not send it to the centre
  // as a new stage.
  run("DELETE FROM sync_outbox");
  list_stages({stage(11, "new", "New", 1), stage(12, "won-over", "Won over", 2)});
  *crm_sync::sync_status().lock() = SyncStatus{};
  // The message names the stage by its centre id, 12, and gives the reason; the desk-only stage
  // keeps the key it already had.
  EXPECT_EQ(cycle_error(),
            "error: The centre stage 12 could not be stored on this desk. A name or key it carries is already taken "
            "on this desk.");
  // Its key is its own again, not the one set aside for the move.
  EXPECT_EQ(query("SELECT key FROM stages WHERE external_id = '12'"), (Json{{{"key", "trial"}}}));
}

TEST_F(CatalogAnswers, ASourceCreatedWithAnAnswerOfAnotherShapeIsMetByWhatWasSent) {
  run("INSERT INTO sources (key, name) VALUES ('shape_source', 'Shape source')");
  // The creation is answered once with an id that is not a number. The desk cannot link the source
  // from that, although the centre may well have created it.
  centre.script("POST", "/crm/sources/", Reply::data(Json{{"id", "abc"}}, 201));
  centre.on("POST", "/crm/sources/", [](const fake_centre::Request&) {
    return Reply::data(Json{{"id", 41}, {"slug", "shape-source"}, {"name", "Shape source"}, {"is_active", true}}, 201);
  });
  {
    std::lock_guard hold(lists->mutex);
    // The centre does list the source, under the slug shape-source, while the desk's key is
    // shape_source. The two have to be recognised as the same.
    lists->sources =
        Json::array({{{"id", 41}, {"slug", "shape-source"}, {"name", "Shape source"}, {"is_active", true}}});
  }
  (void)cycle_error();
  *crm_sync::sync_status().lock() = SyncStatus{};
  (void)cycle_error();
  // One row linked to 41: the listed source was matched with the local one instead of being added
  // beside it.
  EXPECT_EQ(query("SELECT key, external_id FROM sources ORDER BY id"),
            (Json{{{"key", "shape_source"}, {"external_id", "41"}}}));
}

}  // namespace
