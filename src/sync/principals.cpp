// The centre's people who may own leads, mirrored as local users so that what
// is pulled from the centre can point at them.
#include <array>
#include <set>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

// Turns each readable entry of the centre's owner list into a principal, then updates the user
// already linked to it by external id or inserts a new one. The external ids met on the way are
// collected, and only after the whole list has been written are linked users missing from it
// switched off. Holding a row in centre_keys shields a user twice: from having the role replaced
// and from being switched off. The first failing statement ends the run with its error.
constexpr std::string_view kKeyCount = "SELECT COUNT(*) FROM centre_keys WHERE user_id = ?1";
// Users without an external id are left out, so accounts made on the desk are not switched off for
// being absent from the centre's list.
constexpr std::string_view kActiveLinkedUsers =
    "SELECT id, external_id FROM users WHERE external_id IS NOT NULL AND active = 1";
constexpr std::string_view kDeactivate = "UPDATE users SET active = 0 WHERE id = ?1";

// Words of a leadership title, in the languages the centres use.
constexpr std::array<std::string_view, 6> kLeadershipWords = {"director", "ceo",      "owner",
                                                              "direktor", "директор", "rahbar"};
constexpr std::int64_t kDailyCallGoal = 20;
constexpr std::int64_t kMonthlyEnrolGoal = 10;

struct Principal {
  std::string external_id;
  std::string display_name;
  std::string title;
  std::string role;
};

// Matches anywhere in the lowered title, not on whole words: "Sales Director" contains "director"
// and gives admin, while an empty title gives agent.
std::string role_for(const std::string& title) {
  const std::string lowered = db::lower_case(title);
  for (const std::string_view word : kLeadershipWords)
    if (lowered.find(word) != std::string::npos) return "admin";
  return "agent";
}

// The object check comes first because value() throws on any other JSON type. Kind "staff" with id
// 7 gives the external id "staff:7"; the kind is part of it, so equal numbers of different kinds
// stay apart.
std::optional<Principal> read_principal(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json kind = item.value("principal_kind", Json());
  const auto id = db::whole_number(item.value("principal_id", Json()));
  if (!kind.is_string() || !id) return std::nullopt;
  Principal principal;
  principal.external_id = kind.get<std::string>() + ":" + std::to_string(*id);
  principal.display_name = db::text_member(item, "display_name");
  principal.title = db::trim(db::text_member(item, "account_type_name"));
  principal.role = role_for(principal.title);
  return principal;
}

// Call only for an item read_principal accepted: the kind and the number are taken here without a
// check.
std::string username_seed(const Json& item) {
  return item.value("principal_kind", Json()).get<std::string>() + "-" +
         std::to_string(*db::whole_number(item.value("principal_id", Json())));
}

// A person who holds a centre key keeps the role their sign-in gave them.
db::Result<void> update_principal(db::Connection& conn, std::int64_t id, const Principal& principal) {
  // Being listed again switches a deactivated user back on.
  Json changes = {{"full_name", principal.display_name}, {"title", principal.title}, {"active", true}};
  if (CRM_TRY(db::query_i64(conn, kKeyCount, {id})) == 0) changes["role"] = principal.role;
  return db::update_row(conn, "users", id, changes);
}

// The daily and monthly goals are set only here; update_principal leaves them alone, so later
// pulls keep changed values.
db::Result<void> insert_principal(db::Connection& conn, const Principal& principal, const std::string& seed) {
  const std::string username = CRM_TRY(unique_username(conn, seed));
  const Json row = {{"username", username},
                    {"password_hash", ""},
                    {"full_name", principal.display_name},
                    {"role", principal.role},
                    {"title", principal.title},
                    {"phone", ""},
                    {"email", ""},
                    {"active", true},
                    {"daily_call_goal", kDailyCallGoal},
                    {"monthly_enrol_goal", kMonthlyEnrolGoal},
                    {"created_at", db::now_iso()},
                    {"external_id", principal.external_id}};
  CRM_TRY(db::insert_row(conn, "users", row));
  return {};
}

// Rows are switched off, not deleted, so records pointing at them still find their user.
db::Result<void> deactivate_unlisted(db::Connection& conn, const std::set<std::string>& listed) {
  const Json users = CRM_TRY(db::query_json(conn, kActiveLinkedUsers));
  for (const Json& user : users) {
    const auto id = db::whole_number(user.value("id", Json()));
    const Json external_id = user.value("external_id", Json());
    if (!id || !external_id.is_string()) continue;
    if (CRM_TRY(db::query_i64(conn, kKeyCount, {*id})) > 0) continue;
    if (listed.count(external_id.get<std::string>()) > 0) continue;
    CRM_TRY(db::execute_sql(conn, kDeactivate, {*id}));
  }
  return {};
}

}  // namespace

db::Result<void> apply_owner_options(db::Connection& conn, const Json& items, OwnerList read) {
  std::set<std::string> listed;
  std::size_t count = 0;
  for (const Json& item : items.is_array() ? items : Json::array()) {
    // Unreadable items count too, so this tells whether the list held anything, not how many
    // people were stored.
    ++count;
    const auto principal = read_principal(item);
    if (!principal) continue;
    if (const auto id = CRM_TRY(local_id_by_external(conn, "users", principal->external_id)))
      CRM_TRY(update_principal(conn, *id, *principal));
    else
      CRM_TRY(insert_principal(conn, *principal, username_seed(item)));
    listed.insert(principal->external_id);
  }
  // An empty or cut-short list says nothing about who left the centre.
  if (count == 0 || read != OwnerList::complete) return {};
  return deactivate_unlisted(conn, listed);
}

}  // namespace crm_sync
