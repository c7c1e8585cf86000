// The desk at work through a centre that drops connections, loses answers
// after it has done what was asked, answers 500, 503, 429, HTML and bodies
// that cannot be read, at random from a fixed seed. Each round also changes
// the work of earlier rounds, whose requests may still wait for an answer
// that was lost: follow-ups are renamed, reopened and deleted; stages and
// sources are made, renamed, reordered and switched off. Meanwhile the
// centre changes things of its own, as another desk would: new leads with
// follow-ups, follow-ups of the desk's family, some completed later. Every
// cycle pulls too; some refuse the leads list while the follow-ups answer,
// some SMS are refused for good (422), some cycles run in a child process
// killed (SIGKILL) in the middle, after which the workspace is opened again,
// and some meet the engine's stop while the centre answers slowly. The centre keeps a few hundred leads busy, so that a
// walk through its list reads more than one page, and between two pages of a walk it takes leads out of the list
// (archived, merged away, moved to another branch) and puts new ones in. The desk moves the centre's leads it holds to
// other stages and owners and gives them new phones, and the centre changes those leads too, as another desk or its
// staff would: the same field or another one, often while the desk's change still waits; so it goes with the titles and
// due times of the desk's follow-ups, which the centre also completes, some stamped by a node whose clock runs seconds
// fast, some in the very second of the follow-up's last change. Some of the desk's lead changes are made at the centre
// with their answers lost, and the centre then corrects the same field before the desk learns what became of its
// request. Some new leads and follow-ups are listed with a time earlier than changes the centre listed before them
// (seconds to a day). No field but a task's completion takes a value it held before, so that the last write is plain.
// Once the faults stop the outbox drains, and every change stands exactly once at the centre and once on the desk, with
// its latest value at both ends; every field of a lead or follow-up holds the last write of whoever made it (where the
// centre wrote it after the desk's change was captured and before it landed, the centre's value, with a notice); no
// pull has taken back a change of the desk, and no pull ends in the same error twice in a row. CORVANTIS_FAULT_ROUNDS
// sets how many rounds of changes are made, CORVANTIS_FAULT_SEEDS how many seeds are run (from CORVANTIS_FAULT_SEED);
// the suite runs a few short ones, a closing run many more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "centre/centre.hpp"
#include "db/clock.hpp"
#include "db/schema.hpp"
#include "support/fake_centre_catalog.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_leads.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/fake_centre_recordings.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/message_desk.hpp"

namespace {

using db::Json;

constexpr int kRounds = 12;
constexpr int kSeeds = 3;

// A whole number from the environment, else `fallback`.
int setting_or(const char* name, int fallback) {
  const char* asked = std::getenv(name);
  const int parsed = asked ? std::atoi(asked) : 0;
  return parsed > 0 ? parsed : fallback;
}

// What a run met and found, for its closing line.
struct Figures {
  int kills = 0;                   // cycles ended by SIGKILL in the middle
  int stops = 0;                   // cycles stopped as the engine stops, while the centre answered slowly
  int sent_after_stops = 0;        // requests that reached the centre after a stop
  int refused_pages = 0;           // cycles whose leads list was refused while the follow-ups answered
  int refused_sms = 0;             // SMS the centre refused for good
  int reverted = 0;                // desk changes a pull took back
  int duplicates = 0;              // records held twice at either end
  int lost = 0;                    // changes at one end only
  int stopped_pulls = 0;           // pulls of the drain that ended in the error of the pull before them
  int catalog_changes = 0;         // stages and sources made, renamed, reordered and switched off on the desk
  int lead_changes = 0;            // phones, stages and owners the desk gave the centre's leads it holds
  int centre_edits = 0;            // phones, stages and owners of those leads changed at the centre
  int follow_up_changes = 0;       // titles and due times the desk gave its open follow-ups
  int centre_follow_up_edits = 0;  // purposes and due times of those follow-ups changed at the centre
  int centre_completions = 0;      // of those follow-ups completed at the centre
  int fast_stamps = 0;             // of those edits, stamped by a node whose clock runs fast
  int same_second_stamps = 0;      // of those edits, stamped in the second of the follow-up's last change
  int undone_centre = 0;           // centre writes that do not stand though nothing came after them
  int lost_answers_corrected = 0;  // desk lead changes whose answer was lost, then corrected at the centre
  int listed_late = 0;             // centre leads listed with a time earlier than changes already listed
  int follow_ups_listed_late = 0;  // and centre follow-ups of the desk's family
  // Centre writes to a follow-up lost when the desk's push, of a change of
  // another field captured before them, made the follow-up anew from the
  // desk's row before a pull brought them in.
};

// One write of a lead's or follow-up's field, in the run's order of writes; `seen` when the
// desk's row showed the centre's latest value of the field as the desk wrote.
struct FieldWrite {
  Json value;
  int order = 0;
  bool seen = false;
  std::optional<std::int64_t> follow_up;  // the centre's follow-up it went to, for a centre write of one
};
// The last write of each end to one field of a lead or follow-up, and every
// write in order for the failure's text.
struct FieldWrites {
  FieldWrite centre;  // the listed value at first, order 0
  std::optional<FieldWrite> desk;
  std::string history;

  void write_of_desk(FieldWrite write) {
    history += " desk " + write.value.dump() + (write.seen ? " over the centre's value" : " over another") + ";";
    desk = std::move(write);
  }
  void write_of_centre(FieldWrite write) {
    history += " centre " + write.value.dump() + ";";
    centre = std::move(write);
  }
};
constexpr const char* kLeadFields[] = {"phone", "stage", "owner"};
constexpr const char* kFollowUpFields[] = {"title", "due_at"};
// Whether a task is done, as its completion at either end writes it.
constexpr const char* kDone = "done";
// The centre's stages and staff the leads are moved between, by centre id:
// enough that a lead never goes back to a stage or an owner it had.
constexpr std::int64_t kFirstStage = 11;
constexpr std::int64_t kStages = 30;
constexpr std::int64_t kOwners = 30;

// Leads another desk keeps changing at the centre, enough that a walk
// through the list reads more than one page each cycle.
constexpr int kBusyLeads = 250;
constexpr int kBusyChangesPerRound = 110;
constexpr std::int64_t kFirstBusyLead = 30001;
constexpr std::int64_t kFirstArrival = 40001;

// What the centre does between two pages of a desk's walk; kept under the
// lists' mutex, since the centre's threads change the list.
struct CentreMoves {
  std::mt19937 random;
  std::int64_t clock = 0;  // seconds of centre changes so far
  std::int64_t arrivals = 0;
  int left = 0;  // leads taken out of the list between two pages
  std::set<std::int64_t> ever_listed;

  // Every change at the centre is a second after the one before.
  std::string now() { return db::format_instant(*db::parse_instant("2026-12-15T00:00:00Z") + ++clock); }
};

// A lead another desk registered at the centre, changed at `at`.
Json busy_lead(std::int64_t id, const std::string& name, const std::string& at) {
  Json record = fake_centre::centre_lead(id, name, 11, 1, at);
  record["student"]["phone"] = "+9987" + std::to_string(10000000 + id);
  return record;
}

struct FaultInjection : test::MessageDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::RecordingsState> recordings = fake_centre::add_recording_endpoints(centre);
  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
  std::shared_ptr<fake_centre::CatalogState> catalog = fake_centre::add_catalog_endpoints(centre);
  std::shared_ptr<fake_centre::LeadsState> centre_lead_writes = fake_centre::add_lead_endpoints(centre);
  std::filesystem::path folder = test::temp_folder("crm-faults");
  std::string workspace = (folder / "crm.db").string();
  std::optional<centre::CentreConnection> link = centre::connection(*app);
  std::vector<std::int64_t> tasks;
  std::vector<std::int64_t> centre_leads;       // leads another desk registered, by centre id
  std::vector<std::int64_t> centre_follow_ups;  // follow-ups another desk made
  std::vector<std::int64_t> desk_stages;        // stages made on the desk, by local id
  std::vector<std::int64_t> desk_sources;       // sources made on the desk, by local id
  std::mt19937 plan;                            // which round meets what; seeded with the run
  Figures figures;
  CentreMoves moves;                                                             // under lists->mutex
  std::optional<std::string> last_pull_error;                                    // of the drain's pull before
  std::map<std::pair<std::int64_t, std::string>, FieldWrites> lead_writes;       // by centre lead and field
  std::map<std::pair<std::int64_t, std::string>, FieldWrites> follow_up_writes;  // by local task and field
  // The stages and owners (centre ids) each lead has had, by centre lead and field.
  std::map<std::pair<std::int64_t, std::string>, std::set<std::int64_t>> values_held;
  // The desk's change of a centre lead's field in this round, by centre lead and field.
  std::optional<std::pair<std::int64_t, std::string>> desk_edit;
  std::optional<std::int64_t> last_centre_task_edit;  // the task whose follow-up the centre changed last
  std::set<std::int64_t> completed_at_centre;         // tasks whose follow-up the centre completed
  int write_order = 0;

  FaultInjection() {
    fake_centre::list_follow_ups(centre, follow_ups);
    fake_centre::list_catalog(centre, catalog);
    {
      std::lock_guard hold(catalog->mutex);
      for (std::int64_t id = kFirstStage; id < kFirstStage + kStages; ++id)
        catalog->stages[id] = {{"slug", "stage-" + std::to_string(id)},
                               {"name", "Stage " + std::to_string(id)},
                               {"category", "open"},
                               {"position", id},
                               {"is_active", true}};
      catalog->sources[1] = {{"slug", "instagram"}, {"name", "Instagram"}, {"is_active", true}};
      catalog->next_id = 100;
    }
    // The centre's leads written here are the ones its list gives the pulls.
    centre_lead_writes->list = lists;
    centre_lead_writes->listed_at = [this] { return moves.now(); };
    run("UPDATE leads SET app_contact_id = 55, app_installed = 1 WHERE id = ?1", {lead_id});
    // The centre's staff, as the desk knows them, so that it can hand a lead to any of them.
    for (std::int64_t staff = 1; staff <= kOwners; ++staff)
      run("INSERT INTO users (username, password_hash, full_name, role, created_at, external_id) "
          "SELECT 'owner' || ?1, '', 'Owner ' || ?1, 'agent', ?2, 'staff:' || ?1 "
          "WHERE NOT EXISTS (SELECT 1 FROM users WHERE external_id = 'staff:' || ?1)",
          {staff, test::kNow});
    run("DELETE FROM sync_outbox");
    // On disk, so that a process can be killed in the middle of a cycle.
    run("VACUUM INTO '" + workspace + "'");
    app = open_desk(link);
  }
  ~FaultInjection() override {
    {
      std::lock_guard hold(lists->mutex);
      lists->before_page = nullptr;  // the centre answers on until it is gone
    }
    {
      std::lock_guard hold(centre_lead_writes->mutex);
      centre_lead_writes->listed_at = nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // One round of a manager's work on the family: a follow-up (every other one
  // done at once), a note, a finished call with its recording, an SMS and an
  // app message.
  void work(int round) {
    const std::string n = std::to_string(round);
    const std::int64_t task = insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 1, 1, ?2, '2026-12-20T09:00:00Z', ?3)",
        {lead_id, "Call back " + n, test::kNow});
    tasks.push_back(task);
    desk_done_write(task, round % 2 == 0);
    change_earlier_follow_ups(round);
    insert(
        "INSERT INTO activities (lead_id, user_id, kind, direction, title, body, created_at) "
        "VALUES (?1, 1, 'note', 'out', 'Note', ?2, ?3)",
        {lead_id, "Spoke to the mother, round " + n, test::kNow});
    const std::int64_t call = insert(
        "INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome) "
        "VALUES (?1, 1, '2026-12-14T09:50:00Z', '2026-12-14T09:52:00Z', 120, 'interested')",
        {lead_id});
    const auto file = folder / ("call-" + n + ".webm");
    std::ofstream(file, std::ios::binary) << "RIFF-audio-" << n;
    run("INSERT INTO recordings (call_id, local_path, status, duration_sec, created_at, updated_at) "
        "VALUES (?1, ?2, 'local', 120, ?3, ?3)",
        {call, file.string(), test::kNow});
    queue("sms", sms_text(round).c_str());
    queue("app", ("See you at five, round " + n).c_str());
  }

  static std::string sms_text(int round) { return "Trial lesson at five, round " + std::to_string(round); }

  // The workspace file opened as the program opens it at start-up, linked
  // to the centre with the administrator's key. What is killed here is a
  // process, never the machine: the file's writes need not wait for the
  // disk, which kept a run on a busy machine at a second a cycle.
  std::shared_ptr<db::App> open_desk(std::optional<centre::CentreConnection> linked) {
    auto conn = test::must(db::open_connection(workspace));
    test::must(db::execute_batch(*conn, "PRAGMA synchronous = OFF"));
    test::migrate_with_outbox(*conn);
    auto desk_app = std::make_shared<db::App>(std::string(), std::move(conn));
    centre::set_mode(*desk_app, "centre");
    centre::set_connection(*desk_app, std::move(linked));
    centre::remember_key(*desk_app, 1, "key-1", centre::Role::admin);
    return desk_app;
  }

  // What another desk does at the centre in a round: registers a lead with a
  // follow-up, adds a follow-up for the desk's family, and completes one it
  // made earlier.
  void centre_work(int round) {
    const Json staff = {{"kind", "staff"}, {"id", 1}};
    const std::int64_t lead = 7000 + round;
    Json record;
    bool late = false;
    {
      std::lock_guard hold(lists->mutex);
      const std::string now = moves.now();
      late = std::uniform_int_distribution<int>(0, 2)(plan) == 0;
      record = fake_centre::centre_lead(lead, "Centre family " + std::to_string(round), 11, 1,
                                        late ? earlier_than(now) : now);
      record["student"]["phone"] = "+9989" + std::to_string(10000000 + round);
      moves.ever_listed.insert(lead);
      change_busy_leads(round);
    }
    centre_lead_writes->add_listed(record);
    for (const char* field : kLeadFields) {
      const Json listed = centre_field(lead, field);
      lead_writes[{lead, field}].centre.value = listed;
      if (listed.is_number_integer()) values_held[{lead, field}].insert(listed.get<std::int64_t>());
    }
    centre_leads.push_back(lead);
    const std::string n = std::to_string(round);
    // A late lead comes alone: its follow-up would bring it in by itself.
    if (!late)
      centre_follow_ups.push_back(
          follow_ups->add(std::to_string(lead), "Welcome call " + n, "2026-12-21T09:00:00+00:00", staff));
    const bool check_late = std::uniform_int_distribution<int>(0, 2)(plan) == 0;
    figures.follow_ups_listed_late += check_late ? 1 : 0;
    centre_follow_ups.push_back(
        follow_ups->add("4021", "Centre check " + n, "2026-12-22T09:00:00+00:00", staff, check_late ? lateness() : 0));
    if (centre_follow_ups.size() > 4 && round % 2 == 1)
      follow_ups->complete(centre_follow_ups[centre_follow_ups.size() - 5]);
  }

  // A time 2 s to a day before `now`: one time in three, another desk's
  // new lead is listed with a time earlier than changes the centre listed
  // before it, as a save stamped before it committed (seconds or minutes),
  // or a lead restored or moved into the desk's branch (up to a day), is
  // listed. The ones past the window behind the mark come with the walk of
  // the whole list after a start.
  std::string earlier_than(const std::string& now) {
    ++figures.listed_late;
    return db::format_instant(*db::parse_instant(now) - lateness());
  }
  // How late a record is listed, in seconds: as often a few seconds or
  // minutes as up to a day.
  int lateness() {
    return std::uniform_int_distribution<int>(0, 1)(plan) == 0 ? std::uniform_int_distribution<int>(2, 300)(plan)
                                                               : std::uniform_int_distribution<int>(301, 86400)(plan);
  }

  // A field of centre lead `lead` as the centre holds it: the student's
  // phone, the stage's centre id, the owner's staff id (null when none).
  Json centre_field(std::int64_t lead, const std::string& field) {
    const Json held = centre_lead_writes->lead(lead);
    if (field == "stage") return held["stage"]["id"];
    if (field == "owner") return held["owner"].is_object() ? held["owner"]["id"] : Json();
    return centre_lead_writes->student(held["student_id"].get<std::int64_t>())["phone"];
  }
  // The same field as the desk holds it (null when the lead is not there).
  Json desk_field(std::int64_t lead, const std::string& field) {
    const Json row = query(
        "SELECT l.phone, s.external_id AS stage, u.external_id AS owner FROM leads l "
        "LEFT JOIN stages s ON s.id = l.stage_id LEFT JOIN users u ON u.id = l.owner_id WHERE l.external_id = ?1",
        {std::to_string(lead)});
    if (row.empty()) return Json();
    const Json& value = row[0][field];
    if (field == "phone" || !value.is_string()) return value;
    const std::string text = value.get<std::string>();
    return std::stoll(field == "owner" ? text.substr(text.find(':') + 1) : text);
  }

  // A lead field's changes in a round: two times in three the desk changes
  // the phone, stage or owner of one of the centre's leads it holds; then
  // the centre changes the phone, stage or owner of one of its leads twice,
  // each time two times in three, every other time of the lead the desk just
  // changed.
  void lead_field_work() {
    std::vector<std::int64_t> held;
    for (const std::int64_t lead : centre_leads)
      if (count("SELECT COUNT(*) FROM leads WHERE external_id = ?1", {std::to_string(lead)}) == 1) held.push_back(lead);
    const auto one_of = [&](const std::vector<std::int64_t>& leads) {
      return leads[std::uniform_int_distribution<std::size_t>(0, leads.size() - 1)(plan)];
    };
    const auto often = [&] { return std::uniform_int_distribution<int>(0, 2)(plan) != 0; };
    const auto any_field = [&] {
      return kLeadFields[std::uniform_int_distribution<std::size_t>(0, std::size(kLeadFields) - 1)(plan)];
    };
    std::optional<std::int64_t> edited;
    desk_edit.reset();
    if (!held.empty() && often()) {
      edited = one_of(held);
      const std::string field = any_field();
      if (desk_write(*edited, field)) desk_edit = {*edited, field};
    }
    for (int edit = 0; edit < 2; ++edit) {
      if (!often()) continue;
      const std::int64_t lead =
          edited && std::uniform_int_distribution<int>(0, 1)(plan) == 0 ? *edited : one_of(centre_leads);
      centre_edit(lead, any_field());
    }
  }

  // A stage or owner (centre id) lead `lead` has never had; none when it has had them all.
  std::optional<std::int64_t> fresh_value(std::int64_t lead, const std::string& field) {
    const std::int64_t first = field == "stage" ? kFirstStage : 1;
    const std::int64_t last = first + (field == "stage" ? kStages : kOwners) - 1;
    std::set<std::int64_t>& had = values_held[{lead, field}];
    std::vector<std::int64_t> unused;
    for (std::int64_t id = first; id <= last; ++id)
      if (!had.count(id)) unused.push_back(id);
    if (unused.empty()) return std::nullopt;
    const std::int64_t picked = unused[std::uniform_int_distribution<std::size_t>(0, unused.size() - 1)(plan)];
    had.insert(picked);
    return picked;
  }

  // The desk changes a field of the centre's lead `lead`: a phone never
  // given before, a stage or owner the lead never had. The write is `seen`
  // when the desk's row showed what the centre holds as it wrote.
  // Whether the desk wrote.
  bool desk_write(std::int64_t lead, const std::string& field) {
    Json value;
    Json column_value;
    if (field == "phone") {
      value = "+99893" + std::to_string(1000000 + write_order + 1);
    } else {
      const auto fresh = fresh_value(lead, field);
      if (!fresh) return false;
      value = *fresh;
      column_value = field == "stage"
                         ? query("SELECT id FROM stages WHERE external_id = ?1", {std::to_string(*fresh)})
                         : query("SELECT id FROM users WHERE external_id = ?1", {"staff:" + std::to_string(*fresh)});
      if (column_value.empty()) return false;  // not pulled yet
      column_value = column_value[0]["id"];
    }
    const bool seen = desk_field(lead, field) == centre_field(lead, field);
    lead_writes[{lead, field}].write_of_desk(FieldWrite{value, ++write_order, seen});
    if (field == "phone")
      run("UPDATE leads SET phone = ?1 WHERE external_id = ?2", {value.get<std::string>(), std::to_string(lead)});
    else
      run("UPDATE leads SET " + field + "_id = ?1 WHERE external_id = ?2",
          {column_value.get<std::int64_t>(), std::to_string(lead)});
    ++figures.lead_changes;
    return true;
  }

  // The request that carries a desk change of `field` of centre lead `lead`.
  std::pair<std::string, std::string> request_of_change(std::int64_t lead, const std::string& field) {
    if (field == "phone") return {"PATCH", "/students/" + centre_lead_writes->lead(lead)["student_id"].dump() + "/"};
    return {"POST", "/crm/leads/" + std::to_string(lead) + (field == "stage" ? "/transition/" : "/owner/")};
  }

  // One time in three the desk's lead change of this round is applied at the
  // centre and its answer lost (dropped, garbled, or a gateway's 504); the
  // centre then corrects the same field (after the round's cycle, see
  // correct_lost_change) while the desk still waits to learn what became of it.
  bool lose_answer_of_desk_edit() {
    if (!desk_edit || std::uniform_int_distribution<int>(0, 2)(plan) != 0) return false;
    constexpr fake_centre::AfterFault kFaults[] = {fake_centre::AfterFault::lose_reply,
                                                   fake_centre::AfterFault::garble_body,
                                                   fake_centre::AfterFault::gateway_timeout};
    const auto [method, path] = request_of_change(desk_edit->first, desk_edit->second);
    centre.script_after(method, path, kFaults[std::uniform_int_distribution<int>(0, 2)(plan)]);
    return true;
  }
  void correct_lost_change() {
    centre_edit(desk_edit->first, desk_edit->second);
    ++figures.lost_answers_corrected;
  }

  void centre_edit(std::int64_t lead, const std::string& field) {
    Json value;
    if (field == "phone") {
      value = "+99894" + std::to_string(1000000 + write_order + 1);
      const std::int64_t student = centre_lead_writes->lead(lead)["student_id"].get<std::int64_t>();
      centre_lead_writes->change_student(student, {{"phone", value}});
      centre_lead_writes->touch_lead(lead);  // the lead's page shows its student
    } else if (const auto fresh = fresh_value(lead, field); !fresh) {
      return;
    } else if (field == "stage") {
      value = *fresh;
      centre_lead_writes->change_lead(lead, {{"stage", {{"id", value}}}});
    } else {
      value = *fresh;
      const std::string name = "Owner " + value.dump();
      centre_lead_writes->change_lead(lead, {{"owner", {{"kind", "staff"}, {"id", value}, {"display_name", name}}}});
    }
    lead_writes[{lead, field}].write_of_centre(FieldWrite{value, ++write_order});
    ++figures.centre_edits;
  }

  // The desk's open tasks whose follow-up is pending at the centre, by local id.
  std::vector<std::int64_t> tasks_pending_at_centre() {
    const auto held = follow_ups->stored();
    std::vector<std::int64_t> found;
    for (const Json& row :
         query("SELECT id, external_id FROM tasks WHERE done_at IS NULL AND external_id IS NOT NULL")) {
      const auto standing = held.find(std::stoll(row["external_id"].get<std::string>()));
      if (standing != held.end() && standing->second.status == "pending") found.push_back(row["id"]);
    }
    return found;
  }

  // A follow-up field of task `task` as the centre holds it in the follow-up
  // that stands for the task: its purpose, or its due time in Unix seconds.
  Json centre_follow_up_field(std::int64_t task, const std::string& field) {
    const Json row = query("SELECT external_id FROM tasks WHERE id = ?1", {task});
    if (row.empty() || !row[0]["external_id"].is_string()) return Json();
    const auto held = follow_ups->stored();
    const auto found = held.find(std::stoll(row[0]["external_id"].get<std::string>()));
    if (found == held.end()) return Json();
    if (field == "title") return found->second.purpose;
    if (field == kDone) return found->second.status == "completed";
    return db::parse_instant(found->second.due_at).value_or(0);
  }
  // The same field as the desk's task holds it.
  Json desk_follow_up_field(std::int64_t task, const std::string& field) {
    const Json row = query("SELECT title, due_at, done_at FROM tasks WHERE id = ?1", {task});
    if (row.empty()) return Json();
    if (field == "title") return row[0]["title"];
    if (field == kDone) return !row[0]["done_at"].is_null();
    return db::parse_instant(row[0]["due_at"].get<std::string>()).value_or(0);
  }

  // A title or due time (Unix seconds) never given before; due times lie ahead.
  Json fresh_follow_up_value(const std::string& field, const char* by) {
    const int order = write_order + 1;
    if (field == "title") return std::string("Follow-up written by the ") + by + " " + std::to_string(order);
    return *db::parse_instant("2027-02-01T09:00:00Z") + 60 * order;
  }

  // The desk completes task `task`, or opens it again.
  void desk_done_write(std::int64_t task, bool done) {
    const bool seen = desk_follow_up_field(task, kDone) == centre_follow_up_field(task, kDone);
    follow_up_writes[{task, kDone}].write_of_desk(FieldWrite{done, ++write_order, seen});
    run("UPDATE tasks SET done_at = CASE WHEN ?1 THEN ?2 END WHERE id = ?3", {done, test::kNow, task});
  }

  void desk_follow_up_write(std::int64_t task, const std::string& field, const Json& value) {
    const bool seen = desk_follow_up_field(task, field) == centre_follow_up_field(task, field);
    follow_up_writes[{task, field}].write_of_desk(FieldWrite{value, ++write_order, seen});
    if (field == "title")
      run("UPDATE tasks SET title = ?1 WHERE id = ?2", {value.get<std::string>(), task});
    else
      run("UPDATE tasks SET due_at = ?1 WHERE id = ?2", {db::format_instant(value.get<std::int64_t>()), task});
  }

  // A follow-up field's changes in a round, as with the leads' fields: two
  // times in three the desk gives one of its open follow-ups that stand at
  // the centre a new title or due time; then the centre changes the purpose
  // or due time of one of them, or completes it, two times in three, every
  // other time of the follow-up the desk just changed.
  void follow_up_field_work() {
    const auto pending = tasks_pending_at_centre();
    if (pending.empty()) return;
    const auto one_of = [&] {
      return pending[std::uniform_int_distribution<std::size_t>(0, pending.size() - 1)(plan)];
    };
    const auto often = [&] { return std::uniform_int_distribution<int>(0, 2)(plan) != 0; };
    const auto any_field = [&] { return std::string(kFollowUpFields[std::uniform_int_distribution<int>(0, 1)(plan)]); };
    std::optional<std::int64_t> edited;
    if (often()) {
      edited = one_of();
      const std::string field = any_field();
      desk_follow_up_write(*edited, field, fresh_follow_up_value(field, "desk"));
      ++figures.follow_up_changes;
    }
    if (!often()) return;
    const fake_centre::Clock clock = any_clock();
    std::int64_t task = edited && std::uniform_int_distribution<int>(0, 1)(plan) == 0 ? *edited : one_of();
    // A second change in the second of the last one: most often to the
    // follow-up the centre changed last, which the desk may have read in it.
    if (clock == fake_centre::Clock::same_second && last_centre_task_edit &&
        std::find(pending.begin(), pending.end(), *last_centre_task_edit) != pending.end())
      task = *last_centre_task_edit;
    if (std::uniform_int_distribution<int>(0, 4)(plan) == 0)
      centre_completes(task, clock);
    else
      centre_follow_up_edit(task, any_field(), clock);
    last_centre_task_edit = task;
  }

  fake_centre::Clock any_clock() {
    switch (std::uniform_int_distribution<int>(0, 3)(plan)) {
      case 0:
        ++figures.fast_stamps;
        return fake_centre::Clock::fast;
      case 1:
        ++figures.same_second_stamps;
        return fake_centre::Clock::same_second;
      default:
        return fake_centre::Clock::right;
    }
  }

  std::int64_t follow_up_of(std::int64_t task) {
    return std::stoll(
        query("SELECT external_id FROM tasks WHERE id = ?1", {task})[0]["external_id"].get<std::string>());
  }

  void centre_follow_up_edit(std::int64_t task, const std::string& field, fake_centre::Clock clock) {
    const Json value = fresh_follow_up_value(field, "centre");
    const std::int64_t at_centre = follow_up_of(task);
    if (field == "title")
      follow_ups->change(at_centre, {{"purpose", value}}, clock);
    else
      follow_ups->change(at_centre, {{"due_at", db::format_instant(value.get<std::int64_t>())}}, clock);
    follow_up_writes[{task, field}].write_of_centre(FieldWrite{value, ++write_order, false, at_centre});
    ++figures.centre_follow_up_edits;
  }

  // The centre completes a follow-up. Where the desk's own completion of it
  // is on its way (sent, its answer not read, the task opened again since),
  // this completion is the very one the desk asked for as far as the desk can
  // tell: no answer says which of the two the centre carried out. The desk's
  // opening again then stands, on a new follow-up; the completed one stays so.
  void centre_completes(std::int64_t task, fake_centre::Clock clock) {
    const std::int64_t at_centre = follow_up_of(task);
    follow_ups->complete(at_centre, clock);
    const bool desk_completion_on_its_way =
        count("SELECT COUNT(*) FROM sync_request_keys WHERE tbl = 'tasks' AND row_id = ?1 AND request = 'complete'",
              {task}) > 0;
    if (!desk_completion_on_its_way)
      follow_up_writes[{task, kDone}].write_of_centre(FieldWrite{true, ++write_order, false, at_centre});
    completed_at_centre.insert(task);
    ++figures.centre_follow_up_edits;
    ++figures.centre_completions;
  }

  // A field holds the last write of whoever made it, alike at both ends: the
  // centre's where it wrote last; the desk's where it wrote last over the
  // centre's value it showed (or the centre never wrote the field); where the
  // desk wrote over a value the centre had changed meanwhile, either, the
  // centre's only with a notice (`told`) that the desk's change was not sent.
  void expect_field_holds(const FieldWrites& writes, const Json& at_centre, const Json& on_desk,
                          const std::function<std::int64_t()>& told) {
    SCOPED_TRACE("centre " + at_centre.dump() + ", desk " + on_desk.dump() + "; writes:" + writes.history);
    if (!writes.desk || writes.centre.order > writes.desk->order) {
      if (at_centre == writes.centre.value && on_desk == writes.centre.value) return;
      ++figures.undone_centre;
      ADD_FAILURE() << "the centre's last write " << writes.centre.value.dump() << " was undone";
      return;
    }
    const Json& desk_value = writes.desk->value;
    const bool centre_never_wrote = writes.centre.order == 0 && writes.centre.value.is_null();
    if (writes.desk->seen || centre_never_wrote) {
      if (at_centre != desk_value || on_desk != desk_value) {
        ++figures.reverted;
        ADD_FAILURE() << "the desk's last write " << desk_value.dump() << " does not stand";
      }
      return;
    }
    EXPECT_EQ(at_centre, on_desk);
    EXPECT_TRUE(at_centre == desk_value || at_centre == writes.centre.value);
    // Earlier clashes over the field may have told the person before.
    if (at_centre == writes.centre.value) {
      EXPECT_GE(told(), 1);
    }
  }

  // Each field of the centre's leads the run wrote holds its last write. A
  // move the centre answered with a conflict it did not explain is told as
  // the lead staying where the centre has it.
  void expect_lead_fields_hold() {
    for (const auto& [key, writes] : lead_writes) {
      const auto& [lead, field] = key;
      SCOPED_TRACE(
          "lead " + std::to_string(lead) + " " + field + ", notices " +
          query("SELECT n.title, n.body FROM notices n JOIN leads l ON l.id = n.lead_id WHERE l.external_id = ?1",
                {std::to_string(lead)})
              .dump());
      expect_field_holds(writes, centre_field(lead, field), desk_field(lead, field), [&, lead = lead, &field = field] {
        return count(
            "SELECT COUNT(*) FROM notices n JOIN leads l ON l.id = n.lead_id WHERE l.external_id = ?1 "
            "AND (n.body LIKE 'The %' || ?2 || '% changed at the centre meanwhile%' "
            "OR (?2 = 'stage' AND n.title LIKE '% stays where the centre has them'))",
            {std::to_string(lead), field});
      });
    }
  }

  // And so does each field of the desk's follow-ups still open; a done
  // follow-up cannot be renamed or moved at the centre.
  void expect_follow_up_fields_hold() {
    for (const auto& [key, writes] : follow_up_writes) {
      const auto& [task, field] = key;
      if (count("SELECT COUNT(*) FROM tasks WHERE id = ?1", {task}) == 0) continue;  // deleted on the desk
      const bool open = count("SELECT COUNT(*) FROM tasks WHERE id = ?1 AND done_at IS NULL", {task}) == 1;
      if (field != kDone && !open) continue;
      SCOPED_TRACE("task " + std::to_string(task) + " " + field);
      const std::string words = field == "title" ? "title" : "due time";
      expect_field_holds(writes, centre_follow_up_field(task, field), desk_follow_up_field(task, field),
                         [&, task = task, &field = field] {
                           return count(
                               "SELECT COUNT(*) FROM notices n JOIN tasks t ON t.lead_id = n.lead_id WHERE t.id = ?1 "
                               "AND (n.body LIKE 'The %' || ?2 || '% changed at the centre meanwhile%' "
                               "OR (?3 AND n.title LIKE 'The completion of follow-up % was not kept'))",
                               {task, words, field == kDone});
                         });
    }
  }

  // The desk's own stages and sources in a round: every third round makes
  // one of each; the one made before is renamed; every other round the two
  // newest stages swap places; every fourth round the oldest stage goes and
  // the oldest source is switched off.
  void catalog_work(int round) {
    const std::string n = std::to_string(round);
    const auto change = [&](const std::string& sql, db::Params values) {
      run(sql, std::move(values));
      ++figures.catalog_changes;
    };
    if (round % 3 == 1) {
      desk_stages.push_back(insert("INSERT INTO stages (key, name, position, kind) VALUES (?1, ?2, ?3, 'open')",
                                   {"deskstage" + n, "Desk stage " + n, 100 + round}));
      desk_sources.push_back(insert("INSERT INTO sources (key, name, kind) VALUES (?1, ?2, 'web')",
                                    {"desksource" + n, "Desk source " + n}));
      figures.catalog_changes += 2;
    }
    const auto live = [&](const char* table, const std::vector<std::int64_t>& made) {
      std::vector<std::int64_t> found;
      for (const std::int64_t id : made)
        if (count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id = ?1", {id}) == 1) found.push_back(id);
      return found;
    };
    const auto stages = live("stages", desk_stages);
    const auto sources = live("sources", desk_sources);
    if (stages.size() >= 2)
      change("UPDATE stages SET name = ?1 WHERE id = ?2",
             {"Desk stage renamed in round " + n, stages[stages.size() - 2]});
    if (sources.size() >= 2)
      change("UPDATE sources SET name = ?1 WHERE id = ?2",
             {"Desk source renamed in round " + n, sources[sources.size() - 2]});
    if (round % 2 == 0 && stages.size() >= 2)
      change(
          "UPDATE stages SET position = CASE id WHEN ?1 THEN (SELECT position FROM stages WHERE id = ?2) "
          "ELSE (SELECT position FROM stages WHERE id = ?1) END WHERE id IN (?1, ?2)",
          {stages[stages.size() - 1], stages[stages.size() - 2]});
    if (round % 4 == 0 && stages.size() >= 3) change("DELETE FROM stages WHERE id = ?1", {stages.front()});
    if (round % 4 == 0 && sources.size() >= 3) change("UPDATE sources SET active = 0 WHERE id = ?1", {sources.front()});
  }

  // The desk's own stages and sources as they stand: name, switched on, and
  // the order of the stages.
  Json own_catalog() {
    Json held = Json::object();
    Json order = Json::array();
    for (const Json& row : query("SELECT id FROM stages ORDER BY position, id"))
      if (std::ranges::find(desk_stages, row["id"].get<std::int64_t>()) != desk_stages.end())
        order.push_back(row["id"]);
    held["stage order"] = order;
    for (const std::int64_t id : desk_stages) {
      const Json row = query("SELECT name FROM stages WHERE id = ?1", {id});
      if (!row.empty()) held["stage " + std::to_string(id)] = row[0];
    }
    for (const std::int64_t id : desk_sources) {
      const Json row = query("SELECT name, active FROM sources WHERE id = ?1", {id});
      if (!row.empty()) held["source " + std::to_string(id)] = row[0];
    }
    return held;
  }

  // The centre's items of one slug.
  static std::vector<Json> with_slug(const std::map<std::int64_t, Json>& items, const std::string& slug) {
    std::vector<Json> found;
    for (const auto& [id, item] : items)
      if (item.value("slug", Json()) == Json(slug)) {
        found.push_back(item);
        found.back()["id"] = id;
      }
    return found;
  }

  // Each stage and source the desk made stands once at the centre, with the
  // desk's latest name, switched on exactly while it is on the desk; the
  // stages the desk holds keep the desk's order at the centre.
  void expect_catalog_matches() {
    std::lock_guard hold(catalog->mutex);
    for (const auto& [table, made, items, active_sql] :
         {std::tuple{"stages", &desk_stages, &catalog->stages, "1"},
          std::tuple{"sources", &desk_sources, &catalog->sources, "active"}}) {
      for (const std::int64_t id : *made) {
        const Json row = query(
            std::string("SELECT key, name, external_id, ") + active_sql + " AS active FROM " + table + " WHERE id = ?1",
            {id});
        SCOPED_TRACE(std::string(table) + " " + std::to_string(id) + " " + (row.empty() ? "gone" : row[0].dump()));
        if (row.empty()) continue;  // checked below: nothing of it stays switched on
        const auto standing = with_slug(*items, row[0]["key"].get<std::string>());
        if (standing.size() != 1) {
          standing.empty() ? ++figures.lost : ++figures.duplicates;
          ADD_FAILURE() << "made " << standing.size() << " times at the centre";
          continue;
        }
        EXPECT_EQ(row[0]["external_id"], standing[0]["id"].dump());
        EXPECT_EQ(standing[0]["name"], row[0]["name"]);
        EXPECT_EQ(standing[0].value("is_active", true), row[0]["active"] == true || row[0]["active"] == 1);
      }
    }
    // A stage deleted on the desk is switched off at the centre.
    for (const auto& [id, item] : catalog->stages) {
      const Json local = query("SELECT id FROM stages WHERE external_id = ?1", {std::to_string(id)});
      if (local.empty()) {
        EXPECT_EQ(item.value("is_active", true), false) << item.dump();
      }
    }
    std::vector<std::int64_t> centre_order;
    for (const Json& row : query("SELECT external_id FROM stages WHERE external_id IS NOT NULL ORDER BY position, id"))
      centre_order.push_back(
          catalog->stages.at(std::stoll(row["external_id"].get<std::string>())).value("position", 0));
    EXPECT_TRUE(std::is_sorted(centre_order.begin(), centre_order.end())) << Json(centre_order).dump();
  }

  // The busy leads at the start, changed long before the first pull.
  void list_busy_leads() {
    std::lock_guard hold(lists->mutex);
    for (std::int64_t id = kFirstBusyLead; id < kFirstBusyLead + kBusyLeads; ++id) {
      lists->leads.push_back(busy_lead(id, "Busy family " + std::to_string(id), moves.now()));
      moves.ever_listed.insert(id);
    }
  }

  // Another desk renames some of the busy leads still listed (under lists->mutex).
  void change_busy_leads(int round) {
    std::vector<Json*> busy;
    for (Json& lead : lists->leads)
      if (lead.at("id").get<std::int64_t>() >= kFirstBusyLead) busy.push_back(&lead);
    std::shuffle(busy.begin(), busy.end(), moves.random);
    busy.resize(std::min<std::size_t>(busy.size(), kBusyChangesPerRound));
    for (Json* lead : busy) {
      (*lead)["student"]["full_name"] = "Busy family " + (*lead).at("id").dump() + ", round " + std::to_string(round);
      (*lead)["updated_at"] = moves.now();
    }
  }

  // Between two pages of a walk through the leads the centre takes one of
  // its newest hundred busy leads out of the list (one time in two), or
  // lists a new one, or neither (under lists->mutex, on the centre's thread).
  void move_between_pages(std::vector<Json>& leads, const fake_centre::Request& request) {
    if (request.path != "/crm/leads/" || request.query_number("page", 1) < 2) return;
    switch (std::uniform_int_distribution<int>(0, 3)(moves.random)) {
      case 0:
      case 1: {
        std::vector<std::size_t> newest;
        for (std::size_t i = 0; i < leads.size(); ++i)
          if (leads[i].at("id").get<std::int64_t>() >= kFirstBusyLead) newest.push_back(i);
        std::sort(newest.begin(), newest.end(), [&](std::size_t a, std::size_t b) {
          return leads[a].at("updated_at").get<std::string>() > leads[b].at("updated_at").get<std::string>();
        });
        newest.resize(std::min<std::size_t>(newest.size(), 100));
        if (newest.empty()) return;
        const std::size_t leaving =
            newest[std::uniform_int_distribution<std::size_t>(0, newest.size() - 1)(moves.random)];
        leads.erase(leads.begin() + static_cast<std::ptrdiff_t>(leaving));
        ++moves.left;
        return;
      }
      case 2: {
        const std::int64_t id = kFirstArrival + moves.arrivals++;
        leads.push_back(busy_lead(id, "Arrived family " + std::to_string(id), moves.now()));
        moves.ever_listed.insert(id);
        return;
      }
      default:
        return;
    }
  }

  // Second changes to the follow-ups of the last rounds, whose first requests
  // may have lost their answers: the previous one renamed, the one before it
  // reopened when done (else completed), the one before that deleted.
  void change_earlier_follow_ups(int round) {
    const auto earlier = [&](std::size_t back) -> std::optional<std::int64_t> {
      if (tasks.size() <= back) return std::nullopt;
      const std::int64_t task = tasks[tasks.size() - 1 - back];
      if (count("SELECT COUNT(*) FROM tasks WHERE id = ?1", {task}) == 0) return std::nullopt;
      return task;
    };
    if (const auto renamed = earlier(1))
      desk_follow_up_write(*renamed, "title", "Call back, renamed in round " + std::to_string(round));
    if (const auto toggled = earlier(2)) desk_done_write(*toggled, !desk_follow_up_field(*toggled, kDone).get<bool>());
    if (round % 3 == 0)
      if (const auto deleted = earlier(3)) run("DELETE FROM tasks WHERE id = ?1", {*deleted});
  }

  // The waits of every backoff over, as the time a real desk waits would end them.
  void end_waits() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    run("UPDATE recordings SET next_try_at = NULL");
  }
  // What the sync thread does in a cycle's time: the push, the messages pass
  // (one message a pass), the uploads and the pull. A failed step is the
  // centre's fault here and is tried again next time.
  // Gives the pull's failure text, none when it ended well.
  static std::optional<std::string> cycle(db::App& desk) {
    (void)crm_sync::push_outbox(desk);
    for (int i = 0; i < 4; ++i) (void)crm_sync::send_queued_messages(desk);
    (void)crm_sync::upload_recordings(desk);
    const auto pulled = crm_sync::pull_centre(desk);
    if (pulled.ok()) return std::nullopt;
    return pulled.error().printed();
  }
  std::optional<std::string> sync_once() {
    end_waits();
    // Every list is read each cycle here; the whole lists are walked again
    // only after a start (a killed cycle), as the program walks them.
    {
      auto status = crm_sync::sync_status().lock();
      *status = crm_sync::SyncStatus{.walked_whole_at = std::move(status->walked_whole_at)};
    }
    return cycle(*app);
  }
  // A cycle of the drain: its pull may fail once, never twice alike.
  void drain_once() {
    const auto failed = sync_once();
    if (failed && failed == last_pull_error) {
      ++figures.stopped_pulls;
      ADD_FAILURE() << "the pull ended twice in a row in: " << *failed;
    }
    last_pull_error = failed;
  }

  // A cycle run by another process on the same workspace, killed outright
  // once the centre has seen `requests` of its requests; then the workspace
  // is opened again, as after a crash.
  void killed_cycle(std::size_t requests) {
    end_waits();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    const std::size_t before = centre.request_count();
    // The child reaches the centre under a name of its own, so that it opens
    // connections of its own: one left half-read by the kill must never be
    // taken up by this process.
    auto own_name = link;
    own_name->base = "http://killed-desk.localhost:" + std::to_string(centre.port()) + "/api/v1";
    const pid_t child = ::fork();
    if (child == 0) {
      (void)cycle(*open_desk(own_name));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(test::wait_until([&] {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      return ended || centre.request_count() >= before + requests;
    }));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ++figures.kills;
    }
    app = open_desk(link);
  }

  // A cycle that meets the engine's stop: the centre does what its
  // `requests`-th request asks but is slow to answer it, and then the desk
  // holds its requests back, as a stop does; the request on the wire is given
  // up within seconds (not after the centre's minute), nothing more is sent,
  // and its key is kept. The hold then ends, as at the next start.
  void stopped_cycle(std::size_t requests) {
    end_waits();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    const std::size_t before = centre.request_count();
    std::atomic<bool> ended{false};
    centre.set_delay(std::chrono::seconds(60), before + requests);
    std::thread running([&] {
      (void)cycle(*app);
      ended = true;
    });
    const bool reached = test::wait_until([&] { return ended || centre.request_count() >= before + requests; });
    {
      const centre::RequestPause stop;
      const std::size_t at_stop = centre.request_count();
      EXPECT_TRUE(reached);
      EXPECT_TRUE(test::wait_until([&] { return ended.load(); }, std::chrono::seconds(20)))
          << "the cycle still waited for the centre's answer";
      figures.sent_after_stops += static_cast<int>(centre.request_count() - at_stop);
      EXPECT_EQ(centre.request_count(), at_stop) << "sent after the stop";
      running.join();
    }
    centre.set_delay(std::chrono::milliseconds(0));
    ++figures.stops;
  }

  // The desk's own tasks as they stand: title and whether done.
  std::map<std::int64_t, Json> own_tasks() {
    std::map<std::int64_t, Json> held;
    for (const std::int64_t task : tasks) {
      const Json row = query("SELECT title, done_at IS NOT NULL AS done FROM tasks WHERE id = ?1", {task});
      if (!row.empty()) held[task] = row[0];
    }
    return held;
  }

  // Whether a task went from `before` to `after` only by taking what the
  // centre wrote last to its follow-up: its title, its completion, or both.
  bool taken_from_centre(std::int64_t task, const Json& before, const Json& after) {
    const auto writes = follow_up_writes.find({task, "title"});
    const bool renamed = writes != follow_up_writes.end() && writes->second.centre.order != 0;
    const bool completed = completed_at_centre.count(task) != 0;
    for (const bool title : {false, true})
      for (const bool done : {false, true}) {
        if ((title && !renamed) || (done && !completed)) continue;
        Json taken = before;
        if (title) taken["title"] = writes->second.centre.value;
        if (done) taken["done"] = true;
        if (after == taken) return true;
      }
    return false;
  }

  // One round's cycle, run here or in a process killed midway; a pull may
  // not change what the desk itself set on its tasks, but for taking the
  // centre's title or completion of its follow-up.
  void cycle_of_round() {
    const auto before = own_tasks();
    const Json catalog_before = own_catalog();
    switch (std::uniform_int_distribution<int>(0, 7)(plan)) {
      case 0:
      case 1:
        killed_cycle(std::uniform_int_distribution<std::size_t>(1, 12)(plan));
        break;
      case 2:
        stopped_cycle(std::uniform_int_distribution<std::size_t>(1, 8)(plan));
        break;
      default:
        (void)sync_once();
    }
    const Json catalog_after = own_catalog();
    if (catalog_after != catalog_before) {
      ++figures.reverted;
      ADD_FAILURE() << "the desk's stages and sources were " << catalog_before.dump() << ", after the cycle "
                    << catalog_after.dump();
    }
    const auto after = own_tasks();
    for (const auto& [task, held] : before) {
      const auto found = after.find(task);
      if (found != after.end() && taken_from_centre(task, held, found->second)) continue;
      if (found == after.end() || found->second != held) {
        ++figures.reverted;
        ADD_FAILURE() << "task " << task << " was " << held.dump() << ", after the cycle "
                      << (found == after.end() ? std::string("gone") : found->second.dump());
      }
    }
  }

  bool drained() {
    return count("SELECT COUNT(*) FROM sync_outbox") == 0 &&
           count("SELECT COUNT(*) FROM messages WHERE status = 'queued'") == 0 &&
           count("SELECT COUNT(*) FROM recordings WHERE status = 'local'") == 0 &&
           count("SELECT COUNT(*) FROM sync_waiting_follow_ups") == 0;
  }

  // The follow-ups at the centre against the tasks on the desk: each live
  // task has one follow-up standing for it, completed exactly when the task
  // is done, and an open one with the task's latest title (a task renamed as
  // it is done only completes its follow-up); nothing else is left pending.
  void expect_follow_ups_match() {
    const auto held = follow_ups->stored();
    const Json live = query("SELECT id, title, done_at, external_id FROM tasks ORDER BY id");
    std::set<std::int64_t> standing;
    for (const Json& task : live) {
      SCOPED_TRACE(task.dump());
      ASSERT_TRUE(task["external_id"].is_string());
      const auto found = held.find(std::stoll(task["external_id"].get<std::string>()));
      ASSERT_NE(found, held.end());
      if (task["done_at"].is_null()) {
        EXPECT_EQ(found->second.purpose, task["title"]);
      }
      EXPECT_EQ(found->second.status, task["done_at"].is_null() ? "pending" : "completed");
      standing.insert(found->first);
    }
    for (const auto& [id, follow_up] : held)
      if (follow_up.status == "pending") {
        EXPECT_TRUE(standing.count(id)) << "left pending: " << follow_up.purpose;
      }
  }

  // The leads the centre lists: each once on the desk, with its latest name
  // (also those that arrived between two pages of a walk); a lead taken out
  // of the list at most once; nothing else but the desk's own family.
  void expect_centre_leads_once() {
    std::lock_guard hold(lists->mutex);
    for (const Json& lead : lists->leads) {
      const std::string id = lead.at("id").dump();
      const std::int64_t held = count("SELECT COUNT(*) FROM leads WHERE external_id = ?1", {id});
      const std::int64_t latest = count("SELECT COUNT(*) FROM leads WHERE external_id = ?1 AND full_name = ?2",
                                        {id, lead.at("student").at("full_name").get<std::string>()});
      if (held != 1 || latest != 1) {
        held > 1 ? ++figures.duplicates : ++figures.lost;
        ADD_FAILURE() << "centre lead " << id << " is on the desk " << held << " times, " << latest
                      << " with its latest name";
      }
    }
    std::int64_t others = 0;
    for (const Json& row : query("SELECT external_id FROM leads WHERE id <> ?1", {lead_id}))
      others +=
          row["external_id"].is_string() && moves.ever_listed.count(std::stoll(row["external_id"].get<std::string>()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), others + 1);
    const std::int64_t twice =
        count("SELECT COUNT(*) FROM (SELECT external_id FROM leads GROUP BY external_id HAVING COUNT(*) > 1)");
    figures.duplicates += static_cast<int>(twice);
    EXPECT_EQ(twice, 0) << "leads held twice";
    const std::int64_t shared = count(
        "SELECT COUNT(*) FROM (SELECT external_id FROM tasks WHERE external_id IS NOT NULL GROUP BY external_id "
        "HAVING COUNT(*) > 1)");
    figures.duplicates += static_cast<int>(shared);
    EXPECT_EQ(shared, 0) << "follow-ups held by two tasks";
  }

  // One seeded run: the rounds under faults, then the drain.
  void run_seed(std::uint32_t seed, int made) {
    plan.seed(seed);
    moves.random.seed(seed);
    list_busy_leads();
    lists->before_page = [this](fake_centre::PullState&, std::vector<Json>& leads,
                                const fake_centre::Request& request) { move_between_pages(leads, request); };
    centre.set_faults(fake_centre::FaultPlan{.seed = seed, .rate = 0.5});
    for (int round = 1; round <= made; ++round) {
      centre_work(round);
      work(round);
      catalog_work(round);
      lead_field_work();
      follow_up_field_work();
      // A leads list refused while the follow-ups list answers.
      const bool refuse_leads = std::uniform_int_distribution<int>(0, 3)(plan) == 0;
      lists->refused_lead_page = refuse_leads ? 1 : 0;
      figures.refused_pages += refuse_leads ? 1 : 0;
      // This round's SMS goes to a number that cannot take messages: refused
      // each time it comes, whichever cycle sends it (one killed midway too).
      if (std::uniform_int_distribution<int>(0, 4)(plan) == 0) {
        std::lock_guard hold(messages->mutex);
        messages->refused_bodies.insert(sms_text(round));
        ++figures.refused_sms;
      }
      const bool answer_lost = lose_answer_of_desk_edit();
      cycle_of_round();
      if (HasFatalFailure()) return;
      if (answer_lost) correct_lost_change();
    }
    const int faults = centre.faults_injected();
    centre.set_faults(std::nullopt);
    lists->refused_lead_page = 0;

    const auto drain_start = std::chrono::steady_clock::now();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};  // the desk started again
    int passes = 0;
    for (; passes < 40 && !drained(); ++passes) drain_once();
    drain_once();  // a clean pull after the last push
    {
      std::lock_guard hold(lists->mutex);
      lists->before_page = nullptr;
    }
    EXPECT_EQ(sync_once(), std::nullopt);  // a quiet centre: the pull ends well
    const auto drain_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drain_start).count();
    ASSERT_TRUE(drained()) << query("SELECT tbl, row_id, last_error FROM sync_outbox").dump()
                           << query("SELECT id, status, error FROM messages WHERE status = 'queued'").dump()
                           << query("SELECT id, status, attempts, error FROM recordings WHERE status = 'local'").dump()
                           << query("SELECT id, lead FROM sync_waiting_follow_ups").dump();
    EXPECT_GT(faults, made);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
    EXPECT_EQ(test::must(db::query_text(conn(), "PRAGMA integrity_check")), std::optional<std::string>("ok"));

    expect_follow_ups_match();
    expect_centre_leads_once();
    expect_catalog_matches();
    expect_lead_fields_hold();
    expect_follow_up_fields_hold();
    int left = 0;
    std::int64_t arrived = 0;
    {
      std::lock_guard hold(lists->mutex);
      left = moves.left;
      arrived = moves.arrivals;
    }
    EXPECT_GT(left + arrived, 0) << "the centre's list never changed between two pages";

    // Touches: each timeline entry once at the centre, linked on the desk.
    const auto touches = desk->received_touches();
    const std::int64_t entries = count("SELECT COUNT(*) FROM activities WHERE lead_id = ?1", {lead_id});
    EXPECT_EQ(static_cast<std::int64_t>(touches.size()), entries);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM activities WHERE external_id LIKE 'touch:%'"), entries);

    // Messages: each SMS once at the desk service unless refused for good,
    // which the desk shows on the message; each app message once in one thread.
    const std::int64_t refused =
        count("SELECT COUNT(*) FROM messages WHERE channel = 'sms' AND status = 'failed' AND error IS NOT NULL");
    EXPECT_EQ(refused, figures.refused_sms);
    {
      std::lock_guard hold(messages->mutex);
      EXPECT_EQ(static_cast<std::int64_t>(messages->desk_messages.size()) + refused, made);
      ASSERT_EQ(messages->threads.size(), 1u);
      EXPECT_EQ(messages->threads.begin()->second.messages.size(), static_cast<std::size_t>(made));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status IN ('sent', 'sending', 'delivered')"),
              2 * made - refused);

    // Recordings: each uploaded once, with the centre's number.
    {
      std::lock_guard uploads_hold(recordings->mutex);
      EXPECT_EQ(recordings->uploads.size(), static_cast<std::size_t>(made));
    }
    EXPECT_EQ(count("SELECT COUNT(DISTINCT server_id) FROM recordings"), made);

    std::cout << "seed " << seed << ": changes "
              << made * 13 + figures.catalog_changes + figures.lead_changes + figures.follow_up_changes
              << " (desk phones, stages and owners of centre leads " << figures.lead_changes
              << ", desk titles and due times of follow-ups " << figures.follow_up_changes << "), centre edits "
              << figures.centre_edits + figures.centre_follow_up_edits << " (of follow-ups "
              << figures.centre_follow_up_edits << ", completions " << figures.centre_completions << ", stamped fast "
              << figures.fast_stamps << ", in the same second " << figures.same_second_stamps << ";"
              << " centre values kept over a waiting desk change, with a notice "
              << count("SELECT COUNT(*) FROM notices WHERE body LIKE '% was changed at the centre meanwhile%'")
              << "), requests " << centre.request_count() << ", faults " << faults << ", kills " << figures.kills
              << ", stops beside a slow centre " << figures.stops << " (requests after them "
              << figures.sent_after_stops << ")"
              << ", refused lead lists " << figures.refused_pages << ", refused SMS " << refused
              << ", leads left between pages " << left << ", arrived " << arrived << ", duplicates "
              << figures.duplicates << ", lost " << figures.lost << ", reverted " << figures.reverted
              << ", undone centre writes " << figures.undone_centre << " (lost answers then corrected at the centre "
              << figures.lost_answers_corrected << "), leads listed late " << figures.listed_late << ", follow-ups "
              << figures.follow_ups_listed_late << ", pulls stopped " << figures.stopped_pulls << ", drained in "
              << passes << " passes, " << drain_ms << " ms" << std::endl;
  }
};

// Each seed runs on a desk and a centre of its own.
class FaultInjectionSeed : public FaultInjection {
 public:
  explicit FaultInjectionSeed(std::uint32_t seed) : m_seed(seed) {}
  void TestBody() override { run_seed(m_seed, setting_or("CORVANTIS_FAULT_ROUNDS", kRounds)); }

 private:
  std::uint32_t m_seed;
};

void register_seeds() {
  const int seeds = setting_or("CORVANTIS_FAULT_SEEDS", kSeeds);
  const auto first = static_cast<std::uint32_t>(setting_or("CORVANTIS_FAULT_SEED", 20261215));
  for (int i = 0; i < seeds; ++i) {
    const std::uint32_t seed = first + static_cast<std::uint32_t>(i);
    ::testing::RegisterTest(
        "FaultInjection", ("EveryChangeReachesTheCentreExactlyOnce/seed" + std::to_string(seed)).c_str(), nullptr,
        nullptr, __FILE__, __LINE__, [seed]() -> FaultInjection* { return new FaultInjectionSeed(seed); });
  }
}

[[maybe_unused]] const bool kRegistered = (register_seeds(), true);

}  // namespace
