// Reading back rows that append_query_json wrote as JSON text, without
// parsing them: a reply that is only written out can be put together from the
// rows' text, cut and joined where its members stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

// The rows of a JSON array written by append_query_json, each as its text.
// Every row is an object of the same columns, so one row ends and the next
// begins exactly where `},` stands before the first column's key: inside a
// string a quote is always escaped, and a string's closing quote is followed
// by a comma or a bracket, never by a key. The first column must be no
// `_json` column (whose object could hold a member of the same name).
std::vector<std::string_view> written_objects(std::string_view array);

// Where the member `key` of a written row object begins (at its comma), from
// `from` on; npos when there is none. Keys are written in order and a quote
// inside a string is always escaped, so the first `,"key":` is the member
// itself, as long as no `_json` column comes before it. Not for the first
// member, which has no comma before it.
std::size_t written_member_at(std::string_view object, std::string_view key, std::size_t from = 0);

// The whole number of the member `key` of a written row object, none when it
// holds anything else.
std::optional<std::int64_t> written_whole(std::string_view object, std::string_view key);

// The text of the member `key` of a written row object, unescaped; none when
// it holds anything but a string.
std::optional<std::string> written_text(std::string_view object, std::string_view key);

// The written rows of one statement by the whole number of `key`.
std::unordered_map<std::int64_t, std::string_view> written_by(std::string_view array, std::string_view key);

}  // namespace db
