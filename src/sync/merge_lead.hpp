// Taking the centre's view of a lead in while the desk holds a change of it
// that the centre has not taken yet; follow-ups merge their fields the same way.
//
// The lead's server copy is what the centre held when the desk's change was
// made (its base): a field the desk left as the copy has it takes the centre's
// value, so nothing changed elsewhere is ever sent back; a field the desk
// changed keeps the desk's value while the centre still holds the base, so the
// push sends it; a field both changed keeps the centre's value, since the
// desk's change was made against a value the centre no longer holds, and the
// person is told which change was not sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace crm_sync {

using db::Json;

enum class FieldSide { centre, desk };

// The names of the fields whose desk change gave way to the centre's.
using GivenWay = std::vector<std::string>;

// Which value a field of a lead or follow-up keeps: the centre's unless the desk changed it (desk
// differs from base) and the centre did not (centre equals base). A field
// changed at both ends to different values is added to `given_way` as `name`.
FieldSide merge_field(const Json& base, const Json& desk, const Json& centre, std::string_view name,
                      GivenWay& given_way);

// The names joined for a sentence: "title", "title and due time", "title, due time and assignee".
std::string listed_fields(const GivenWay& names);

// The desk-only extras of a lead with a waiting change, merged member by
// member against `base` (the extras the centre's desk service held before);
// the members that take the centre's value are written into the lead. With no
// base object nothing is taken: the desk cannot tell what it changed.
db::Result<void> merge_lead_extra(db::Connection& conn, std::int64_t lead_id, const Json& base, const Json& centre,
                                  GivenWay& given_way);

// The notice "{change} was not sent to the centre", its body naming the
// fields in `given_way` whose centre values stand; nothing when it is empty.
db::Result<void> tell_given_way(db::Connection& conn, std::string_view change, std::optional<std::int64_t> lead_id,
                                const GivenWay& given_way);
// The same for a lead's own change: "{the lead's name}'s change".
db::Result<void> tell_given_way(db::Connection& conn, std::int64_t lead_id, const GivenWay& given_way);

}  // namespace crm_sync
