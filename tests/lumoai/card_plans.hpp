// The planner's statistics of the report cards' bench workspace, and the plans
// card_plans_test.cpp expects under them and under the 10,000-lead centre's.
// When a change of query or index changes a plan on purpose, the failing test
// prints the new lists in this form.
#pragma once

#include <string>
#include <vector>

#include "insight/centre_statistics.hpp"

namespace test {

// A workspace of 100,000 leads, 30 agents and leadership, and a year of the
// team's 300,000 finished calls with their reviews, as the start-up's sampled
// analysis leaves it.
// Taken from `bench/report_cards.py`'s workspace (`make_workspace.py --users
// 31` with the year of calls it adds): its statistics dropped, the engine
// started on it once, and `SELECT tbl, idx, stat FROM sqlite_stat1` read.
inline const std::vector<StatRow> kCardCentreSampled = {
    {"activities", "activities_created", "1505493 1"},
    {"activities", "activities_external", "1564608 1001"},
    {"activities", "activities_first_line", "283198 3 1 1 1 1"},
    {"activities", "activities_lead", "772016 25 1"},
    {"activities", "activities_lead_user_at", "849555 25 2 1 1"},
    {"activities", "activities_lead_user_contact", "634260 7 2 1 1"},
    {"activities", "activities_stage_history", "1311380 1001 7 1 1 1"},
    {"activities", "activities_user", "946560 1001 2"},
    {"automation_runs", "automation_runs_automation_lead", "117600 1001 1 1"},
    {"automation_runs", "automation_runs_automation_started", "93170 1001 1"},
    {"automation_runs", "automation_runs_external", "113305 1001"},
    {"automation_runs", "automation_runs_lead", "103621 2 1"},
    {"automation_runs", "automation_runs_started", "96876 1"},
    {"automations", "automations_external", "7 7"},
    {"call_review_figures", "call_review_figures", "200970 1001 1 1"},
    {"call_review_figures", "call_review_figures_best", "202827 1001 84 1"},
    {"call_review_figures", "call_review_figures_weakest", "240560 1001 84 1"},
    {"call_review_marks", "call_review_marks", "853776 1001 7 7 1"},
    {"calls", "calls_external", "223648 1001"},
    {"calls", "calls_finished_lead", "363540 4 1 1 1 1"},
    {"calls", "calls_finished_started", "425880 1 1 1 1 1"},
    {"calls", "calls_finished_talk", "401280 1 1 1 1 1"},
    {"calls", "calls_first_out", "320705 4 1 1 1"},
    {"calls", "calls_lead", "358749 4 1"},
    {"calls", "calls_lead_user", "388410 4 2 1"},
    {"calls", "calls_out_finished", "326136 4 1"},
    {"calls", "calls_unanswered", "123675 2 1 1 1"},
    {"calls", "calls_user", "362880 1001 1"},
    {"calls", "calls_user_finished", "392850 1001 1 1 1"},
    {"courses", nullptr, "8"},
    {"events", nullptr, "111211"},
    {"jobs", "jobs_due", "25 25 13"},
    {"lead_search_config", "lead_search_config", "1 1"},
    {"lead_search_content", nullptr, "100000"},
    {"lead_search_data", nullptr, "2280"},
    {"lead_search_docsize", nullptr, "100000"},
    {"lead_search_idx", "lead_search_idx", "1128 334 1"},
    {"leads", "leads_audience", "109956 167 1 1 1 1 1 1 1 1 1 1 1 1 1"},
    {"leads", "leads_created", "100440 1"},
    {"leads", "leads_created_source", "84672 1 1 1"},
    {"leads", "leads_external", "111824 1001"},
    {"leads", "leads_full_name", "121520 1001"},
    {"leads", "leads_hot_quiet", "108066 1001 1001 1 1 1 1 1 1"},
    {"leads", "leads_hot_stage", "118680 1001 401 22 22 6"},
    {"leads", "leads_id_owner", "59109 1 1"},
    {"leads", "leads_id_stage_score", "60444 1 1 1 1"},
    {"leads", "leads_last_contact", "16456 1001 43"},
    {"leads", "leads_next_action", "16577 1001 16"},
    {"leads", "leads_owned_stage_changed", "86730 1001 1 1 1 1"},
    {"leads", "leads_owner", "119250 1001"},
    {"leads", "leads_phone", "82620 1"},
    {"leads", "leads_phone_key", "81720 1"},
    {"leads", "leads_score", "32026 251"},
    {"leads", "leads_stage", "120900 1001"},
    {"leads", "leads_stage_callable", "105930 1001 1 1 1 1"},
    {"leads", "leads_stage_changed", "93170 1001 1 1"},
    {"leads", "leads_stage_changed_at", "99246 1"},
    {"leads", "leads_stage_newest", "95571 1001 1 1"},
    {"leads", "leads_stage_owner", "112640 1001 1001 1001 1"},
    {"leads", "leads_stage_owner_value", "100233 1001 1001 1 1"},
    {"leads", "leads_updated", "99246 1"},
    {"leads", "leads_value", "111824 1001"},
    {"messages", "messages_created", "305760 1 1"},
    {"messages", "messages_external", "223648 1001"},
    {"messages", "messages_first_touch_at", "180880 2 2 1 1 1 1 1 1"},
    {"messages", "messages_lead", "355600 4 1"},
    {"messages", "messages_lead_body", "550560 4 2"},
    {"messages", "messages_lead_user_out", "214032 3 1 1 1"},
    {"messages", "messages_out_created", "190773 1"},
    {"messages", "messages_out_created_lead", "177600 1 1 1"},
    {"messages", "messages_out_left", "96768 1 1 1 1 1 1"},
    {"messages", "messages_queued_due", "9 9 1"},
    {"messages", "messages_queued_lead", "9 1"},
    {"messages", "messages_status", "293760 501 56"},
    {"messages", "messages_unseen_in", "2604 1"},
    {"messages", "messages_unseen_lead", "2510 1 1 1"},
    {"messages", "messages_unseen_newest", "2640 1 1 1 1"},
    {"messages", "messages_user_out", "352070 1001 1001 1 1"},
    {"notices", nullptr, "20129"},
    {"notices", "notices_unread", "2380 101"},
    {"scripts", "scripts_external", "6 6"},
    {"sessions", "sqlite_autoindex_sessions_1", "2 1"},
    {"settings", "sqlite_autoindex_settings_1", "2 1"},
    {"sources", "sqlite_autoindex_sources_1", "6 1"},
    {"stages", "sqlite_autoindex_stages_1", "7 1"},
    {"sync_control", nullptr, "1"},
    {"tasks", "tasks_assignee", "318750 1001 1001 1"},
    {"tasks", "tasks_assignee_open_first", "215712 1001 1001 1"},
    {"tasks", "tasks_done", "135864 1"},
    {"tasks", "tasks_external", "112288 1001"},
    {"tasks", "tasks_lead", "190808 3"},
    {"tasks", "tasks_open_calls", "33511 1 1 1 1 1 1 1"},
    {"tasks", "tasks_open_calls_lead", "39445 2 1 1 1 1 1 1"},
    {"tasks", "tasks_open_due", "60168 1"},
    {"tasks", "tasks_open_due_counted", "61924 1 1"},
    {"tasks", "tasks_open_due_lead", "65880 1 1 1"},
    {"tasks", "tasks_open_first", "201096 1001 1"},
    {"tasks", "tasks_open_lead", "67318 2"},
    {"templates", "templates_external", "15 15"},
    {"users", "sqlite_autoindex_users_1", "31 1"},
    {"users", "users_external", "31 31"},
};

// Each inner list belongs to one page, the team report first and the agent's card second, and each
// string is the plan of one statement, with its steps joined by " | ". The strings carry no query
// text, so position alone tells which statement a plan is for, and repeated plans are entries of
// their own, not duplicates to fold. A long plan is split into adjacent literals that the compiler
// joins, so only a comma ends an entry: dropping one merges two plans into one string and shifts
// those after it. ANY(user_id) marks SQLite's skip-scan, which tries each user in turn because the
// query leaves the index's first column unbound.
inline const std::vector<std::vector<std::string>> kCardPlansAt10k = {
    // team report, a year
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SCAN call_review_figures",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SCAN call_review_figures",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
        "SCAN settings",
        "SEARCH leads USING COVERING INDEX leads_created (created_at>? AND created_at<?)",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_out_created_lead (created_at>? AND created_at<?)",
    },
    // agent's card, a year
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SCAN call_review_figures",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SCAN call_review_figures",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "CO-ROUTINE (subquery-1) | SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND "
        "started_at>? AND started_at<?) | SEARCH (subquery-1)",
        "SCAN call_review_figures USING COVERING INDEX call_review_figures_weakest",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
        "SCAN settings",
        "SEARCH f USING COVERING INDEX call_review_figures_best (user_id=?) | SEARCH c USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH f USING COVERING INDEX call_review_figures_weakest (user_id=?) | SEARCH c USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (user_id=? AND started_at>?)",
    },
};

// These lists keep the layout and order of kCardPlansAt10k and differ only in how
// call_review_figures is read across all users. There the table, or its
// call_review_figures_weakest index, is scanned whole; here the plan is a skip-scan of the primary
// key, one started_at range per user. SQLite picks a skip-scan only when the statistics show many
// rows for each value of the skipped column: the row "200970 1001 1 1" in kCardCentreSampled
// estimates 200,970 rows and 1,001 per user_id. Changing that row can therefore change these
// entries, while plans that bind user_id=? read the same in both lists.
inline const std::vector<std::vector<std::string>> kCardPlansAtCardCentre = {
    // team report, a year
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH call_review_figures USING PRIMARY KEY (ANY(user_id) AND started_at>? AND started_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH call_review_figures USING PRIMARY KEY (ANY(user_id) AND started_at>? AND started_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
        "SCAN settings",
        "SEARCH leads USING COVERING INDEX leads_created (created_at>? AND created_at<?)",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_out_created_lead (created_at>? AND created_at<?)",
    },
    // agent's card, a year
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH call_review_figures USING PRIMARY KEY (ANY(user_id) AND started_at>? AND started_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH messages USING COVERING INDEX messages_user_out (ANY(user_id) AND direction=? AND created_at>? AND "
        "created_at<?)",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at>? AND done_at<?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING COVERING INDEX leads_id_owner (id>? AND id<?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
        "COVERING INDEX activities_lead_user_at (lead_id=? AND user_id=? AND created_at>? AND created_at<?) | "
        "CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX calls_lead_user (lead_id=? AND user_id=? AND "
        "started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH m USING COVERING INDEX "
        "messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND created_at>? AND created_at<?)",
        "SEARCH call_review_figures USING PRIMARY KEY (ANY(user_id) AND started_at>? AND started_at<?)",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH leads USING COVERING INDEX leads_id_owner | SCALAR SUBQUERY 2 "
        "| SEARCH leads USING COVERING INDEX leads_id_owner",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
        "user_id=?) LEFT-JOIN",
        "CO-ROUTINE (subquery-1) | SEARCH calls USING COVERING INDEX calls_user_finished (ANY(user_id) AND "
        "started_at>? AND started_at<?) | SEARCH (subquery-1)",
        "SEARCH call_review_figures USING PRIMARY KEY (ANY(user_id) AND started_at>? AND started_at<?)",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?)",
        "SEARCH call_review_marks USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH call_review_figures USING PRIMARY KEY (user_id=? AND started_at>? AND started_at<?) | USE TEMP B-TREE "
        "FOR GROUP BY",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
        "SCAN settings",
        "SEARCH f USING COVERING INDEX call_review_figures_best (user_id=?) | SEARCH c USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH f USING COVERING INDEX call_review_figures_weakest (user_id=?) | SEARCH c USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH calls USING COVERING INDEX calls_user_finished (user_id=? AND started_at>?)",
    },
};

}  // namespace test
