/*
 * Holds the base tables of a workspace as one SQL text and hands it out as a view; running it is
 * the caller's part. Leads stand at the centre: activities, calls, messages and automation runs
 * carry a lead_id, while a lead holds the ids of its stage, source, course and owner. CREATE TABLE
 * IF NOT EXISTS skips a table that is already there, so a column added to a table here reaches new
 * workspaces alone, and existing ones need it from migrate_schema too. An index here on such a
 * column would fail on an old workspace, which is why those belong to the migration.
 */
#include "db/schema.hpp"

namespace db {

namespace {

// Conventions the rest of the engine relies on:
// - a column named *_json holds JSON text;
// - instants are 20-character ISO-8601 UTC texts ("2026-12-08T11:53:00Z"), so
//   comparing them as text compares them in time;
// - money is whole so'm as an integer; booleans are the integers 0 and 1;
// - AUTOINCREMENT ids are never reused, even after a delete;
// - "refers to" columns are plain integers: there are no foreign-key clauses and
//   enforcement is off, so deleting a row never touches its dependants;
// - allowed values are stated in comments only; the database checks none of them
//   except the single-row guard on sync_control.
// Columns and indexes that old workspaces lack are not here: the migration pass
// adds them to every workspace after this text runs.
constexpr std::string_view kWorkspaceSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = OFF;

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  full_name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'agent', -- admin | agent
  title TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  daily_call_goal INTEGER NOT NULL DEFAULT 30,
  monthly_enrol_goal INTEGER NOT NULL DEFAULT 18,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS stages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'open', -- open | won | lost
  color TEXT NOT NULL DEFAULT 'var(--c-chart-1)',
  probability INTEGER NOT NULL DEFAULT 0,
  sla_hours INTEGER
);

CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'web', -- social | messenger | web | referral | offline | call
  monthly_cost INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS courses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  price INTEGER NOT NULL DEFAULT 0,
  duration_months INTEGER NOT NULL DEFAULT 6,
  level TEXT,
  active INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS leads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  full_name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  email TEXT,
  contact_kind TEXT NOT NULL DEFAULT 'parent', -- parent | student
  student_name TEXT,
  student_age INTEGER,
  school TEXT,
  district TEXT,
  course_id INTEGER,
  source_id INTEGER,
  stage_id INTEGER NOT NULL,
  owner_id INTEGER,
  score INTEGER NOT NULL DEFAULT 50,
  temperature TEXT NOT NULL DEFAULT 'warm', -- hot | warm | cold
  value INTEGER NOT NULL DEFAULT 0,
  language TEXT NOT NULL DEFAULT 'uz',
  tags_json TEXT NOT NULL DEFAULT '[]',
  note TEXT NOT NULL DEFAULT '',
  app_installed INTEGER NOT NULL DEFAULT 0,
  consent_sms INTEGER NOT NULL DEFAULT 1,
  consent_email INTEGER NOT NULL DEFAULT 1,
  do_not_contact INTEGER NOT NULL DEFAULT 0,
  lost_reason TEXT,
  external_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  stage_changed_at TEXT NOT NULL,
  last_contact_at TEXT,
  next_action_at TEXT
);
-- The stage alone, though longer indexes start with it too: it is the
-- narrowest (a count of a stage's leads reads the fewest pages), and it
-- gives a stage's leads in id order, the table's own, so that reading their
-- rows walks the table forward. Each lead stored writes it once more, which
-- those reads are worth.
CREATE INDEX IF NOT EXISTS leads_stage ON leads (stage_id);
CREATE INDEX IF NOT EXISTS leads_owner ON leads (owner_id);
CREATE INDEX IF NOT EXISTS leads_phone ON leads (phone);

CREATE TABLE IF NOT EXISTS activities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER NOT NULL,
  user_id INTEGER,
  -- created | call | sms | email | app | note | stage | owner | task | visit | automation | ai | system
  kind TEXT NOT NULL,
  direction TEXT, -- in | out
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  meta_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS activities_lead ON activities (lead_id, created_at);
CREATE INDEX IF NOT EXISTS activities_user ON activities (user_id, created_at);

CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER,
  assignee_id INTEGER NOT NULL,
  created_by INTEGER,
  title TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'follow_up', -- call | follow_up | trial | meeting | payment | other
  priority TEXT NOT NULL DEFAULT 'normal', -- low | normal | high
  due_at TEXT NOT NULL,
  done_at TEXT, -- NULL while open
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tasks_assignee ON tasks (assignee_id, done_at, due_at);

CREATE TABLE IF NOT EXISTS scripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  -- first_call | follow_up | trial_invite | payment | win_back | inbound
  purpose TEXT NOT NULL DEFAULT 'first_call',
  description TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT 'en',
  active INTEGER NOT NULL DEFAULT 1,
  steps_json TEXT NOT NULL DEFAULT '[]',
  objections_json TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  direction TEXT NOT NULL DEFAULT 'out',
  started_at TEXT NOT NULL,
  ended_at TEXT, -- NULL while the call is open
  duration_sec INTEGER NOT NULL DEFAULT 0,
  -- interested | trial_booked | enrolled | callback | no_answer | busy | not_interested | wrong_number
  outcome TEXT,
  script_id INTEGER,
  steps_done_json TEXT NOT NULL DEFAULT '[]',
  steps_total INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  transcript_json TEXT NOT NULL DEFAULT '[]',
  ai_json TEXT -- the call review, written when the call ends
);
CREATE INDEX IF NOT EXISTS calls_user ON calls (user_id, started_at);
CREATE INDEX IF NOT EXISTS calls_lead ON calls (lead_id, started_at);

CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  channel TEXT NOT NULL, -- app | sms | email
  category TEXT NOT NULL DEFAULT 'other',
  subject TEXT,
  body TEXT NOT NULL,
  language TEXT NOT NULL DEFAULT 'en',
  usage_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER NOT NULL,
  user_id INTEGER,
  channel TEXT NOT NULL, -- app | sms | email
  direction TEXT NOT NULL DEFAULT 'out', -- in | out
  subject TEXT,
  body TEXT NOT NULL,
  -- queued | sending | sent | delivered | read | failed | received
  status TEXT NOT NULL DEFAULT 'queued',
  error TEXT,
  template_id INTEGER,
  automation_id INTEGER,
  campaign_id INTEGER,
  seen INTEGER NOT NULL DEFAULT 0, -- an inbound message somebody on the staff has read
  created_at TEXT NOT NULL,
  send_at TEXT,
  sent_at TEXT,
  delivered_at TEXT,
  read_at TEXT
);
CREATE INDEX IF NOT EXISTS messages_lead ON messages (lead_id, created_at);
CREATE INDEX IF NOT EXISTS messages_status ON messages (status, send_at);

CREATE TABLE IF NOT EXISTS automations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  trigger_json TEXT NOT NULL DEFAULT '{}',
  actions_json TEXT NOT NULL DEFAULT '[]',
  runs_count INTEGER NOT NULL DEFAULT 0,
  last_run_at TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS automation_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  automation_id INTEGER NOT NULL,
  lead_id INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'running', -- running | done | failed | skipped
  steps_json TEXT NOT NULL DEFAULT '[]',
  started_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL, -- message_step | reply | campaign_batch
  run_at TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  done INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_due ON jobs (done, run_at);

CREATE TABLE IF NOT EXISTS campaigns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  channel TEXT NOT NULL,
  subject TEXT,
  body TEXT NOT NULL DEFAULT '',
  template_id INTEGER,
  segment_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'draft', -- draft | scheduled | sending | sent | cancelled
  scheduled_at TEXT,
  sent_at TEXT,
  created_by INTEGER,
  created_at TEXT NOT NULL,
  stats_json TEXT NOT NULL DEFAULT '{"recipients":0,"sent":0,"delivered":0,"read":0,"replied":0,"failed":0}'
);

CREATE TABLE IF NOT EXISTS ai_conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id INTEGER NOT NULL,
  role TEXT NOT NULL, -- user | assistant
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'local', -- local | centre
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  lead_id INTEGER,
  user_id INTEGER, -- whom it concerns; NULL: everyone
  notify INTEGER NOT NULL DEFAULT 0,
  data_json TEXT NOT NULL DEFAULT '{}',
  at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER, -- NULL: everyone
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  lead_id INTEGER,
  read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

-- The tables below serve a workspace linked to a centre.

CREATE TABLE IF NOT EXISTS centre_keys (
  user_id INTEGER PRIMARY KEY,
  key TEXT NOT NULL, -- a session key at the centre, never a password
  created_at TEXT NOT NULL
);

-- active: local changes are tracked for the centre.
-- pulling: what is being written now came from the centre and is not sent back.
CREATE TABLE IF NOT EXISTS sync_control (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  active INTEGER NOT NULL DEFAULT 0,
  pulling INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO sync_control (id, active, pulling) VALUES (1, 0, 0);

CREATE TABLE IF NOT EXISTS desk_cache (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  data_json TEXT NOT NULL DEFAULT '{}',
  deleted INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL DEFAULT 0,
  applied INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, key)
);

CREATE TABLE IF NOT EXISTS lead_threads (
  lead_id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL,
  contact_user_id INTEGER NOT NULL,
  last_message_id INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS recordings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call_id INTEGER,
  server_id INTEGER,
  local_path TEXT,
  -- local | uploaded | transcribing | grading | done | failed | needs_transcriber
  status TEXT NOT NULL DEFAULT 'local',
  duration_sec INTEGER NOT NULL DEFAULT 0,
  transcript TEXT,
  review_json TEXT,
  error TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  next_try_at TEXT
);

-- The files that files.save wrote, so that what they take together stays
-- bounded for as long as they are still on disk.
CREATE TABLE IF NOT EXISTS saved_files (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  bytes INTEGER NOT NULL
);
)sql";

}  // namespace

// Run the batch outside a transaction: SQLite refuses to switch a database into WAL inside one,
// and there ignores the foreign_keys setting. WAL mode stays with the file, but foreign_keys
// belongs to the connection, so each new connection needs that line again. The sync_control row is
// inserted with OR IGNORE, so a workspace whose flags are active = 1 and pulling = 0 keeps them
// when the text runs again. The view covers a string literal, so a zero byte follows its last
// character and data() can go straight to sqlite3_exec, which expects a terminated string.
std::string_view workspace_schema() { return kWorkspaceSchema; }

}  // namespace db
