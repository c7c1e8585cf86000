// The catalogue's kept requests (a new stage, a new source, a source's
// retirement) met by a proxy's page in place of the centre's answer, over
// real HTTP against the fake centre: asked again under their key, given up
// only after a bounded number of pages.
#include <gtest/gtest.h>

#include "support/fake_centre_catalog.hpp"
#include "sync/linked_desk.hpp"
#include "sync/outbox.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

constexpr std::int64_t kBound = crm_sync::kUnreadRefusalsAtMost;
// The status alone would pass for a refusal; the HTML body is what marks it as no answer of the
// centre's.
const Reply kProxyPage{403, "<html><body>Forbidden</body></html>"};

// The empty TestBody lets a test create this fixture as a plain object, so each item in the table
// gets a fresh desk and centre.
struct CatalogDesk : test::LinkedDesk {
  void TestBody() override {}

  // The endpoints share this state, so every access to it holds its mutex.
  std::shared_ptr<fake_centre::CatalogState> catalog = fake_centre::add_catalog_endpoints(centre);

  // One stage and one source the centre and the desk both hold; the centre
  // numbers its next item 20.
  CatalogDesk() {
    // Clears what the base fixture may have left, so that the later counts of request keys and
    // notices concern the item's change alone.
    for (const char* table : {"stages", "sources", "sync_meta", "sync_request_keys", "events", "notices"})
      run(std::string("DELETE FROM ") + table);
    {
      std::lock_guard hold(catalog->mutex);
      catalog->stages = {
          {21, {{"slug", "new"}, {"name", "New"}, {"category", "open"}, {"position", 10}, {"is_active", true}}}};
      catalog->sources = {{6, {{"slug", "radio"}, {"name", "Radio"}, {"is_active", true}}}};
      // The predicates in the table look for id 20, which is free because the stage above holds 21
      // and the source 6.
      catalog->next_id = 20;
    }
    run("INSERT INTO stages (id, key, name, position, kind, external_id) VALUES (1, 'new', 'New', 1, 'open', '21')");
    run("INSERT INTO sources (id, key, name, external_id) VALUES (1, 'radio', 'Radio', '6')");
    // The saved copy carries the centre's position 10, while the desk's own row says 1.
    must(crm_sync::save_server_copy(conn(), "stages", 1,
                                    Json{{"name", "New"}, {"kind", "open"}, {"position", 10}, {"active", true}}));
    must(crm_sync::save_server_copy(conn(), "sources", 1, Json{{"name", "Radio"}, {"active", true}}));
    // Must come last: desk edits queue changes for the centre, and the seeding above must not be
    // pushed along with the item's change.
    run("DELETE FROM sync_outbox");
  }
  void push_again() {
    // Clears the wait set after a failed attempt, so the next push tries the change at once.
    run("UPDATE sync_outbox SET next_try_at = NULL");
    const auto result = crm_sync::push_outbox(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  bool centre_holds(const char* member, std::int64_t id) {
    std::lock_guard hold(catalog->mutex);
    auto& items = std::string(member) == "stages" ? catalog->stages : catalog->sources;
    return items.contains(id);
  }
  bool source_active_at_centre() {
    std::lock_guard hold(catalog->mutex);
    return catalog->sources.at(6).value("is_active", true);
  }
  // Null when nothing waits. Only the first row is read, which is enough while each test queues a
  // single change.
  Json waiting_error() {
    const Json rows = query("SELECT last_error FROM sync_outbox");
    return rows.empty() ? Json() : rows[0]["last_error"];
  }
};

struct Item {
  const char* name;
  const char* path;
  const char* change;                // the person's change on the desk
  bool (*taken)(CatalogDesk& desk);  // the centre holds the change, and the desk knows it does
  const char* title;                 // of the notice when the change is given up
};

// A new item counts as taken only when the centre holds it and the desk row has its number. The
// retirement is judged at the centre alone, since the person's edit already made the desk row
// inactive.
const Item kItems[] = {
    {"new stage", "/crm/stages/",
     "INSERT INTO stages (id, key, name, position, kind) VALUES (2, 'trial', 'Trial', 2, 'open')",
     [](CatalogDesk& desk) {
       return desk.centre_holds("stages", 20) &&
              desk.query("SELECT external_id FROM stages WHERE id = 2")[0]["external_id"] == "20";
     },
     "The new stage was not added at the centre"},
    {"new source", "/crm/sources/", "INSERT INTO sources (id, key, name) VALUES (2, 'walk_in', 'Walk in')",
     [](CatalogDesk& desk) {
       return desk.centre_holds("sources", 20) &&
              desk.query("SELECT external_id FROM sources WHERE id = 2")[0]["external_id"] == "20";
     },
     "The new source was not added at the centre"},
    {"retired source", "/crm/sources/6/retire/", "UPDATE sources SET active = 0 WHERE id = 1",
     [](CatalogDesk& desk) { return !desk.source_active_at_centre(); }, "The source was not retired at the centre"},
};

TEST(UnreadRefusalsOfCatalogue, PagesShortOfTheBoundWaitThenTheCentresAnswerStands) {
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.name);
    CatalogDesk desk;
    desk.run(item.change);
    desk.centre.guard("POST", item.path, kProxyPage);
    // Starts at 1, so the proxy answers one attempt fewer than the bound and the change is still
    // waiting afterwards.
    for (std::int64_t page = 1; page < kBound; ++page) {
      desk.push_again();
      EXPECT_EQ(desk.waiting_error(), "busy: The centre's answer could not be read.");
    }
    // Lifting the guard lets the next attempt, number kBound, reach the centre.
    desk.centre.guard("POST", item.path, std::nullopt);
    desk.push_again();

    EXPECT_TRUE(item.taken(desk));
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_TRUE(desk.query("SELECT * FROM notices").empty());
    const auto sent = desk.centre.requests_to("POST", item.path);
    // ASSERT, because the comparison below reads sent[0]. The pages and the one real answer
    // together make kBound requests.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kBound));
    // One key for all attempts is what lets the centre recognise a repeat instead of adding the
    // item twice.
    for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  }
}

TEST(UnreadRefusalsOfCatalogue, APageEveryTimeGivesTheChangeUpAfterTheBound) {
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.name);
    CatalogDesk desk;
    desk.run(item.change);
    desk.centre.guard("POST", item.path, kProxyPage);
    // Starts at 0, one page more than in the test above, and that last page ends the change.
    for (std::int64_t page = 0; page < kBound; ++page) desk.push_again();

    EXPECT_FALSE(item.taken(desk));
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    // The key goes with the change, so no later request can pick it up.
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_request_keys"), 0);
    // The whole table is compared, so a notice for each page, or a second one at the end, would
    // fail here.
    EXPECT_EQ(desk.query("SELECT title, body FROM notices"),
              Json::array({{{"title", item.title}, {"body", "The centre's answer could not be read."}}}));
    EXPECT_EQ(desk.centre.requests_to("POST", item.path).size(), static_cast<std::size_t>(kBound));
  }
}

}  // namespace
