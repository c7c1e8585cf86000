// A setting record carries its whole group (every course, every stage's
// looks), and the centre keeps whichever version of it a desk sent last. A
// version made before the desk took in another desk's change would take that
// change back for every desk; so a request of setting records remembers which
// version of each group the desk held when it was made, and one overtaken
// since is made anew rather than sent as it was.
#include <algorithm>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kCachedSetting =
    "SELECT seq, data_json, deleted FROM desk_cache WHERE kind = 'setting' AND key = ?1";

// A course list is a list only on the wire: two desks may list the same
// courses in another order.
Json comparable(const Json& data) {
  if (!data.is_array()) return data;
  std::vector<std::string> members;
  for (const Json& member : data) members.push_back(member.dump());
  std::sort(members.begin(), members.end());
  return Json(members);
}

}  // namespace

db::Result<CentreGroup> centre_group(db::Connection& conn, std::string_view key) {
  const auto row = CRM_TRY(db::query_opt(conn, kCachedSetting, {key}));
  if (!row) return CentreGroup{};
  CentreGroup group{db::whole_number(db::member_or_null(*row, "seq")).value_or(0), std::nullopt};
  const Json& deleted = db::member_or_null(*row, "deleted");
  if (deleted == Json(false) || deleted == Json(0)) group.data = db::member_or_null(*row, "data");
  return group;
}

bool same_group(const Json& a, const Json& b) { return comparable(a) == comparable(b); }

db::Result<bool> holds_group(db::Connection& conn, const DeskRecord& record) {
  if (record.kind != "setting" || record.deleted) return false;
  const CentreGroup group = CRM_TRY(centre_group(conn, record.key));
  return group.data && same_group(*group.data, record.data);
}

db::Result<bool> overtaken(db::Connection& conn, const DeskRecord& record, std::int64_t made_over) {
  if (record.kind != "setting") return false;
  const CentreGroup group = CRM_TRY(centre_group(conn, record.key));
  if (group.seq <= made_over) return false;
  // The centre's answer to this very request, read back before its reply.
  return !(group.data && same_group(*group.data, record.data));
}

}  // namespace crm_sync
