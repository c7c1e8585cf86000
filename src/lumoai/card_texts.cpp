// The centre's words on the report cards: what is sent about a card, the
// instructions, the checks on an answer and how a stored text is applied.
// Every member of an answer is tested on its own: a usable part is applied,
// the rest of the card keeps the desk's own sentences.
#include <unicode/uchar.h>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kFactsOnly =
    "Use only the facts and figures given to you. Never invent a name, a number, a price, a date, a time, a "
    "discount or a promise.";
// The member names here must match those that parse_agent_card_answer and apply_agent_card_text
// read. The counts are a request to the model; the code enforces its own limits when it reads the
// answer, in characters and items rather than in words or sentences.
constexpr std::string_view kAgentShape =
    R"({"summary": three sentences, "strengths": up to 3 short sentences, "improvements": up to 3 short sentences, "coaching": up to 3 items {"title": at most 6 words, "detail": one or two sentences}})";
// People are keyed by id because apply_team_card_text finds each card's text by the user's id
// written as a string; the ids come from the "id" that agent_card_json puts in the facts.
constexpr std::string_view kTeamShape =
    R"({"summary": three sentences: how the team did, who leads and why, and where the team loses families, "people": {"<id>": {"summary": at most two sentences, "strengths": up to 2 short sentences, "improvements": up to 2 short sentences}} with one entry for every person in the facts, keyed by their id})";

// Any code other than "uz" and "ru" gives English, so an unknown language still yields a complete
// instruction.
std::string language_name(const std::string& code) {
  if (code == "uz") return "Uzbek (Latin script, with \u2018 in o\u2018 and g\u2018)";
  if (code == "ru") return "Russian";
  return "English";
}

// Both kinds of card share these instructions and differ in `shape` alone, which goes last so that
// it directly follows the demand for JSON.
std::string system_text(std::int64_t days, const std::string& lang, std::string_view shape) {
  return "You are LumoAI, the coach of an education centre's admissions team. From the facts (JSON) about the last " +
         std::to_string(days) + " days, write the text of a report. " + std::string(kFactsOnly) +
         " Talk about people in the third person by first name, plainly and specifically: every strength and every "
         "gap names a figure from the facts; coaching is something concrete to practise this week. No flattery and "
         "no generic advice. Write in " +
         language_name(lang) + ". Reply with JSON only, no other text: " + std::string(shape);
}

// A "{", a "}", or a "[...]" of at most 30 bytes holding only letters, underscores and blanks.
bool has_placeholder(std::string_view text) {
  if (text.find_first_of("{}") != std::string_view::npos) return true;
  // The search resumes one byte after each "[", not after its "]", so nested brackets are seen: in
  // "[[Name]" the first try holds "[Name" and fails on the bracket, the second holds "Name" and
  // matches.
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open + 1);
    // With no "]" after this "[", no later "[" can be closed either, so the search can end.
    if (close == std::string_view::npos) return false;
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (inside.size() > 30) continue;
    bool words_only = true;
    // Steps by whole code points, so letters of any script count, not just ASCII. "[2 calls]"
    // passes as ordinary text because of its digit, while an empty "[]" counts as a placeholder
    // since nothing in it clears `words_only`.
    for (std::size_t at = 0; at < inside.size() && words_only;) {
      const db::CodePoint cp = db::next_code_point(inside, at);
      words_only = cp.value == '_' || cp.value == ' ' || u_isUAlphabetic(static_cast<UChar32>(cp.value));
      at += cp.length;
    }
    if (words_only) return true;
  }
  return false;
}

// The first `limit` characters (code points) of a text.
std::string cut(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) at += db::next_code_point(text, at).length;
  return text.substr(0, at);
}

// A text member trimmed, not empty and without a placeholder, cut to `limit`; none otherwise.
std::optional<std::string> usable_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = db::trim(value.get<std::string>());
  // The test runs on the full text before the cut, so a placeholder beyond `limit` still rejects
  // the text.
  if (text.empty() || has_placeholder(text)) return std::nullopt;
  return cut(text, limit);
}

// The usable texts of an array, at most `count` of them and 260 characters each. An unusable item
// is skipped without taking a place: with a count of 3 and a blank second item, the fourth item
// still gets in. Anything but an array gives an empty list.
Json usable_list(const Json& value, std::size_t count) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (out.size() >= count) break;
    if (const auto text = usable_text(item, 260)) out.push_back(*text);
  }
  return out;
}

// An item needs both a usable title and a usable detail; one without the other is dropped and
// doesn't count towards the three.
Json coaching_items(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (out.size() >= 3) break;
    const auto title = usable_text(db::member_or_null(item, "title"), 60);
    const auto detail = usable_text(db::member_or_null(item, "detail"), 360);
    if (title && detail) out.push_back({{"title", *title}, {"detail", *detail}});
  }
  return out;
}

Json copy_of(const Json& object, const char* name) { return db::member_or_null(object, name); }

std::int64_t whole(const Json& value) { return db::json_to_i64(value); }

}  // namespace

// A card is idle when calls, messages and leads handled are all zero. The same test decides which
// cards are sent and which take text back, so the two sides must keep sharing it.
bool card_is_idle(const Json& card) {
  const Json& metrics = db::member_or_null(card, "metrics");
  return whole(db::member_or_null(metrics, "calls")) == 0 && whole(db::member_or_null(metrics, "messages")) == 0 &&
         whole(db::member_or_null(metrics, "leads_handled")) == 0;
}

// Builds the facts from the card's own sentences as "observed", so it has to run before the
// centre's text replaces them. Some members are renamed on the way: "delta" becomes
// "change_points", and a rubric row's "score" becomes its "mark".
Json agent_card_json(const Json& card) {
  const Json& user = db::member_or_null(card, "user");
  Json marks = Json::array();
  if (const Json& rubric = db::member_or_null(card, "rubric"); rubric.is_array())
    for (const Json& row : rubric)
      marks.push_back(
          {{"key", copy_of(row, "key")}, {"label", copy_of(row, "label")}, {"mark", copy_of(row, "score")}});
  return {{"id", whole(db::member_or_null(user, "id"))},
          {"name", db::json_text(db::member_or_null(user, "full_name"))},
          {"rank", copy_of(card, "rank")},
          {"grade", copy_of(card, "grade")},
          {"score", copy_of(card, "score")},
          {"change_points", copy_of(card, "delta")},
          {"figures", copy_of(card, "metrics")},
          {"call_marks_out_of_10", std::move(marks)},
          {"observed", {{"strengths", copy_of(card, "strengths")}, {"gaps", copy_of(card, "improvements")}}}};
}

std::pair<std::string, std::string> agent_card_prompt(std::int64_t days, const std::string& lang, const Json& facts,
                                                      const std::string& full_name) {
  return {system_text(days, lang, kAgentShape),
          "Facts (JSON):\n" + db::to_json_text(facts) + "\n\nWrite the report card's text for " + full_name + "."};
}

std::pair<std::string, std::string> team_card_prompt(std::int64_t days, const std::string& lang, const Json& facts) {
  return {system_text(days, lang, kTeamShape),
          "Facts (JSON):\n" + db::to_json_text(facts) + "\n\nWrite the team report's text."};
}

// A usable summary is the one condition for accepting an answer; the lists may come out empty.
// Coaching is passed on as received, and coaching_items checks it when the text is applied.
std::optional<Json> parse_agent_card_answer(const Json& answer) {
  const auto summary = usable_text(db::member_or_null(answer, "summary"), 900);
  if (!summary) return std::nullopt;
  return Json{{"summary", *summary},
              {"strengths", usable_list(db::member_or_null(answer, "strengths"), 3)},
              {"improvements", usable_list(db::member_or_null(answer, "improvements"), 3)},
              {"coaching", copy_of(answer, "coaching")}};
}

// The people's texts are kept unchecked here and tested one by one in apply_team_card_text, so one
// bad entry doesn't cost the others theirs.
std::optional<Json> parse_team_card_answer(const Json& answer) {
  const auto summary = usable_text(db::member_or_null(answer, "summary"), 1200);
  if (!summary) return std::nullopt;
  const Json& people = db::member_or_null(answer, "people");
  return Json{{"summary", *summary}, {"people", people.is_object() ? people : Json::object()}};
}

void apply_agent_card_text(Json& card, const Json& text) {
  if (const auto summary = usable_text(db::member_or_null(text, "summary"), 900)) card["summary"] = *summary;
  // An empty list means nothing usable came, so the card keeps its own sentences for that member.
  for (const char* name : {"strengths", "improvements"})
    if (Json list = usable_list(db::member_or_null(text, name), 3); !list.empty()) card[name] = std::move(list);
  if (Json items = coaching_items(db::member_or_null(text, "coaching")); !items.empty())
    card["coaching"] = std::move(items);
  card["text_source"] = "centre";
}

void apply_team_card_text(Json& report, const Json& text, const std::string& stored_at) {
  // The time and source describe the team summary, so they change together with it. The people
  // below are handled even when the summary is unusable.
  if (const auto summary = usable_text(db::member_or_null(text, "summary"), 1200)) {
    report["summary"] = *summary;
    report["generated_at"] = stored_at;
    report["text_source"] = "centre";
  }
  Json& agents = report["agents"];
  if (!agents.is_array()) return;
  const Json& people = db::member_or_null(text, "people");
  for (Json& card : agents) {
    // Idle people were left out of the facts, so text under their id would rest on nothing.
    if (card_is_idle(card)) continue;
    // User 12 is looked up under "12". A person without an entry yields no usable part, and their
    // card stays as it was.
    const Json& person =
        db::member_or_null(people, std::to_string(whole(db::member_or_null(db::member_or_null(card, "user"), "id"))));
    if (const auto summary = usable_text(db::member_or_null(person, "summary"), 600)) card["summary"] = *summary;
    for (const char* name : {"strengths", "improvements"})
      if (Json list = usable_list(db::member_or_null(person, name), 2); !list.empty()) card[name] = std::move(list);
  }
}

db::Result<void> agent_report_card(db::Connection& conn, db::App* app, const CoachRoad& road, Json& card,
                                   const std::string& lang) {
  // `enabled` is tested for being set before it is called. An idle card leaves here as a success,
  // unchanged.
  if (!road.enabled || !road.enabled(conn) || card_is_idle(card)) return {};
  const Json& user = db::member_or_null(card, "user");
  const std::int64_t days = whole(db::member_or_null(card, "days"));
  // Person, period and language each give a separate key: user 7 over 30 days in Russian is
  // "agent:7:30:ru".
  const std::string key =
      "agent:" + std::to_string(whole(db::member_or_null(user, "id"))) + ":" + std::to_string(days) + ":" + lang;
  const Json facts = agent_card_json(card);
  const Json story = Json::array({copy_of(card, "grade"), copy_of(card, "rank")});
  const std::string name = db::json_text(db::member_or_null(user, "full_name"));
  return cached_ai_text(
      conn, app, road, key, facts, story,
      [&card](const Json& text, const std::string&) { apply_agent_card_text(card, text); },
      [&] { return agent_card_prompt(days, lang, facts, name); }, &parse_agent_card_answer);
}

db::Result<void> team_report_cards(db::Connection& conn, db::App* app, const CoachRoad& road, Json& report,
                                   const std::string& lang) {
  if (!road.enabled || !road.enabled(conn)) return {};
  const std::int64_t days = whole(db::member_or_null(report, "days"));
  Json people = Json::array(), rows = Json::array();
  if (const Json& agents = db::member_or_null(report, "agents"); agents.is_array())
    for (const Json& card : agents)
      if (!card_is_idle(card)) people.push_back(agent_card_json(card));
  if (people.empty()) return {};
  // The rows are read from `people` before it is moved into `facts` below; after the move there
  // would be nothing to read.
  for (const Json& person : people)
    rows.push_back(Json::array({copy_of(person, "id"), copy_of(person, "grade"), copy_of(person, "rank")}));
  const Json facts = {{"days", days},
                      {"team_score", copy_of(report, "team_score")},
                      {"team_grade", copy_of(report, "team_grade")},
                      {"totals", copy_of(report, "totals")},
                      {"people", std::move(people)}};
  const Json story = Json::array({copy_of(report, "team_grade"), std::move(rows)});
  const std::string key = "team:" + std::to_string(days) + ":" + lang;
  // The callbacks refer to this function's locals and to `report`, so they must not be kept beyond
  // this call.
  return cached_ai_text(
      conn, app, road, key, facts, story,
      [&report](const Json& text, const std::string& stored_at) { apply_team_card_text(report, text, stored_at); },
      [&] { return team_card_prompt(days, lang, facts); }, &parse_team_card_answer);
}

}  // namespace lumoai
