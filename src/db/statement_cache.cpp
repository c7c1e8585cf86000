#include "db/statement_cache.hpp"

#include <sqlite3.h>

#include <cstdint>

namespace db {
namespace {

// Statements built around lists of ids differ in their number of "?", so the
// cache is bounded; the engine's fixed texts fit well inside it.
constexpr std::size_t kCapacity = 256;

}  // namespace

StatementCache::Entry* StatementCache::entry_for(std::string_view sql) {
  const auto address = reinterpret_cast<std::uintptr_t>(sql.data());
  Recent& recent = m_recent[((address >> 4) ^ (address >> 12)) % kRecentSlots];
  if (recent.text == sql.data() && recent.size == sql.size() && *recent.key == sql) return recent.entry;
  const auto it = m_entries.find(sql);
  if (it == m_entries.end()) return nullptr;
  recent = Recent{sql.data(), sql.size(), &it->first, &it->second};
  return &it->second;
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  Entry* entry = entry_for(sql);
  if (entry == nullptr || entry->busy) return nullptr;
  entry->busy = true;
  entry->used = ++m_tick;
  return entry->stmt;
}

bool StatementCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  // A pragma may settle what it reads when it is prepared (a table's columns),
  // and the engine runs few of them: they are prepared afresh every time. The
  // schema's version is read from the file on every run, and every row
  // written by its columns asks it first.
  if (sql.starts_with("PRAGMA") && sql != kSchemaVersionPragma) return false;
  if (m_entries.find(sql) != m_entries.end()) return false;
  if (m_entries.size() >= kCapacity) evict_one_idle();
  if (m_entries.size() >= kCapacity) return false;
  const auto [it, inserted] = m_entries.emplace(std::string(sql), Entry{stmt, true, ++m_tick, std::nullopt});
  m_by_statement.emplace(stmt, &it->second);
  m_measured_bytes.reset();
  return inserted;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const auto entry = m_by_statement.find(stmt);
  if (entry != m_by_statement.end()) entry->second->busy = false;
}

const RowShape* StatementCache::shape(sqlite3_stmt* stmt, int reprepared) const {
  const auto entry = m_by_statement.find(stmt);
  if (entry == m_by_statement.end()) return nullptr;
  const Entry& kept = *entry->second;
  return kept.shape && kept.shape_reprepared == reprepared ? &*kept.shape : nullptr;
}

const RowShape* StatementCache::keep_shape(sqlite3_stmt* stmt, int reprepared, RowShape shape) {
  const auto entry = m_by_statement.find(stmt);
  if (entry == m_by_statement.end()) return nullptr;
  Entry& kept = *entry->second;
  kept.shape = std::move(shape);
  kept.shape_reprepared = reprepared;
  return &*kept.shape;
}

void StatementCache::evict_one_idle() {
  auto oldest = m_entries.end();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->second.busy) continue;
    if (oldest == m_entries.end() || it->second.used < oldest->second.used) oldest = it;
  }
  if (oldest == m_entries.end()) return;
  m_by_statement.erase(oldest->second.stmt);
  sqlite3_finalize(oldest->second.stmt);
  m_entries.erase(oldest);
  m_recent.fill(Recent{});
  m_measured_bytes.reset();
}

const std::vector<std::string>* StatementCache::columns(std::string_view table, std::int64_t schema_version) const {
  const auto it = m_columns.find(table);
  if (it == m_columns.end() || it->second.schema_version != schema_version) return nullptr;
  return &it->second.names;
}

void StatementCache::remember_columns(std::string_view table, std::int64_t schema_version,
                                      std::vector<std::string> names) {
  m_columns[std::string(table)] = TableColumns{schema_version, std::move(names)};
}

void StatementCache::clear() {
  for (auto& [text, entry] : m_entries) sqlite3_finalize(entry.stmt);
  m_by_statement.clear();
  m_entries.clear();
  m_recent.fill(Recent{});
  m_measured_bytes.reset();
}

}  // namespace db
