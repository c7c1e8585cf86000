// A lead's server copy read from the form it is stored in and written back:
// every state a build stores comes back byte for byte, so that a workspace
// reads the same whichever build wrote it last.
#include <gtest/gtest.h>

#include "sync/lead_copy.hpp"
#include "sync/linked_desk.hpp"
#include "sync/outbox.hpp"

namespace {

using crm_sync::ContactState;
using crm_sync::LeadServerCopy;
using db::Json;

// Puts JSON text into a lead's sync_meta row, loads it as a LeadServerCopy, saves that copy and
// compares the text that results. The first test takes stored forms that must survive the round
// trip unchanged, the second takes malformed ones and pins what they turn into. The last two cover
// the difference between a null and a missing member, and a lead with no row. The tests share one
// lead id, so each store replaces the text before it.
constexpr std::int64_t kLead = 7;

const char* state_name(ContactState state) {
  switch (state) {
    case ContactState::none:
      return "none";
    case ContactState::on_its_way:
      return "on its way";
    case ContactState::known:
      return "known";
  }
  return "?";
}

// Desk with direct access to the stored text: store() and stored() go round the code under test
// with plain SQL, while load() and save() go through it and stop the test on an error. That way a
// mistake made alike in loading and saving cannot hide itself.
struct LeadCopyStore : test::LinkedDesk {
  void store(const std::string& text) {
    // The upsert lets one test store case after case for the same lead without clearing the row in
    // between.
    run("INSERT INTO sync_meta (tbl, row_id, server_json) VALUES ('leads', ?1, ?2) "
        "ON CONFLICT(tbl, row_id) DO UPDATE SET server_json = excluded.server_json",
        {kLead, text});
  }
  std::string stored() {
    // The server_json column comes back from query() parsed, under the name "server", so dump()
    // writes it out anew in compact form. at(0) throws if the lead has no row.
    return query("SELECT server_json FROM sync_meta WHERE tbl = 'leads' AND row_id = ?1", {kLead})
        .at(0)
        .at("server")
        .dump();
  }
  LeadServerCopy load() { return test::must(crm_sync::load_lead_copy(conn(), kLead)); }
  void save(const LeadServerCopy& copy) { test::must(crm_sync::save_lead_copy(conn(), kLead, copy)); }
};

// Compact and with its members in name order, as dump() writes them, so that the cases built from
// it match their own dump.
constexpr const char* kContact =
    R"({"email":null,"first_name":"Malika","last_name":"Karimova","phone":"998901234567"})";

std::string with_contact(const char* before, const char* after = "}") { return std::string(before) + kContact + after; }

TEST_F(LeadCopyStore, EveryStateABuildStoresReadsAndWritesBackUnchanged) {
  struct Case {
    const char* name;
    std::string stored;
    ContactState contact;
    std::optional<std::int64_t> version;
    bool version_known;
    std::optional<std::string> intake_key;
  };
  // A missing contact reads as none, an empty object as on its way, a filled one as known. The
  // version has three states as well: missing is not known, null is known without a number, and 4
  // is known as 4.
  const Case cases[] = {
      {"never sent", "{}", ContactState::none, std::nullopt, false, std::nullopt},
      {"its intake on its way", R"({"idem":"crm-intake-5"})", ContactState::none, std::nullopt, false, "crm-intake-5"},
      {"registered by its intake", with_contact(R"({"contact":)", R"(,"extra":null,"owner":2,"stage":3,"version":1})"),
       ContactState::known, 1, true, std::nullopt},
      {"registered with neither stage nor owner of the desk",
       with_contact(R"({"contact":)", R"(,"extra":null,"owner":null,"stage":null,"version":1})"), ContactState::known,
       1, true, std::nullopt},
      {"pulled with its extras",
       with_contact(R"({"contact":)", R"(,"extra":{"note":"x","tags":["a"]},"owner":null,"stage":3,"version":6})"),
       ContactState::known, 6, true, std::nullopt},
      {"pulled from a record without a version",
       with_contact(R"({"contact":)", R"(,"extra":null,"owner":2,"stage":3,"version":null})"), ContactState::known,
       std::nullopt, true, std::nullopt},
      {"a change of the details on its way", R"({"contact":{},"extra":null,"owner":2,"stage":3,"version":4})",
       ContactState::on_its_way, 4, true, std::nullopt},
      {"its version dropped after a conflict", with_contact(R"({"contact":)", R"(,"extra":null,"owner":2,"stage":3})"),
       ContactState::known, std::nullopt, false, std::nullopt},
      {"kept before contacts were", R"({"owner":2,"stage":3,"version":4})", ContactState::none, 4, true, std::nullopt},
      {"extras settled before anything else", R"({"extra":{"school":"No. 5"}})", ContactState::none, std::nullopt,
       false, std::nullopt},
      {"members this build does not read", R"({"phone":"+998901234567","told":[1],"version":2})", ContactState::none, 2,
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The later comparison is between texts, so a case with other spacing or member order would
    // fail there for its form and not for its content.
    ASSERT_EQ(Json::parse(c.stored).dump(), c.stored) << "a case must be written in the stored form";
    store(c.stored);
    const LeadServerCopy copy = load();
    EXPECT_STREQ(state_name(copy.contact.state), state_name(c.contact));
    EXPECT_EQ(copy.version.known, c.version_known);
    EXPECT_EQ(copy.version.number, c.version);
    EXPECT_EQ(copy.intake_key, c.intake_key);
    // Emptying the row first proves that save() writes everything itself; with the old text still
    // in place, a save that did nothing would pass.
    store("{}");
    save(copy);
    EXPECT_EQ(stored(), c.stored);
    // Comparing whole copies also covers what the checks above do not name, such as the owner, the
    // stage and members this build does not read.
    EXPECT_EQ(load(), copy);
  }
}

TEST_F(LeadCopyStore, FormsNoBuildWritesReadAsTheirReadersTookThem) {
  struct Case {
    const char* name;
    const char* stored;
    const char* written;
  };
  // A member of the wrong type is not carried through. A contact that is no object is dropped,
  // while a version or owner given as text stays as a null: known, but without a number.
  constexpr Case kCases[] = {
      {"not an object", "[1,2]", "{}"},
      {"a contact of null", R"({"contact":null,"version":3})", R"({"version":3})"},
      {"a contact as text", R"({"contact":"Malika","version":3})", R"({"version":3})"},
      {"a version as text", R"({"version":"7"})", R"({"version":null})"},
      {"an owner as text", R"({"owner":"2"})", R"({"owner":null})"},
      {"an intake key of null", R"({"idem":null})", "{}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    save(load());
    EXPECT_EQ(stored(), c.written);
  }
}

TEST_F(LeadCopyStore, AStoredNullIsKnownWhereAMissingMemberIsNot) {
  store(R"({"owner":null,"stage":7})");
  const LeadServerCopy copy = load();
  EXPECT_TRUE(copy.owner.known);
  EXPECT_EQ(copy.owner.number, std::nullopt);
  EXPECT_EQ(copy.owner.as_json(), Json());
  EXPECT_EQ(copy.stage, crm_sync::KnownNumber::of(7));
  EXPECT_FALSE(copy.version.known);
  // The missing extra is told apart only by the optional itself; extra_or_null() gives null for
  // it, the same as for a stored null.
  EXPECT_EQ(copy.extra, std::nullopt);
  EXPECT_EQ(copy.extra_or_null(), Json());
}

TEST_F(LeadCopyStore, ALeadWithoutACopyReadsAsNeverSent) {
  // No row has been stored here, so loading must succeed with a default copy instead of reporting
  // an error, and that copy must write out as an empty object.
  const LeadServerCopy copy = load();
  EXPECT_EQ(copy, LeadServerCopy());
  EXPECT_EQ(crm_sync::stored_lead_copy(copy), Json::object());
}

}  // namespace
