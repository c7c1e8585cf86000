// The facts that travel with a question to the centre's AI service, from the
// asker's point of view: leadership sees the whole centre, an agent their own
// leads and the unassigned new ones. Every list is bounded; nothing is kept.
#include "lumoai/facts_brief.hpp"

#include <algorithm>

#include "ai_remote/ai_remote.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/analyst.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

// Builds the JSON object that goes out with a question, starting from build_assistant_brief. That
// function fetches the 30-day agent cards, starts the smaller reads beside the caller's
// connection, reads the overview itself and then collects the started reads one by one. The row
// functions turn records from the database and the reports into members with self-explanatory
// names. The call queue and the overview come through functions handed in by set_calls_and_reports
// and kept in one shared place, so until that has run those parts are left out of the brief. A
// failure in either of them is swallowed, while the other reads pass their errors up.
constexpr std::int64_t kWaitingRows = 8;
constexpr std::size_t kQueueRows = 10;
constexpr std::size_t kNamedLeads = 2;
constexpr std::size_t kAnswerChars = 4000;
// Counted in characters and inclusive: "anna" is kept as a possible name, "ali" is dropped, so a
// lead cannot be found by a three-letter name alone.
constexpr std::int64_t kLeastNameChars = 4;

// Ends inside its WHERE clause because desk_now appends the asker's filter to it. The join
// supplies the alias l for conditions on the lead, and DISTINCT counts a family with five unread
// messages once.
constexpr std::string_view kUnread =
    "SELECT COUNT(DISTINCT m.lead_id) FROM messages m JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' AND "
    "m.seen = 0";
// Open tasks whose due time is strictly before ?1, so one due at this very moment does not count
// yet. The assignee filter is appended to the end.
constexpr std::string_view kOverdue = "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1";
// WHERE 1 = 1 gives the appended scope filter a clause to continue, whether that filter is empty
// or starts with AND.
constexpr std::string_view kNameCandidates =
    "SELECT l.id AS id, l.full_name AS full_name, l.student_name AS student_name FROM leads l WHERE 1 = 1";

// The figures of the overview's KPIs under the brief's names.
constexpr std::pair<std::string_view, std::string_view> kFigures[] = {
    {"contacted", "contacted"}, {"conversion_percent", "conversion"},
    {"enrolled", "enrolled"},   {"median_first_response_minutes", "response_minutes"},
    {"new_leads", "new_leads"}, {"open_pipeline_value_som", "pipeline_value"},
    {"revenue_som", "revenue"}, {"trial_lessons", "trials"},
};

// Returns by value. Callers bind the result to a const reference, which keeps the copy alive for
// the whole scope; a returned reference would be left hanging where the source is itself a
// temporary, as in kpis_with_previous.
Json copied(const Json& from, std::string_view member) { return db::member_or_null(from, member); }

// One set of readers for the whole process, created on first use. The functions in it may be
// empty, so test one before calling it, as call_queue and add_overview do.
CallsAndReports& handed_in() {
  static CallsAndReports readers;
  return readers;
}

// "Friday 11 December 2026, 22:41" on the centre's clock.
std::string centre_clock_text(std::int64_t now) {
  // Starts with Thursday because day 0, 1 January 1970, was one. The example date, 11 December
  // 2026, is day 20798, and 20798 % 7 is 1, which gives Friday.
  static constexpr const char* kDays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // Day and second are both taken on the centre's clock and joined again into an instant, so the
  // formatted text already shows local time and needs no further shift.
  const std::int64_t day = db::centre_day(now);
  const std::string local = db::format_instant(day * db::kDaySeconds + db::centre_second_of_day(now));
  // The positions rely on the fixed layout of the formatted instant: year at 0, month at 5, day at
  // 8, hours and minutes at 11. Going through stoi also drops the leading zero, so "08" is printed
  // as 8.
  const int month = std::stoi(local.substr(5, 2));
  // The remainder is negative for days before 1970, and adding 7 brings it back into the table:
  // day -1 gives 6, a Wednesday.
  return std::string(kDays[((day % 7) + 7) % 7]) + " " + std::to_string(std::stoi(local.substr(8, 2))) + " " +
         kMonths[month - 1] + " " + local.substr(0, 4) + ", " + local.substr(11, 5);
}

// The counts take owner_filter, the overdue tasks assignee_filter and the waiting list
// owner_scope_filter; they are not interchangeable, since they go onto different queries and
// decide what an agent gets to see. The same `now` serves the overdue test and the waiting times,
// so the figures agree with each other. The first failed read ends the function with its error.
db::Result<Json> desk_now(db::Connection& conn, const AskerScope& asker, std::int64_t now) {
  const std::string own = owner_filter(asker);
  const std::int64_t open = CRM_TRY(db::query_i64(conn, std::string(OPEN_LEAD_COUNT) + own));
  const std::int64_t hot = CRM_TRY(db::query_i64(conn, std::string(HOT_LEAD_COUNT) + own));
  const std::int64_t families = CRM_TRY(db::query_i64(conn, std::string(kUnread) + own));
  const std::int64_t overdue =
      CRM_TRY(db::query_i64(conn, std::string(kOverdue) + assignee_filter(asker), {db::format_instant(now)}));
  // Cut to eight rows by the query, so the length of this list is not the number of leads waiting.
  const Json waiting = CRM_TRY(list_waiting_new_leads(conn, owner_scope_filter(asker), kWaitingRows));
  Json rows = Json::array();
  for (const Json& lead : waiting) rows.push_back(waiting_lead_row(lead, now));
  return Json{{"families_waiting_for_an_answer", families},
              {"first_response_target_minutes", response_target(conn)},
              {"follow_ups_overdue", overdue},
              {"hot_leads", hot},
              {"new_leads_not_contacted_yet", std::move(rows)},
              {"open_leads", open}};
}

// The asker's call queue; none when it cannot be read.
std::optional<Json> call_queue(db::OpContext& ctx) {
  if (!handed_in().call_queue) return std::nullopt;
  auto queue = handed_in().call_queue(ctx);
  if (!queue.ok()) return std::nullopt;
  // From here on a list is returned even when the reader gave something other than an array. In
  // the brief an empty call_queue therefore means nothing to show, and a missing one means it
  // could not be read.
  Json rows = Json::array();
  if (queue.value().is_array())
    for (std::size_t i = 0; i < queue.value().size() && i < kQueueRows; ++i)
      rows.push_back(queue_item_row(queue.value()[i]));
  return rows;
}

// The overview's figures, funnel, sources, lost reasons and forecast of the
// last 30 days in the asker's scope; nothing when the overview cannot be read.
// Its leaderboard is not read: the team's figures come with the cards.
void add_overview(db::OpContext& ctx, const AskerScope& asker, Json& brief) {
  // Both early returns come before the brief is touched, so the overview's members are added
  // together or not at all.
  if (!handed_in().overview_figures) return;
  // Leadership passes no owner, which asks for the whole centre; an agent's own id narrows the
  // report to their leads.
  const auto owner = asker.leadership ? std::nullopt : std::optional<std::int64_t>(asker.id);
  auto overview = handed_in().overview_figures(ctx, 30, owner);
  if (!overview.ok()) return;
  const Json& report = overview.value();
  Json figures = Json::object();
  // The first name of a pair is the one the brief shows, the second the key looked up under the
  // report's "kpis".
  for (const auto& [name, key] : kFigures) figures[std::string(name)] = kpis_with_previous(report, key);
  brief["figures"] = std::move(figures);
  Json pipeline = Json::array();
  // The copy declared in the if lives until the end of the loop. A funnel that is not an array
  // leaves the pipeline as an empty list.
  if (const Json& funnel = copied(report, "funnel"); funnel.is_array())
    for (const Json& stage : funnel) pipeline.push_back(funnel_stage_row(stage));
  brief["pipeline"] = std::move(pipeline);
  Json sources = Json::array();
  if (const Json& list = copied(report, "sources"); list.is_array())
    for (const Json& source : list)
      if (auto row = source_row(source)) sources.push_back(std::move(*row));
  brief["sources_30_days"] = std::move(sources);
  // Lost reasons and forecast are passed on as the report has them, without renaming, so a change
  // to their shape in the report changes the brief too.
  brief["why_leads_were_lost_30_days"] = copied(report, "lost_reasons");
  brief["forecast"] = copied(report, "forecast");
}

// The hours the desk's calls are answered best; none without answered calls.
db::Result<std::optional<Json>> best_time(db::Connection& conn) {
  // A failed read returns its error here, whereas no best window is a success without a value, and
  // the brief then simply lacks the member.
  const auto best = CRM_TRY(intel::desk_best_window(conn));
  if (!best) return std::optional<Json>();
  return std::optional<Json>(Json{{"across_the_day_percent", best->day_rate},
                                  {"answered_percent", best->rate},
                                  {"window", hour_window(best->hour)}});
}

// The rank is the position in the full list, taken before the filter: an agent whose card is third
// gets a single row with rank 3, not 1. This relies on the cards arriving in ranking order. An
// agent without a card gets an empty list.
void add_team(const std::vector<AgentStats>& cards, const AskerScope& asker, Json& brief) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < cards.size(); ++i)
    if (asker.leadership || json_id(cards[i]) == asker.id)
      rows.push_back(leaderboard_row(cards[i], static_cast<std::int64_t>(i + 1)));
  brief[asker.leadership ? "team_last_30_days" : "your_figures_last_30_days"] = std::move(rows);
}

// Looks for the question's words in the names of leads the asker may see and gives the facts of
// the best two matches. Matching happens in code over the 5,000 most recently updated leads, so an
// older one is not found by name. Without usable words no query runs.
db::Result<Json> named_leads(db::Connection& conn, const AskerScope& asker, const std::vector<std::string>& words) {
  Json named = Json::array();
  if (words.empty()) return named;
  const Json candidates = CRM_TRY(db::query_json(
      conn, std::string(kNameCandidates) + owner_scope_filter(asker) + " ORDER BY l.updated_at DESC LIMIT 5000"));
  std::vector<NamedLeadMatch> matches;
  for (const Json& row : candidates)
    if (auto match = named_lead_match(row, words)) matches.push_back(*match);
  // Equal scores keep the query's order, so between two leads matching one word each, the more
  // recently updated comes first and survives the cut.
  sort_by_match_score(matches);
  // A match that yields no facts is skipped and not replaced by the third, so fewer than two may
  // come back.
  for (std::size_t i = 0; i < matches.size() && i < kNamedLeads; ++i)
    if (auto facts = lead_facts_json(conn, matches[i].lead_id)) named.push_back(std::move(*facts));
  return named;
}

// What needs leadership's attention: the insight cards' titles and details.
db::Result<Json> attention_rows(db::Connection& conn) {
  Json attention = Json::array();
  // build_nudges takes no asker and covers the whole desk, which is why the brief asks for these
  // rows for leadership alone.
  const Json nudges = CRM_TRY(build_nudges(conn));
  for (const Json& card : nudges) attention.push_back(insight_row(card));
  return attention;
}

// The person a question names, among the cards the asker may see: their
// coaching plan; none when the question names nobody there.
db::Result<std::optional<Json>> named_person(db::Connection& conn, const AskerScope& asker,
                                             const std::vector<AgentStats>& cards,
                                             const std::vector<std::string>& words) {
  // The first card that matches wins, so two agents sharing a first name give the plan of the one
  // higher in the list. The scope test comes before the name test: an agent who names a colleague
  // gets nothing here.
  for (const AgentStats& card : cards) {
    if (!asker.leadership && json_id(card) != asker.id) continue;
    if (count_matching_words(json_str(card.user, "full_name"), words) == 0) continue;
    // The period is 30 days, the same as that of the cards passed in, and must stay equal to it.
    const Json plan = CRM_TRY(coaching_plan(conn, card, cards, 30, CallLists::without));
    return std::optional<Json>(Json{{"call_marks_out_of_10", copied(plan, "rubric")},
                                    {"coaching", copied(plan, "coaching")},
                                    {"improvements", copied(plan, "improvements")},
                                    {"link", "/team/" + std::to_string(json_id(card))},
                                    {"name", json_str(card.user, "full_name")},
                                    {"strengths", copied(plan, "strengths")},
                                    {"summary", copied(plan, "summary")}});
  }
  return std::optional<Json>();
}

// Runs `read` on a reader of its own when one can be had, as the caller
// would: the brief's parts read at once beside the overview, none waiting
// for another.
template <class T>
db::ReadBeside<T> read_beside(db::BesideReaders* readers, db::OpContext& ctx,
                              std::function<db::Result<T>(db::OpContext&)> read) {
  // Holds ctx by reference, so the context must outlive the returned read.
  return db::ReadBeside<T>(readers, [&ctx, read = std::move(read)](db::Connection& reader) -> db::Result<T> {
    // The part gets the asker's user and app but the reader's own connection, and no reader set is
    // passed on to it.
    db::OpContext beside{ctx.user, reader, ctx.app, nullptr, ctx.reply_use};
    return read(beside);
  });
}

// A read that only some questions need: one that is not needed takes no
// reader and gives its nothing on the caller's connection.
template <class T>
db::ReadBeside<std::optional<T>> read_beside_if(bool needed, db::BesideReaders* readers, db::OpContext& ctx,
                                                std::function<db::Result<std::optional<T>>(db::OpContext&)> read) {
  // `needed` is tested twice: here it spares a reader, and inside the wrapper it keeps `read` from
  // running when the result is collected.
  return read_beside<std::optional<T>>(needed ? readers : nullptr, ctx,
                                       [needed, read = std::move(read)](db::OpContext& at) {
                                         return needed ? read(at) : db::Result<std::optional<T>>(std::optional<T>());
                                       });
}

std::int64_t char_count(std::string_view text) { return static_cast<std::int64_t>(intel::char_count(text)); }

}  // namespace

// Replaces the whole set, so a later call drops the readers given before. It has to run before a
// brief is built for the queue and the overview to appear.
void set_calls_and_reports(CallsAndReports readers) { handed_in() = std::move(readers); }

Json waiting_lead_row(const Json& lead, std::int64_t now) {
  return Json{{"course", copied(lead, "course_name")},
              {"lead", json_str(lead, "full_name")},
              {"link", "/leads?lead=" + std::to_string(json_int(lead, "id"))},
              {"source", copied(lead, "source_name")},
              {"waiting", format_minutes(minutes_since(json_str(lead, "created_at"), now))}};
}

// The reason sits on the item itself, the other values on its nested lead. Without a lead those
// become null and the row is still given.
Json queue_item_row(const Json& item) {
  const Json& lead = copied(item, "lead");
  return Json{{"course", copied(lead, "course_name")},
              {"lead", copied(lead, "full_name")},
              {"link", "/leads?lead=" + std::to_string(json_int(lead, "id"))},
              {"owner", copied(lead, "owner_name")},
              {"score", copied(lead, "score")},
              {"stage", copied(lead, "stage_name")},
              {"why", copied(item, "reason")}};
}

// The new names carry what the short ones leave open: "count" is leads there now, "reached" covers
// the 30 days, and "conversion" is measured from the stage before.
Json funnel_stage_row(const Json& stage) {
  return Json{
      {"average_days", copied(stage, "avg_days")},      {"kind", copied(stage, "kind")},
      {"leads_there_now", copied(stage, "count")},      {"percent_from_the_stage_before", copied(stage, "conversion")},
      {"reached_in_30_days", copied(stage, "reached")}, {"stage", copied(stage, "name")}};
}

std::optional<Json> source_row(const Json& source) {
  if (json_int(source, "leads") <= 0) return std::nullopt;
  // Costs are copied rather than read as numbers, so an unknown cost stays null and is not shown
  // as 0.
  return Json{{"conversion_percent", copied(source, "conversion")},
              {"cost_per_enrolment_som", copied(source, "cost_per_enrolment")},
              {"cost_som", copied(source, "cost")},
              {"enrolled", copied(source, "enrolled")},
              {"leads", copied(source, "leads")},
              {"source", copied(source, "name")}};
}

Json leaderboard_row(const AgentStats& card, std::int64_t rank) {
  const AgentMetrics& m = card.metrics;
  // A score of 72 after 78 gives change_points of -6. The median response is null without samples,
  // because a 0 would read as an instant answer.
  return Json{{"answered_percent", m.answered_rate},
              {"average_call_score", m.avg_call_score},
              {"calls", m.calls},
              {"change_points", card.score - card.previous_score},
              {"conversion_percent", m.conversion},
              {"enrolled", m.enrolled},
              {"follow_ups_overdue", m.tasks_overdue},
              {"grade", score_grade(card.score)},
              {"leads_handled", m.leads_handled},
              {"link", "/team/" + std::to_string(json_id(card))},
              {"median_first_response_minutes", m.response_samples >= 1 ? Json(m.response_minutes) : Json(nullptr)},
              {"messages_sent", m.messages},
              {"name", json_str(card.user, "full_name")},
              {"rank", rank},
              {"score", card.score},
              {"script_covered_percent", m.script_adherence}};
}

Json kpis_with_previous(const Json& overview, std::string_view key) {
  const Json& kpi = copied(copied(overview, "kpis"), key);
  return Json{{"last_30_days", copied(kpi, "value")}, {"the_30_days_before", copied(kpi, "previous")}};
}

std::vector<std::string> brief_question_words(std::string_view question) {
  std::vector<std::string> kept;
  for (std::string& word : read_question(question).words)
    if (char_count(word) >= kLeastNameChars) kept.push_back(std::move(word));
  return kept;
}

// Counts whole pieces, not parts of them: "anna" does not match "annabel", and punctuation stuck
// to a name prevents a match. A piece that occurs twice in the text counts twice. The words must
// already be in lower case, as brief_question_words gives them.
std::int64_t count_matching_words(std::string_view text, const std::vector<std::string>& words) {
  std::int64_t count = 0;
  for (const std::string& piece : split_at_white_space(db::lower_case(text)))
    if (std::find(words.begin(), words.end(), piece) != words.end()) ++count;
  return count;
}

std::optional<NamedLeadMatch> named_lead_match(const Json& row, const std::vector<std::string>& words) {
  // Both names add to one score, so a surname shared by parent and student counts twice and lifts
  // that lead above one where it appears once.
  const std::int64_t score = count_matching_words(json_str(row, "full_name"), words) +
                             count_matching_words(json_str(row, "student_name"), words);
  if (score == 0) return std::nullopt;
  return NamedLeadMatch{score, json_int(row, "id")};
}

void sort_by_match_score(std::vector<NamedLeadMatch>& matches) {
  // The comparison must stay strict: with >= the sort would break its contract for equal scores.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const NamedLeadMatch& a, const NamedLeadMatch& b) { return a.score > b.score; });
}

// The started reads hold asker, words and cards by reference. Those, like the readers, are
// declared before the reads, so they still exist when an early error return destroys the reads in
// reverse order. Keep new reads below whatever they refer to.
db::Result<Json> build_assistant_brief(db::OpContext& ctx, const AskerScope& asker, std::string_view question,
                                       std::string_view local_answer, PeriodCards& period_cards) {
  db::Connection& conn = ctx.conn;
  const std::int64_t now = db::now_seconds();
  const std::vector<std::string> words = brief_question_words(question);
  // Usually read already for the local answer.
  const std::vector<AgentStats>& cards = *CRM_TRY(period_cards.of(conn, 30));
  // The overview is the longest read: the best hours, the desk's lists and
  // the named person are read beside it, each on a reader of its own, which
  // sees the workspace as the caller does.
  db::BesideReaders on_demand(ctx.beside ? nullptr : ctx.app);
  // A reader set that came with the context is used first; otherwise the local one, made from the
  // app, serves this brief alone.
  db::BesideReaders* readers = ctx.beside ? ctx.beside : &on_demand;
  auto desk =
      read_beside<Json>(readers, ctx, [&asker, now](db::OpContext& at) { return desk_now(at.conn, asker, now); });
  auto queue = read_beside<std::optional<Json>>(
      readers, ctx, [](db::OpContext& at) -> db::Result<std::optional<Json>> { return call_queue(at); });
  auto attention =
      read_beside_if<Json>(asker.leadership, readers, ctx, [](db::OpContext& at) -> db::Result<std::optional<Json>> {
        return std::optional<Json>(CRM_TRY(attention_rows(at.conn)));
      });
  auto leads = read_beside<Json>(readers, ctx,
                                 [&asker, &words](db::OpContext& at) { return named_leads(at.conn, asker, words); });
  auto best_hours = read_beside<std::optional<Json>>(
      readers, ctx, [](db::OpContext& at) -> db::Result<std::optional<Json>> { return best_time(at.conn); });
  // Skipped when the question has no word long enough to be a name, since nothing could match.
  auto person = read_beside_if<Json>(!words.empty(), readers, ctx, [&asker, &cards, &words](db::OpContext& at) {
    return named_person(at.conn, asker, cards, words);
  });
  Json brief = Json::object();
  brief["today"] = centre_clock_text(now);
  brief["asker_sees"] = asker.leadership ? "the whole centre" : "their own leads, and unassigned new leads";
  // Runs on the caller's connection while the other parts are read. Collecting a part before this
  // line would make the overview wait for it.
  add_overview(ctx, asker, brief);
  // The connection passed to get is there for a read that found no reader of its own, which then
  // runs on it at this point.
  if (auto best = CRM_TRY(best_hours.get(conn))) brief["best_time_to_call"] = std::move(*best);
  add_team(cards, asker, brief);
  if (auto named = CRM_TRY(person.get(conn))) brief["person_the_question_names"] = std::move(*named);
  brief["now"] = CRM_TRY(desk.get(conn));
  if (auto rows = CRM_TRY(queue.get(conn))) brief["call_queue"] = std::move(*rows);
  if (auto rows = CRM_TRY(attention.get(conn))) brief["what_needs_attention"] = std::move(*rows);
  // No match leaves the member out instead of sending an empty list.
  if (Json named = CRM_TRY(leads.get(conn)); !named.empty()) brief["leads_the_question_names"] = std::move(named);
  brief["rules_answer"] = ai_remote::truncate_chars(local_answer, kAnswerChars);
  return brief;
}

Json insight_row(const Json& card) {
  return Json{{"detail", copied(card, "detail")}, {"title", copied(card, "title")}};
}

}  // namespace lumoai
