// The bounds of an operation's arguments, walked before the lock. Members are
// bounded by their name wherever they sit (a lead's phone in `fields`, in a
// `patch` or in an import's row), so one table covers every operation.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/arg_bounds.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace db {
namespace {

// The first eight are the names an edit's fields were always checked by.
constexpr std::pair<std::string_view, std::size_t> kTextLimits[] = {
    {"name", kMaxNameChars},         {"full_name", kMaxNameChars},
    {"student_name", kMaxNameChars}, {"subject", kMaxSubjectChars},
    {"body", kMaxBodyChars},         {"description", kMaxDescriptionChars},
    {"title", kMaxSubjectChars},     {"note", kMaxBodyChars},
    {"phone", kMaxPhoneChars},       {"email", kMaxEmailChars},
    {"username", kMaxNameChars},     {"contact_kind", kMaxNameChars},
    {"school", kMaxNameChars},       {"district", kMaxNameChars},
    {"language", kMaxNameChars},     {"kind", kMaxNameChars},
    {"priority", kMaxNameChars},     {"category", kMaxNameChars},
    {"level", kMaxNameChars},        {"purpose", kMaxDescriptionChars},
    {"role", kMaxNameChars},         {"color", kMaxNameChars},
    {"temperature", kMaxNameChars},  {"tags", kMaxNameChars},
    {"tag", kMaxNameChars},          {"key", kMaxNameChars},
    {"stage_key", kMaxNameChars},    {"lost_reason", kMaxDescriptionChars},
    {"centre_name", kMaxNameChars},  {"branch", kMaxNameChars},
    {"sender", kMaxNameChars},       {"notes", kMaxCallNoteChars},
};

// The lists a person fills by picking a few values. A lead's own tags are
// held to kMaxTags where they are written (check_text_lengths); a list of
// tags here may also be an audience's pick of them.
constexpr std::string_view kPickedLists[] = {"stage_keys", "source_keys", "temperature", "temperatures", "tags",
                                             "kinds",      "source_ids",  "course_ids",  "owner_ids"};

// Texts no name bounds here: a file's bytes, which the operation that decodes
// them holds to 50 MB, and a search, of which only the first kMaxSearchChars
// characters are ever read (arg_search).
constexpr std::string_view kTextsBoundElsewhere[] = {"data_base64", "q"};
constexpr std::string_view kWhole = "arguments";

bool names_one_of(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::size_t text_limit(std::string_view name) {
  for (const auto& [member, limit] : kTextLimits)
    if (member == name) return limit;
  return kMaxBodyChars;
}

std::size_t list_limit(std::string_view name) {
  if (names_one_of(kPickedLists, name)) return kMaxPickedValues;
  return kMaxIds;
}

// A sheet's row sits in the arguments' object, in its list of rows.
constexpr int kRowDepth = 3;

class BoundsWalk {
 public:
  explicit BoundsWalk(std::span<const std::string_view> sheets) : m_sheets(sheets) {}

  Result<void> check(std::string_view name, const Json& value, int depth) {
    if (depth > kMaxJsonDepth)
      return invalid("`" + std::string(name) + "` nests deeper than " + std::to_string(kMaxJsonDepth) + " levels.");
    if (value.is_string()) return check_text(name, value.get_ref<const std::string&>());
    if (value.is_array()) return check_list(name, value, depth);
    if (value.is_object()) return check_object(name, value, depth);
    return {};
  }

 private:
  static Result<void> check_text(std::string_view name, const std::string& text) {
    if (names_one_of(kTextsBoundElsewhere, name)) return {};
    return check_text_length(name, text, text_limit(name));
  }

  Result<void> check_list(std::string_view name, const Json& list, int depth) {
    if (names_one_of(m_sheets, name)) return check_sheet(name, list);
    const std::size_t limit = list_limit(name);
    if (list.size() > limit && name == "ids") return too_many_ids(name);
    if (list.size() > limit) return holds_more_than(name, limit, "values");
    for (const Json& element : list) CRM_TRY(check(name, element, depth + 1));
    return {};
  }

  // The sheet's size and its rows' widths; the rows' cells are the
  // operation's to check, one row at a time.
  static Result<void> check_sheet(std::string_view name, const Json& rows) {
    if (rows.size() > kMaxSheetRows)
      return invalid("`" + std::string(name) + "` holds more than " + std::to_string(kMaxSheetRows) +
                     " rows; import the sheet in smaller parts.");
    for (std::size_t at = 0; at < rows.size(); ++at)
      if (rows[at].is_object() && rows[at].size() > kMaxMembers)
        return invalid("Row " + std::to_string(at + 1) + " of `" + std::string(name) + "` has more than " +
                       std::to_string(kMaxMembers) + " columns.");
    return {};
  }

  Result<void> check_object(std::string_view name, const Json& object, int depth) {
    if (object.size() > kMaxMembers) return holds_more_than(name, kMaxMembers, "members");
    for (const auto& [key, member] : object.items()) CRM_TRY(check(key, member, depth + 1));
    return {};
  }

  std::span<const std::string_view> m_sheets;
};

}  // namespace

AppError holds_more_than(std::string_view name, std::size_t most, std::string_view what) {
  return invalid("`" + std::string(name) + "` holds more than " + std::to_string(most) + " " + std::string(what) + ".");
}

std::span<const std::pair<std::string_view, std::size_t>> named_text_limits() { return kTextLimits; }

Result<void> check_argument_bounds(const Json& args, std::span<const std::string_view> sheets) {
  return BoundsWalk(sheets).check(kWhole, args, 1);
}

Result<void> check_row_bounds(const Json& row) { return BoundsWalk({}).check("rows", row, kRowDepth); }

}  // namespace db
