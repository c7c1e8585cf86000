/*
 * Turns stored values and user-facing strings into short display text, and assembles the SQL that
 * finds new leads still waiting for a first contact. Queries are put together from fixed
 * fragments: a head that picks the columns, one shared WHERE clause, a creation limit bound as ?1,
 * and a scope fragment for the asker passed in by the caller. Because the list, the count and the
 * oldest-lead lookup share that clause, they agree on which leads wait. The text helpers work on
 * UTF-8 by code point, so a cut falls between characters.
 */
#include "lumoai/texts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kEllipsis = "…";

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += db::next_code_point(text, at).length) ++count;
  return count;
}

// Byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) at += db::next_code_point(text, at).length;
  return at;
}

// A blank is only remembered when white space is met and written before the next visible
// character. Leading white space is dropped because nothing has been written yet, and trailing
// white space because nothing follows: "  a \n b " gives "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const db::CodePoint cp = db::next_code_point(text, at);
    if (db::is_white_space(cp.value)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(at, cp.length));
    }
    at += cp.length;
  }
  return out;
}

// The piece must not be empty: an empty one is found at every position and erasing it makes no
// progress, so the loop would not end.
void erase_all(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

// "[label](target)" becomes "label", first link first, while the first "["
// comes before the first "](" and a ")" follows it.
void replace_links_by_labels(std::string& text) {
  for (;;) {
    const auto open = text.find('[');
    const auto middle = text.find("](");
    if (open == std::string::npos || middle == std::string::npos || middle < open) return;
    const auto close = text.find(')', middle);
    if (close == std::string::npos) return;
    // The label is copied out before the replacement, and each round shortens the text, so the
    // loop ends. For "[a](b)" the positions are 0, 2 and 5: six characters give way to "a".
    text.replace(open, close - open + 1, text.substr(open + 1, middle - open - 1));
  }
}

std::optional<std::string> named_centre(const Json& value) {
  for (const Json* candidate : {&db::member_or_null(value, "name"), &db::member_or_null(value, "centre_name"),
                                &db::member_or_null(db::member_or_null(value, "centre"), "name")}) {
    // Trimming only decides whether the name counts as blank; the name is returned with its own
    // spaces.
    if (candidate->is_string() && !db::trim(candidate->get<std::string>()).empty())
      return candidate->get<std::string>();
  }
  return std::nullopt;
}

// Starts with a blank because it is appended directly to a head, and relies on the aliases s and l
// that all three heads define. Leads marked do_not_contact never count as waiting.
constexpr std::string_view kWaitingWhere =
    " WHERE s.key = 'new' AND l.called_out = 0 AND l.do_not_contact = 0 AND NOT EXISTS (SELECT 1 FROM calls c WHERE "
    "c.lead_id = l.id) "
    "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = l.id AND m.direction = 'out' AND m.user_id IS NOT "
    "NULL)";
// Instants are compared as text, so the bound must sort like the stored ones; the default "9999"
// sorts after any timestamp of an earlier year. It takes ?1, which leaves ?2 as the next free
// parameter.
constexpr std::string_view kCreatedBy = " AND l.created_at <= ?1";
// The new stage's leads are reached through the stage, from the index of the
// leads never called: led by the leads themselves (as the lead record's SELECT
// is), SQLite walks every lead of the desk by creation time to find the few new
// ones, and the new stage's own index holds every lead called since.
constexpr std::string_view kWaitingIds =
    "SELECT l.id FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_created ON l.stage_id = s.id";
// INDEXED BY is a demand, not a hint: SQLite refuses the statement if the index is missing or
// cannot be used. CROSS JOIN keeps the stage as the outer loop.
constexpr std::string_view kWaitingCount =
    "SELECT COUNT(*) FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_created ON l.stage_id = s.id";
constexpr std::string_view kWaitingCountAndFirst =
    "SELECT COUNT(*) AS waiting, MIN(l.created_at) AS first_at FROM stages s CROSS JOIN leads l INDEXED BY "
    "leads_uncalled_by_created ON l.stage_id = s.id";

}  // namespace

// The id is an integer, so it can be spliced in without quoting, and the fragment adds no
// parameter that would disturb the numbering of the query around it.
std::string owner_filter(const AskerScope& asker) {
  return asker.leadership ? std::string() : " AND l.owner_id = " + std::to_string(asker.id);
}
std::string owner_scope_filter(const AskerScope& asker) {
  // The parentheses keep the OR inside this condition; without them, unassigned leads would pass
  // whatever the rest of the WHERE clause says.
  return asker.leadership ? std::string()
                          : " AND (l.owner_id = " + std::to_string(asker.id) + " OR l.owner_id IS NULL)";
}
// The unary plus leaves the value unchanged but stops SQLite from using an index on owner_id for
// this term.
std::string owner_check(const AskerScope& asker) {
  return asker.leadership ? std::string() : " AND +l.owner_id = " + std::to_string(asker.id);
}
std::string owner_scope_check(const AskerScope& asker) {
  return asker.leadership ? std::string()
                          : " AND (+l.owner_id = " + std::to_string(asker.id) + " OR +l.owner_id IS NULL)";
}
// The column has no alias, so the query around it must have just one table with an assignee_id.
std::string assignee_filter(const AskerScope& asker) {
  return asker.leadership ? std::string() : " AND assignee_id = " + std::to_string(asker.id);
}
std::string user_filter(const AskerScope& asker) {
  return asker.leadership ? std::string() : " AND user_id = " + std::to_string(asker.id);
}

std::string any_of(std::string_view column, std::string_view list) {
  // Without a "(" the search gives npos, which wraps to 0 when 1 is added, so nothing is removed.
  list.remove_prefix(std::min(list.find('(') + 1, list.size()));
  list = list.substr(0, list.rfind(')'));
  std::string sql = "(" + std::string(column) + " IS NOT NULL AND (";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (at > 0) sql += " OR ";
    sql += std::string(column) + " = " + std::string(list.substr(at, end - at));
    at = end + 1;
  }
  return sql + "))";
}

std::string one_line(std::string_view text, std::size_t n) {
  std::string line = collapse_white_space(text);
  if (count_chars(line) <= n) return line;
  // With n = 7, "hello world" is cut to "hello ", loses the blank and becomes "hello…". The test
  // for 0 keeps n - 1 from wrapping to a huge count that would keep the whole line.
  line.resize(n == 0 ? 0 : prefix_bytes(line, n - 1));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + std::string(kEllipsis);
}

std::string markdown_preview(std::string_view text) {
  std::string plain(text);
  erase_all(plain, "**");
  // These marks go wherever they stand, not only at the start of a line: "a > b" becomes "a b"
  // once one_line has closed the gap.
  for (char mark : {'#', '>', '`'}) plain = strip_char(plain, mark);
  replace_links_by_labels(plain);
  return one_line(plain, 120);
}

std::string strip_char(std::string_view text, char removed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != removed) out += c;
  return out;
}

std::string lowercase_first(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t first = db::next_code_point(text, 0).length;
  return db::lower_case(text.substr(0, first)) + std::string(text.substr(first));
}

std::int64_t json_int(const Json& value, std::string_view key) {
  const Json& member = db::member_or_null(value, key);
  // Unsigned must be tested first, since is_number_integer is also true for unsigned values and
  // reading a large one as signed would turn it negative.
  if (member.is_number_unsigned()) {
    const auto whole = member.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return whole > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(whole);
  }
  if (member.is_number_integer()) return member.get<std::int64_t>();
  if (member.is_number_float()) return db::round_whole(member.get<double>());
  return 0;
}

std::string json_str(const Json& value, std::string_view key) { return db::json_text(db::member_or_null(value, key)); }

std::int64_t report_days(const Json& args) {
  const auto days = db::arg_opt_i64(args, "days");
  return days ? std::clamp<std::int64_t>(*days, 1, 365) : 30;
}

std::string centre_name_for_texts(db::Connection& conn) {
  for (std::string_view key : {"centre", "centre_link", "workspace"}) {
    const auto stored = db::stored_setting(conn, key);
    if (!stored) continue;
    // A stored setting without a usable name does not end the search; the next key is tried.
    if (auto name = named_centre(*stored)) return *name;
  }
  const Json settings = db::load_settings(conn);
  return db::json_optional_text(db::member_or_null(settings, "centre_name")).value_or("the centre");
}

std::string format_minutes(std::int64_t minutes) {
  if (minutes < 60) return std::to_string(minutes) + " min";
  if (minutes < 1440) {
    const std::int64_t rest = minutes % 60;
    return std::to_string(minutes / 60) + (rest == 0 ? " h" : " h " + std::to_string(rest) + " min");
  }
  // Days are rounded, not cut: 2159 minutes is "1 day", 2160 is "2 days". Hours below that keep
  // their minutes, so 1439 is "23 h 59 min".
  const std::int64_t days = db::round_whole(static_cast<double>(minutes) / 1440.0);
  return days == 1 ? "1 day" : std::to_string(days) + " days";
}

std::string count_noun(std::int64_t n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

db::Result<Json> list_waiting_new_leads(db::Connection& conn, std::string_view filter, std::int64_t limit,
                                        std::string_view created_by) {
  // Only ids are sorted and limited here; the full records are then loaded for those alone, with
  // the same order given again. The filter must not bind parameters, as ?1 and ?2 are taken.
  const Json ids =
      CRM_TRY(db::query_json(conn,
                             std::string(kWaitingIds) + std::string(kWaitingWhere) + std::string(kCreatedBy) +
                                 std::string(filter) + " ORDER BY l.created_at, l.id LIMIT ?2",
                             {std::string(created_by), limit}));
  return core::load_leads(conn, core::ids_of_rows(ids), "l.created_at, l.id");
}

db::Result<std::int64_t> count_waiting_new_leads(db::Connection& conn, std::string_view filter,
                                                 std::string_view created_by) {
  return db::query_i64(
      conn, std::string(kWaitingCount) + std::string(kWaitingWhere) + std::string(kCreatedBy) + std::string(filter),
      {std::string(created_by)});
}

db::Result<WaitingNewLeads> count_and_oldest_waiting(db::Connection& conn, std::string_view filter,
                                                     std::string_view created_by) {
  const std::string where = std::string(kWaitingWhere) + std::string(kCreatedBy) + std::string(filter);
  const Json walk = CRM_TRY(db::query_one(conn, std::string(kWaitingCountAndFirst) + where, {std::string(created_by)}));
  WaitingNewLeads waiting{json_int(walk, "waiting"), Json(nullptr)};
  const Json& first_at = db::member_or_null(walk, "first_at");
  // The aggregate gives a row even when no lead matches, with a count of 0 and a null MIN, so the
  // oldest lead stays null.
  if (waiting.count == 0 || !first_at.is_string()) return waiting;
  const std::string first = first_at.get<std::string>();
  // The first in list order: the lowest id among those created at that instant.
  const Json ids =
      CRM_TRY(db::query_json(conn, std::string(kWaitingIds) + where + " AND l.created_at = ?2 ORDER BY l.id LIMIT 1",
                             {std::string(created_by), first}));
  if (ids.empty()) return waiting;
  const Json lead = CRM_TRY(
      db::query_json(conn, std::string(core::LEAD_SELECT) + " WHERE l.id = ?1", {db::json_to_i64(ids[0]["id"])}));
  if (!lead.empty()) waiting.oldest = lead[0];
  return waiting;
}

std::string waiting_beyond_target(std::int64_t target, std::int64_t now) {
  // Whole minutes are cut toward zero: a lead is beyond the target from the
  // first second of the minute after it.
  return db::format_instant(now - (target + 1) * 60);
}

}  // namespace lumoai
