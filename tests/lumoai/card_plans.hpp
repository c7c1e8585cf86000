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
inline const std::vector<StatRow> kCardCentreSampled = {};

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

inline const std::vector<std::vector<std::string>> kCardPlansAtCardCentre = {
    // team report, a year
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?) | USE TEMP B-TREE FOR "
        "GROUP BY",
        "SEARCH messages USING INDEX messages_out_created (created_at>? AND created_at<?) | USE TEMP B-TREE FOR GROUP "
        "BY",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING INDEX tasks_done (done_at>? AND done_at<?) | USE TEMP B-TREE FOR GROUP BY",
        "SCAN tasks USING COVERING INDEX tasks_assignee",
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
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?) | USE TEMP B-TREE FOR "
        "GROUP BY",
        "SEARCH messages USING INDEX messages_out_created (created_at>? AND created_at<?) | USE TEMP B-TREE FOR GROUP "
        "BY",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING INDEX tasks_done (done_at>? AND done_at<?) | USE TEMP B-TREE FOR GROUP BY",
        "SCAN tasks USING COVERING INDEX tasks_assignee",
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
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH settings USING INDEX sqlite_autoindex_settings_1 (key=?)",
        "SCAN users",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?) | USE TEMP B-TREE FOR "
        "GROUP BY",
        "SEARCH messages USING INDEX messages_out_created (created_at>? AND created_at<?) | USE TEMP B-TREE FOR GROUP "
        "BY",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING INDEX tasks_done (done_at>? AND done_at<?) | USE TEMP B-TREE FOR GROUP BY",
        "SCAN tasks USING COVERING INDEX tasks_assignee",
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
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND started_at<?) | USE TEMP B-TREE FOR "
        "GROUP BY",
        "SEARCH messages USING INDEX messages_out_created (created_at>? AND created_at<?) | USE TEMP B-TREE FOR GROUP "
        "BY",
        "SEARCH l USING COVERING INDEX leads_owned_stage_changed (stage_id=? AND stage_changed_at>? AND "
        "stage_changed_at<?) | LIST SUBQUERY 1 | SCAN stages | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN "
        "| USE TEMP B-TREE FOR GROUP BY",
        "SEARCH tasks USING INDEX tasks_done (done_at>? AND done_at<?) | USE TEMP B-TREE FOR GROUP BY",
        "SCAN tasks USING COVERING INDEX tasks_assignee",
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
        "CO-ROUTINE (subquery-1) | SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>? AND "
        "started_at<?) | USE TEMP B-TREE FOR GROUP BY | SEARCH (subquery-1)",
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

}  // namespace test
