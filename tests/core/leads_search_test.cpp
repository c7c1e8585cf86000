// The register's search reads candidates from the trigram index; these tests
// hold it to the plain LIKE rules over every lead, on names, phones and
// wildcards where the index and LIKE see text differently.
#include "core/leads_desk.hpp"
#include "db/schema.hpp"
#include "db/text.hpp"
#include "support/lead_search.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::ids_of;
using test::must;

struct LeadsSearch : test::LeadsDesk {
  LeadsSearch() {
    put_lead({{"full_name", "Aziza Karimova"}, {"student_name", "Laylo"}, {"phone", "+998 90 123 45 67"}});
    put_lead({{"full_name", "KARIMOV Bekzod"}, {"phone", "+998901234567"}, {"email", "bek.k@mail.uz"}});
    put_lead({{"full_name", "Каримов Алишер"}, {"student_name", "Сабина"}, {"phone", "90-123-45-67"}});
    put_lead({{"full_name", "каримова дилноза"}, {"district", "Чиланзар"}, {"phone", "(90) 555 44 33"}});
    put_lead({{"full_name", "José Núñez"}, {"tags", {"vip", "evening"}}, {"district", "Chilonzor"}});
    put_lead({{"full_name", "JOSÉ NÚÑEZ"}, {"student_name", "Ann \"Q\" Lee"}, {"phone", "+1 (555) 010-99"}});
    put_lead({{"full_name", "Anna_Maria O'Brien"}, {"email", "ANNA@X.UZ"}, {"tags", {"vip2"}}});
    put_lead({{"full_name", "Li"}, {"phone", "998 71 200 30 40"}});
    put_lead({{"full_name", "Karim"}, {"student_name", nullptr}, {"email", nullptr}, {"district", nullptr}});
  }

  // The leads that today's LIKE rules pick, straight over the table: the five
  // texts against "%" + the text without "%" + "%", and the phone without "+"
  // and blanks against the digits when there are three or more.
  std::vector<std::int64_t> by_like_rules(const std::string& q) {
    const std::string trimmed = db::trim(q);
    std::string text = trimmed, digits;
    std::erase(text, '%');
    for (char ch : trimmed)
      if (ch >= '0' && ch <= '9') digits += ch;
    const std::string pattern = "%" + text + "%";
    std::string sql =
        "SELECT id FROM leads l WHERE ?1 = '' OR l.full_name LIKE ?2 OR l.student_name LIKE ?2 OR l.email LIKE ?2 "
        "OR l.tags_json LIKE ?2 OR l.district LIKE ?2";
    if (digits.size() >= 3) sql += " OR replace(replace(l.phone, '+', ''), ' ', '') LIKE '%' || ?3 || '%'";
    sql += " ORDER BY l.created_at DESC, l.id DESC";
    const Json rows =
        digits.size() >= 3 ? this->rows(sql, {trimmed, pattern, digits}) : this->rows(sql, {trimmed, pattern});
    return ids_of(rows);
  }

  void expect_same_leads_as_like_rules(const std::vector<std::string>& queries) {
    for (const std::string& q : queries) {
      SCOPED_TRACE("q = " + q);
      const Json reply = call("leads.list", Json{{"q", q}, {"limit", 2000}}, ali);
      const auto expected = by_like_rules(q);
      EXPECT_EQ(ids_of(reply["items"]), expected);
      EXPECT_EQ(reply["total"], Json(expected.size()));
    }
  }
};

TEST_F(LeadsSearch, TheWorkspaceHasTheTrigramIndex) {
  // Without it every search still works, by a scan of every lead; the other
  // tests here would then prove nothing about the index.
  EXPECT_TRUE(must(db::has_lead_search_index(*desk.conn)));
}

TEST_F(LeadsSearch, FindsExactlyWhatTheLikeRulesFind) {
  expect_same_leads_as_like_rules(
      {"karimov", "KARIMOV", "Karimova",  // ASCII letters in any case
       "каримов", "Каримов", "КАРИМОВ",   // Cyrillic letters only in the case typed
       "José",    "josé",    "JOSÉ",       "Núñez",      "núñez",     "ов а",  "zod",      "Laylo",   "aylo ",
       "mail.uz", "anna@x",  "\"vip\"",    "vip",        "\"Q\"",     "O'Br",  "Чиланзар", "chilon",  "kar_mov",
       "_arimov", "a_m",     "Anna_Maria", "anna%maria", "%rim%",     "90 12", "901",      "9012345", "+998 90 123",
       "555",     "010-99",  "200 30",     "12",         "li",        "Li",    "k",        "_",       "__",
       " % ",     "%",       "zzz",        "Karimov 90", "Алишер 998"});
}

TEST_F(LeadsSearch, StaysInStepWithEditsAndDeletions) {
  const std::int64_t renamed = put_lead({{"full_name", "Temur Rashidov"}, {"phone", "+998 93 777 00 11"}});
  const std::int64_t dropped = put_lead({{"full_name", "Rashid Temurov"}, {"phone", "+998 93 777 00 12"}});
  must(db::update_row(*desk.conn, "leads", renamed,
                      Json{{"full_name", "Timur Nazarov"}, {"phone", "+998 94 888 11 22"}, {"tags", {"late"}}}));
  must(db::delete_row(*desk.conn, "leads", dropped));
  expect_same_leads_as_like_rules({"Rashid", "Temur", "Timur", "Nazarov", "93777", "94888", "late"});
  const Json found = call("leads.list", Json{{"q", "Nazarov"}}, ali);
  EXPECT_EQ(ids_of(found["items"]), std::vector<std::int64_t>{renamed});
}

TEST_F(LeadsSearch, SearchKeepsTheOtherFiltersAndTheOrder) {
  const std::int64_t hot = put_lead({{"full_name", "Karimov Hot"}, {"temperature", "hot"}, {"score", 90}});
  const std::int64_t warm = put_lead({{"full_name", "Karimov Warm"}, {"temperature", "warm"}, {"score", 95}});
  const Json hot_only = call("leads.list", Json{{"q", "karimov"}, {"temperature", {"hot"}}}, ali);
  EXPECT_EQ(ids_of(hot_only["items"]), std::vector<std::int64_t>{hot});
  const Json by_score = call("leads.list", Json{{"q", "karimov"}, {"sort", "-score"}, {"limit", 2}}, ali);
  EXPECT_EQ(ids_of(by_score["items"]), (std::vector<std::int64_t>{warm, hot}));
  EXPECT_EQ(by_score["total"], 4);
  const struct {
    Json args;
    std::vector<std::int64_t> ids;
  } pages[] = {{{{"q", "karimov"}, {"sort", "-score"}, {"limit", 1}, {"offset", 1}}, {hot}},
               {{{"q", "karimov"}, {"offset", 4}}, {}},
               {{{"q", "karimov"}, {"offset", 40}}, {}}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.args.dump());
    const Json reply = call("leads.list", page.args, ali);
    EXPECT_EQ(ids_of(reply["items"]), page.ids);
    EXPECT_EQ(reply["total"], 4);
  }
}

// Only the first 200 characters of a search are read: a pasted page of text
// searches by its start instead of walking every lead for each of its runs.
TEST_F(LeadsSearch, ReadsOnlyTheStartOfAVeryLongSearch) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "Abcde";  // 200 characters
  const std::int64_t lead = put_lead({{"full_name", name}});
  const struct {
    const char* name;
    std::string q;
    std::vector<std::int64_t> ids;
  } cases[] = {{"the name itself", name, {lead}},
               {"the name and a long tail", name + std::string(5'000'000, 'z') + "123456", {lead}},
               {"a Cyrillic tail", name + "Ж" + std::string(1000, 'q'), {lead}},
               {"one character short of the name", name.substr(1) + "zz", {}},
               // NUL would end the text for the index's query and for LIKE alike.
               {"a NUL inside", std::string("Abc\0de", 6), {lead}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(call("leads.list", Json{{"q", c.q}}, ali)["items"]), c.ids);
  }
}

// An import indexes each slice's leads in one write after inserting them with
// the insert trigger held; the hold must end with the slice, or every later
// lead would be missing from the search.
struct LeadsSearchImport : LeadsSearch {
  // A sheet longer than one insert batch, each row with its own name and number.
  static Json sheet(const std::string& name, int rows, int first_number) {
    Json sheet = Json::array();
    for (int i = 0; i < rows; ++i)
      sheet.push_back(
          {{"full_name", name + " " + std::to_string(i)}, {"phone", "+998 91 " + std::to_string(first_number + i)}});
    return sheet;
  }

  void expect_import_and_later_leads_found() {
    ASSERT_EQ(call("leads.import", {{"rows", sheet("Sheetrow", 150, 3000000)}}, ali)["created"], 150);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search_held"), 0);
    put_lead({{"full_name", "Written later"}, {"phone", "+998 97 111 22 33"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search"), count("SELECT COUNT(*) FROM leads"));
    EXPECT_EQ(test::lead_search_faults(*desk.conn), std::vector<std::string>{});
    expect_same_leads_as_like_rules(
        {"Sheetrow", "Sheetrow 149", "sheetrow 7", "3000064", "91 3000", "Written later", "9711122", "karimov"});
  }
};

TEST_F(LeadsSearchImport, ImportedLeadsAndLaterOnesAreFound) { expect_import_and_later_leads_found(); }

TEST_F(LeadsSearchImport, AWorkspaceWithTheOlderTriggerIsBroughtUpToTheHold) {
  // The trigger as workspaces had it before the hold: it indexes every insert,
  // so an import's own indexing write would meet its leads already there.
  must(db::execute_batch(*desk.conn, R"sql(
    DROP TRIGGER lead_search_insert;
    CREATE TRIGGER lead_search_insert AFTER INSERT ON leads BEGIN
      INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits)
      VALUES (new.id, new.full_name, new.student_name, new.email, new.tags_json, new.district,
              replace(replace(new.phone, '+', ''), ' ', ''));
    END;)sql"));
  must(db::add_lead_search_index(*desk.conn));
  must(db::add_lead_search_index(*desk.conn));  // a second start leaves it as it is
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'lead_search_insert'"), 1);
  expect_import_and_later_leads_found();
}

TEST_F(LeadsSearchImport, AFailingRowKeepsTheRowsBeforeItSearchableAndEndsTheHold) {
  Json rows = sheet("Sheetrow", 150, 3000000);
  rows[130]["stage_key"] = "limbo";
  EXPECT_EQ(error("leads.import", {{"rows", rows}}, ali), "invalid: There is no stage `limbo`.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search_held"), 0);
  EXPECT_EQ(test::lead_search_faults(*desk.conn), std::vector<std::string>{});
  put_lead({{"full_name", "Written later"}});
  expect_same_leads_as_like_rules({"Sheetrow", "Sheetrow 129", "Sheetrow 130", "Written later"});
}

// A writer's held leads may change before they are indexed (a pulled lead
// listed twice in one chunk, a lead's desk-only fields laid over it), and
// so may leads stored before the hold (a later pull): each is indexed once,
// as it is stored at the end, never failing on a second row of its id. A
// held lead deleted is never indexed.
TEST_F(LeadsSearchImport, HeldLeadsChangedOrDeletedBeforeTheirIndexingAreFoundAsStored) {
  put_lead({{"full_name", "Stored before"}});
  must(db::execute_batch(*desk.conn, "BEGIN"));
  db::HeldLeadSearch held = must(db::HeldLeadSearch::hold(*desk.conn));
  for (const char* name : {"Held one", "Held two", "Held three"}) put_lead({{"full_name", name}});
  must(db::execute_batch(*desk.conn,
                         "UPDATE leads SET full_name = 'Renamed while held' WHERE full_name = 'Held two';"
                         "UPDATE leads SET full_name = 'Changed while held' WHERE full_name = 'Stored before';"
                         "DELETE FROM leads WHERE full_name = 'Held three'"));
  must(held.index_and_end(*desk.conn));
  must(db::execute_batch(*desk.conn, "COMMIT"));
  EXPECT_EQ(test::lead_search_faults(*desk.conn), std::vector<std::string>{});
  expect_same_leads_as_like_rules(
      {"Held", "Held two", "Renamed while held", "Held three", "Stored before", "Changed while held"});
}

// The held leads are read from their own ids, those inserted by the range
// above the newest before the hold and those changed by the ids noted: an
// import of a few leads into a large workspace never reads it whole.
TEST_F(LeadsSearchImport, TheHeldLeadsAreIndexedFromTheirIdsAlone) {
  std::vector<test::StatementPlan> plans;
  plans = test::plans_while(*desk.conn, "INSERT INTO lead_search (rowid", [&] {
    ASSERT_EQ(call("leads.import", {{"rows", sheet("Sheetrow", 3, 3000000)}}, ali)["created"], 3);
  });
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].plan,
            "COMPOUND QUERY | LEFT-MOST SUBQUERY | SEARCH leads USING INTEGER PRIMARY KEY (rowid>?) | UNION ALL | "
            "SEARCH leads USING INTEGER PRIMARY KEY (rowid=?) | "
            "USING ROWID SEARCH ON TABLE lead_search_stale FOR IN-OPERATOR");
}

// A long import leaves one index segment per slice. Each slice merges a
// bounded step of them itself and hands SQLite's own merging back for every
// other write; the index stays shallow and finds what the LIKE rules find.
TEST_F(LeadsSearchImport, ManySlicesLeaveFewSegmentsAndOrdinaryMergingOn) {
  constexpr int kSlices = 120;
  constexpr int kLeadsPerSlice = 25;
  for (int slice = 0; slice < kSlices; ++slice) {
    must(db::execute_batch(*desk.conn, "BEGIN"));
    db::HeldLeadSearch held = must(db::HeldLeadSearch::hold(*desk.conn));
    must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2)
      INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at)
        SELECT 'Slice ' || ?1 || ' row ' || i, '+99893' || (?1 * 1000 + i), 1, '2026-12-01T00:00:00Z',
               '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM n)sql",
                         {slice, kLeadsPerSlice}));
    must(held.index_and_end(*desk.conn));
    must(db::execute_batch(*desk.conn, "COMMIT"));
  }
  EXPECT_LE(count("SELECT COUNT(DISTINCT segid) FROM lead_search_idx"), 8);
  EXPECT_EQ(count("SELECT v FROM lead_search_config WHERE k = 'automerge'"), 4);
  must(db::execute_batch(*desk.conn, "INSERT INTO lead_search (lead_search) VALUES ('integrity-check')"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search"), count("SELECT COUNT(*) FROM leads"));
  expect_same_leads_as_like_rules({"Slice 0 row", "Slice 119 row 24", "slice 57 ROW 3", "93118024", "karimov"});
}

}  // namespace
