// The fixed data of the sample centre: its five agents, its pipeline, sources
// and courses, and the scripts, objections and templates of its playbook. Every
// table is constant; the rows receive their ids from 1 in table order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace seed {

// ---- The team ---------------------------------------------------------------

inline constexpr std::string_view SAMPLE_MAIL_DOMAIN = "tavrin-academy.uz";
inline constexpr std::string_view SAMPLE_CENTRE = "Tavrin Academy";
inline constexpr std::string_view SAMPLE_BRANCH = "Chilonzor branch";

struct AdminProfile {
  std::string_view username;
  std::string_view full_name;
};
inline constexpr AdminProfile SAMPLE_ADMIN = {"bekzod", "Bekzod Aliyev"};

struct MinuteRange {
  int least;
  int most;
};

// A short list of whole minutes (at most two here); used from its last entry backwards.
struct MinuteList {
  std::array<int, 2> values;
  int count;
  std::span<const int> items() const { return {values.data(), static_cast<std::size_t>(count)}; }
};

// One sample agent. A sample lead records its owner as the index of its row
// (0 to 4); the agent's user id is that index plus 2.
struct AgentProfile {
  std::string_view username;
  std::string_view full_name;
  MinuteList new_lead_minutes;
  MinuteList waiting_reply_minutes;
  std::int64_t user_id;
  MinuteRange first_call_minutes;
  double script_share;
  double full_line_share;
  double monologue_share;
  double note_share;
  double follow_through_share;
  double reach_share;
  int monthly_enrol_goal;
  std::array<int, 5> open_by_stage;
  std::array<int, 3> enrolled_by_period;
  std::array<int, 3> lost_by_period;
  int tasks_overdue;
  int tasks_today;
  int tasks_later;
};

// Index 3 is the agent whose follow-ups run late and whose calls are weakest;
// index 4 is the newest member of the staff.
// clang-format off
// username, full_name, new_lead_minutes, waiting_reply_minutes, user_id, first_call_minutes,
// script, full_line, monologue, note, follow_through and reach shares, monthly_enrol_goal,
// open_by_stage, enrolled_by_period, lost_by_period, tasks_overdue, tasks_today, tasks_later
inline constexpr AgentProfile AGENT_PROFILES[5] = {
    {"shahlo", "Shahlo Nurmatova", {{0, 0}, 0}, {{18, 95}, 2}, 2, {2, 7},
     0.93, 1.0, 0.0, 0.95, 0.7, 0.15, 14, {2, 4, 5, 5, 3}, {13, 12, 11}, {3, 15, 11}, 0, 5, 7},
    {"jasur", "Jasur Qosimov", {{5, 0}, 1}, {{7, 150}, 2}, 3, {6, 22},
     0.81, 0.68, 0.05, 0.8, 0.5, 0.6, 12, {3, 7, 5, 4, 2}, {12, 12, 9}, {7, 19, 14}, 1, 5, 8},
    {"nigora", "Nigora Ergasheva", {{12, 28}, 2}, {{44, 260}, 2}, 4, {30, 75},
     0.89, 0.92, 0.0, 0.85, 0.45, 0.2, 12, {3, 4, 4, 3, 2}, {12, 10, 8}, {4, 13, 10}, 1, 4, 5},
    {"akbar", "Akbar Toshpulatov", {{41, 0}, 1}, {{1560, 2640}, 2}, 5, {15, 110},
     0.52, 0.08, 0.15, 0.25, 0.12, 0.25, 10, {2, 5, 2, 1, 1}, {4, 3, 3}, {8, 23, 18}, 5, 1, 2},
    {"lobar", "Lobar Mirzayeva", {{0, 0}, 0}, {{33, 0}, 1}, 6, {8, 28},
     0.7, 0.6, 0.1, 0.75, 0.5, 0.3, 6, {1, 2, 2, 1, 1}, {3, 0, 0}, {4, 0, 0}, 0, 3, 3},
};
// clang-format on

inline constexpr std::size_t WEAK_AGENT = 3;
inline constexpr std::size_t NEW_AGENT = 4;

// The profile of a lead's owner; a lead without one reads the first profile.
inline const AgentProfile& profile_of(std::optional<int> owner) {
  return AGENT_PROFILES[owner ? static_cast<std::size_t>(*owner) : 0];
}

// ---- The catalog ------------------------------------------------------------

// The sample stage index: 0 new, 1 contacted, 2 qualified, 3 trial,
// 4 negotiation, 5 enrolled, 6 lost; the stage's id is the index plus 1.
struct StageRow {
  std::string_view key;
  std::string_view name;
  std::string_view kind;
  std::string_view color;
  int probability;
  std::optional<int> sla_hours;
};
inline constexpr StageRow SAMPLE_STAGES[7] = {
    {"new", "New", "open", "var(--c-chart-6)", 10, 1},
    {"contacted", "Contacted", "open", "var(--c-chart-1)", 25, 48},
    {"qualified", "Qualified", "open", "var(--c-chart-7)", 45, 72},
    {"trial", "Trial lesson", "open", "var(--c-chart-8)", 65, 96},
    {"negotiation", "Negotiation", "open", "var(--c-chart-4)", 80, 72},
    {"enrolled", "Enrolled", "won", "var(--c-success)", 100, std::nullopt},
    {"lost", "Lost", "lost", "var(--c-subtle)", 0, std::nullopt},
};
inline constexpr int STAGE_ENROLLED = 5;
inline constexpr int STAGE_LOST = 6;

// The pick weights choose a lead's source by how the lead will end; they are
// not stored.
struct SourceRow {
  std::string_view key;
  std::string_view name;
  std::string_view kind;
  std::int64_t monthly_cost;
  int weight_enrolled;
  int weight_lost;
  int weight_open;
};
inline constexpr SourceRow SAMPLE_SOURCES[9] = {
    {"instagram", "Instagram", "social", 4500000, 22, 36, 32},
    {"telegram", "Telegram", "messenger", 1200000, 16, 16, 20},
    {"website", "Website form", "web", 800000, 12, 14, 15},
    {"referral", "Referral", "referral", 0, 26, 5, 11},
    {"walkin", "Walk-in", "offline", 0, 10, 3, 5},
    {"phone", "Phone call", "call", 0, 6, 6, 6},
    {"facebook", "Facebook", "social", 2000000, 2, 12, 5},
    {"school", "School partnership", "offline", 1500000, 5, 3, 4},
    {"flyers", "Flyers", "offline", 900000, 1, 5, 2},
};

// The pick weight and the learner's age range choose a lead's course and age;
// they are not stored.
struct CourseRow {
  std::string_view name;
  std::string_view category;
  std::int64_t price;
  int duration_months;
  int weight;
  int age_from;
  int age_to;
};
inline constexpr CourseRow SAMPLE_COURSES[9] = {
    {"General English", "English", 550000, 6, 22, 11, 17},
    {"IELTS Foundation", "IELTS", 750000, 4, 18, 14, 19},
    {"IELTS Intensive 7.0+", "IELTS", 950000, 3, 12, 15, 24},
    {"Kids English 7\u201311", "Kids", 480000, 9, 14, 7, 11},
    {"Mathematics", "Maths", 520000, 9, 10, 10, 16},
    {"SAT Prep", "Exams", 1100000, 5, 6, 15, 18},
    {"Python & Web", "IT", 850000, 6, 8, 12, 19},
    {"Korean language", "Languages", 600000, 8, 6, 14, 26},
    {"Russian language", "Languages", 450000, 6, 4, 8, 17},
};

// ---- The playbook -----------------------------------------------------------

// One step of a call script; an empty `tip` or `expects` is stored as null.
struct ScriptStepText {
  std::string_view id;
  std::string_view title;
  std::string_view kind;  // say | ask | listen | close
  std::string_view say;
  std::string_view tip;
  std::string_view expects;
  std::string_view client_says;
};

struct ScriptText {
  std::string_view name;
  std::string_view purpose;
  std::string_view description;
  std::span<const ScriptStepText> steps;
};

struct ObjectionText {
  std::string_view id;
  std::string_view trigger;
  std::string_view reply;
  std::string_view tip;
};

// A template's number is its position plus 1, and its row id in the sample.
struct TemplateText {
  std::string_view name;
  std::string_view channel;
  std::string_view category;
  std::string_view subject;  // empty for the SMS templates: stored as null
  std::string_view body;
};

extern const ScriptText SAMPLE_SCRIPTS[5];
extern const ObjectionText SAMPLE_OBJECTIONS[6];
extern const TemplateText SAMPLE_TEMPLATES[15];

}  // namespace seed
