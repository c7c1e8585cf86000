// The plans the hot reads of plans_test.cpp run with, one list per read in the
// order of its table, each plan as EXPLAIN QUERY PLAN's lines joined by " | ".
// When a change of query or index changes a plan on purpose, the failing test
// prints the new lists in this form.
#pragma once

#include <string>
#include <vector>

namespace test {

// Holds the expected SQLite query plans as plain data: the outer vector has one entry per read,
// the inner one a string per plan. This list and kPlansAt100kSampled name the same reads in the
// same order, so a read added, dropped or moved in one needs the same change in the other.
// Neighbouring literals without a comma join into one string, so a long plan may span several
// lines, and a comma lost between two plans would merge them and shorten the list. Repeated plans,
// such as the two "SCAN scripts", are separate entries. Being inline, the vector is one object
// however many sources include the header.
inline const std::vector<std::vector<std::string>> kPlansAt10k = {
    // register's default page
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // text search
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN sqlite_master",
        "CO-ROUTINE (subquery-2) | SCAN lead_search VIRTUAL TABLE INDEX 0:M6 | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SCAN (subquery-2) | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // short search
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // phone search
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN sqlite_master",
        "CO-ROUTINE (subquery-2) | SCAN lead_search VIRTUAL TABLE INDEX 0:M6 | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SCAN (subquery-2) | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // stage filter
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | BLOOM FILTER ON s (key=? AND rowid=?) | SEARCH s USING INDEX "
        "sqlite_autoindex_stages_1 (key=? AND rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | BLOOM FILTER ON s (key=? AND rowid=?) | SEARCH s USING INDEX "
        "sqlite_autoindex_stages_1 (key=? AND rowid=?)",
    },
    // board's open leads by score
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_score | BLOOM FILTER ON s (id=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | BLOOM FILTER ON s (id=?) | SEARCH s USING INTEGER PRIMARY KEY "
        "(rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // lowest score first
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_audience | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // recently updated
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_updated | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by value
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_value | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by name
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_full_name | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR RIGHT "
        "PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by stage change
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_stage_changed_at | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // silent for a week
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_last_contact | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR "
        "RIGHT PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_hot_quiet | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // next action first
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_next_action | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR "
        "RIGHT PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // one lead
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH a USING INDEX activities_lead (lead_id=?) | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH t USING INDEX tasks_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH "
        "u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH m USING INDEX messages_lead (lead_id=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH c USING INDEX calls_finished_lead (lead_id=?) | SEARCH "
        "u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH sc USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "CO-ROUTINE (subquery-2) | COMPOUND QUERY | LEFT-MOST SUBQUERY | SEARCH messages USING COVERING INDEX "
        "messages_lead (lead_id=?) | UNION ALL | SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?) | "
        "SEARCH (subquery-2)",
        "SEARCH calls USING COVERING INDEX calls_unanswered (lead_id=? AND started_at>?) | SCALAR SUBQUERY 1 | SEARCH "
        "calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_lead (lead_id=? AND created_at>?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | USE TEMP B-TREE FOR "
        "ORDER BY",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH calls USING COVERING INDEX calls_lead_user (lead_id=?) | "
        "SCALAR SUBQUERY 2 | SEARCH messages USING COVERING INDEX messages_lead_user_out (lead_id=? AND user_id>?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SCAN pragma_database_list VIRTUAL TABLE INDEX 0:",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
    },
    // events poll, leadership
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH events",
        "SEARCH events USING INTEGER PRIMARY KEY (rowid>?)",
        "SCAN messages USING COVERING INDEX messages_unseen_lead",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at<?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_assignee "
        "(ANY(assignee_id) AND done_at=? AND due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX "
        "leads_stage_callable (stage_id=? AND id=? AND do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c "
        "USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SCAN s | SEARCH l USING INDEX leads_hot_stage (temperature=? AND stage_id=?)",
        "SCAN notices USING INDEX notices_unread",
    },
    // events poll, agent
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH events",
        "SEARCH events USING INTEGER PRIMARY KEY (rowid>?)",
        "SCAN m USING COVERING INDEX messages_unseen_lead | SEARCH l USING COVERING INDEX leads_id_owner (id=? AND "
        "owner_id=? AND rowid=?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (assignee_id=? AND done_at=? AND due_at<?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH t USING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at>? AND due_at<?) | SEARCH l "
        "USING INTEGER PRIMARY KEY (rowid=?) | BLOOM FILTER ON s (key=? AND rowid=?) | SEARCH s USING INDEX "
        "sqlite_autoindex_stages_1 (key=? AND rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SCAN s | MULTI-INDEX OR | INDEX 1 | SEARCH l USING INDEX leads_hot_stage (temperature=? AND stage_id=? AND "
        "owner_id=? AND do_not_contact=?) | INDEX 2 | SEARCH l USING INDEX leads_hot_stage (temperature=? AND "
        "stage_id=? AND owner_id=? AND do_not_contact=?)",
        "SCAN notices USING INDEX notices_unread",
    },
    // call queue, leadership
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_assignee "
        "(ANY(assignee_id) AND done_at=? AND due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX "
        "leads_stage_callable (stage_id=? AND id=? AND do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c "
        "USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SCAN s | SEARCH l USING INDEX leads_hot_stage (temperature=? AND stage_id=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SCAN scripts",
        "SCAN scripts",
    },
    // call queue, agent
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH t USING INDEX tasks_assignee (ANY(assignee_id) AND done_at=? AND due_at>? AND due_at<?) | SEARCH l "
        "USING INTEGER PRIMARY KEY (rowid=?) | BLOOM FILTER ON s (key=? AND rowid=?) | SEARCH s USING INDEX "
        "sqlite_autoindex_stages_1 (key=? AND rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SCAN s | MULTI-INDEX OR | INDEX 1 | SEARCH l USING INDEX leads_hot_stage (temperature=? AND stage_id=? AND "
        "owner_id=? AND do_not_contact=?) | INDEX 2 | SEARCH l USING INDEX leads_hot_stage (temperature=? AND "
        "stage_id=? AND owner_id=? AND do_not_contact=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SCAN scripts",
        "SCAN scripts",
    },
    // open follow-ups
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN t USING INDEX tasks_open_due | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
    },
    // one agent's follow-ups
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH t USING INDEX tasks_assignee_open_first (assignee_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
    },
    // year's overview with the team's scores
    {
        "SCAN s | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN stages | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH activities USING COVERING INDEX activities_stage_history (kind=?)",
        "SCAN calls USING COVERING INDEX calls_finished_lead",
        "SCAN messages USING COVERING INDEX messages_first_touch_at",
        "SCAN activities USING COVERING INDEX activities_first_line",
        "SCAN courses",
        "SCAN l",
        "SCAN leads USING COVERING INDEX leads_id_owner",
        "SEARCH calls USING COVERING INDEX calls_finished_started (started_at>?)",
        "SEARCH messages USING COVERING INDEX messages_out_left (<expr>>?)",
        "SCAN sources",
        "SCAN courses",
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
        "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)",
    },
};

// Kept apart from kPlansAt10k because the planner's choices differ for the same reads. Each read's
// first plan here finds s through sqlite_autoindex_sessions_1 (token=?), where the other list
// scans s. The default page's third plan scans leads_hot_stage instead of leads_stage, the stage
// filter has no BLOOM FILTER step, and the leadership events poll searches tasks_open_due_counted
// (due_at<?) rather than tasks_assignee with ANY(assignee_id). Other plans, such as the lead row
// lookup by rowid, match in both, so a change to a shared query or index may need both lists
// updated, but one list can't simply be copied over the other.
inline const std::vector<std::vector<std::string>> kPlansAt100kSampled = {
    // register's default page
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // text search
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN sqlite_master",
        "CO-ROUTINE (subquery-2) | SCAN lead_search VIRTUAL TABLE INDEX 0:M6 | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SCAN (subquery-2) | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // short search
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // phone search
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN sqlite_master",
        "CO-ROUTINE (subquery-2) | SCAN lead_search VIRTUAL TABLE INDEX 0:M6 | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SCAN (subquery-2) | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // stage filter
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_created | SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=? AND "
        "rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=? "
        "AND rowid=?)",
    },
    // board's open leads by score
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_score | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // lowest score first
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_audience | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // recently updated
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_updated | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by value
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_value | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by name
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_full_name | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR RIGHT "
        "PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // by stage change
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_stage_changed_at | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // silent for a week
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_last_contact | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR "
        "RIGHT PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_hot_quiet | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // next action first
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN l USING INDEX leads_next_action | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | USE TEMP B-TREE FOR "
        "RIGHT PART OF ORDER BY",
        "SCAN l USING COVERING INDEX leads_hot_stage | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
    },
    // one lead
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH a USING INDEX activities_lead (lead_id=?) | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH t USING INDEX tasks_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH "
        "u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH m USING INDEX messages_lead (lead_id=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH c USING INDEX calls_finished_lead (lead_id=?) | SEARCH "
        "u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH sc USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
        "CO-ROUTINE (subquery-2) | COMPOUND QUERY | LEFT-MOST SUBQUERY | SEARCH messages USING COVERING INDEX "
        "messages_lead (lead_id=?) | UNION ALL | SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?) | "
        "SEARCH (subquery-2)",
        "SEARCH calls USING COVERING INDEX calls_unanswered (lead_id=? AND started_at>?) | SCALAR SUBQUERY 1 | SEARCH "
        "calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_lead (lead_id=? AND created_at>?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_lead (lead_id=?)",
        "SEARCH messages USING INDEX messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | USE TEMP B-TREE FOR "
        "ORDER BY",
        "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH calls USING COVERING INDEX calls_lead_user (lead_id=?) | "
        "SCALAR SUBQUERY 2 | SEARCH messages USING COVERING INDEX messages_lead_user_out (lead_id=? AND user_id>?)",
        "SEARCH calls USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SCAN pragma_database_list VIRTUAL TABLE INDEX 0:",
        "SEARCH calls USING COVERING INDEX calls_finished_talk (started_at>?)",
    },
    // events poll, leadership
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH events",
        "SEARCH events USING INTEGER PRIMARY KEY (rowid>?)",
        "SCAN messages USING COVERING INDEX messages_unseen_lead",
        "SEARCH tasks USING COVERING INDEX tasks_open_due_counted (due_at<?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_open_due "
        "(due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX leads_stage_callable (stage_id=? AND id=? AND "
        "do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead "
        "(lead_id=?)",
        "SEARCH l USING COVERING INDEX leads_hot_quiet (temperature=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN notices USING INDEX notices_unread",
    },
    // events poll, agent
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH events",
        "SEARCH events USING INTEGER PRIMARY KEY (rowid>?)",
        "SCAN m USING COVERING INDEX messages_unseen_lead | SEARCH l USING COVERING INDEX leads_id_owner (id=? AND "
        "owner_id=? AND rowid=?)",
        "SEARCH tasks USING COVERING INDEX tasks_assignee (assignee_id=? AND done_at=? AND due_at<?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_open_due "
        "(due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX leads_stage_callable (stage_id=? AND id=? AND "
        "do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead "
        "(lead_id=?)",
        "SEARCH l USING COVERING INDEX leads_hot_quiet (temperature=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN notices USING INDEX notices_unread",
    },
    // call queue, leadership
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_open_due "
        "(due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX leads_stage_callable (stage_id=? AND id=? AND "
        "do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead "
        "(lead_id=?)",
        "SEARCH l USING COVERING INDEX leads_hot_quiet (temperature=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SCAN scripts",
        "SCAN scripts",
    },
    // call queue, agent
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING COVERING INDEX "
        "leads_uncalled_by_id (stage_id=? AND id>?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls_lead ((lead_id,due_at)>(?,?)) | SEARCH l USING INTEGER PRIMARY "
        "KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH t USING COVERING INDEX tasks_open_calls (due_at>? AND due_at<?) | SEARCH l USING INTEGER PRIMARY KEY "
        "(rowid=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH c USING COVERING INDEX calls_unanswered (lead_id>?) | CORRELATED SCALAR SUBQUERY 3 | SEARCH f USING "
        "COVERING INDEX calls_finished_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s "
        "USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING COVERING INDEX "
        "calls_unanswered (lead_id=? AND started_at>?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX "
        "calls_finished_lead (lead_id=?)",
        "SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH t USING INDEX tasks_open_due "
        "(due_at>? AND due_at<?) | SEARCH l USING COVERING INDEX leads_stage_callable (stage_id=? AND id=? AND "
        "do_not_contact=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING COVERING INDEX calls_finished_lead "
        "(lead_id=?)",
        "SEARCH l USING COVERING INDEX leads_hot_quiet (temperature=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | SEARCH so USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH c USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u "
        "USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING COVERING INDEX "
        "messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH t USING "
        "INDEX tasks_open_lead (lead_id=?)",
        "SCAN scripts",
        "SCAN scripts",
    },
    // open follow-ups
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN t USING INDEX tasks_open_due | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | SEARCH u USING "
        "INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
    },
    // one agent's follow-ups
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH t USING INDEX tasks_assignee_open_first (assignee_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) "
        "LEFT-JOIN | SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
    },
    // year's overview with the team's scores
    {
        "SEARCH s USING INDEX sqlite_autoindex_sessions_1 (token=?) | SEARCH u USING INTEGER PRIMARY KEY (rowid=?)",
        "SCAN stages | USE TEMP B-TREE FOR ORDER BY",
        "SEARCH activities USING COVERING INDEX activities_stage_history (kind=?)",
        "SCAN calls USING COVERING INDEX calls_finished_lead",
        "SCAN messages USING COVERING INDEX messages_first_touch_at",
        "SCAN activities USING COVERING INDEX activities_first_line",
        "SCAN courses",
        "SCAN l USING INDEX leads_id_owner",
        "SCAN leads USING COVERING INDEX leads_id_owner",
        "SEARCH calls USING COVERING INDEX calls_finished_started (started_at>?)",
        "SEARCH messages USING COVERING INDEX messages_out_left (<expr>>?)",
        "SCAN sources",
        "SCAN courses",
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
        "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)",
    },
};

}  // namespace test
