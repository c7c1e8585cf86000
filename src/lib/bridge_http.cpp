#include "lib/bridge_http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

namespace lib {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Whether the comma-separated list `value` holds `token`, compared without
// regard to case ("Connection: Keep-Alive, Upgrade").
bool lists_token(std::string_view value, std::string_view token) {
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t end = std::min(value.find(',', start), value.size());
    if (equal_ignoring_case(trimmed(value.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

// The methods HTTP defines. Methods are case-sensitive: "get" is not GET but
// a method nobody here knows, answered as not implemented.
bool is_known_method(std::string_view method) {
  constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

// A whole number in decimal (base 10) or hexadecimal (base 16); a number too
// large for size_t reads as the largest.
std::optional<std::size_t> number_of(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

struct Head {
  std::string method;
  std::optional<std::string> origin;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool keep_alive = true;
  bool continue_wanted = false;
  bool needs_host = true;  // HTTP/1.1 asks for exactly one Host; 1.0 for at most one
  int hosts = 0;
};

bool read_request_line(std::string_view line, Head& head) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  const std::string_view version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = line.substr(0, first);
  head.keep_alive = version == "HTTP/1.1";
  head.needs_host = head.keep_alive;
  return is_token(head.method);
}

bool read_header(std::string_view line, Head& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (equal_ignoring_case(name, "content-length")) {
    const auto length = number_of(value, 10);
    if (!length || (head.length && *head.length != *length)) return false;
    head.length = length;
  } else if (equal_ignoring_case(name, "transfer-encoding")) {
    if (!equal_ignoring_case(value, "chunked")) return false;
    head.chunked = true;
  } else if (equal_ignoring_case(name, "connection")) {
    // Asked to close, it closes, whatever else the list says.
    if (lists_token(value, "keep-alive")) head.keep_alive = true;
    if (lists_token(value, "close")) head.keep_alive = false;
  } else if (equal_ignoring_case(name, "expect")) {
    head.continue_wanted = equal_ignoring_case(value, "100-continue");
  } else if (equal_ignoring_case(name, "host")) {
    ++head.hosts;
  } else if (equal_ignoring_case(name, "origin")) {
    head.origin = std::string(value);
  }
  return true;
}

// The head's fields; none when it is not a request this server can read.
std::optional<Head> parse_head(std::string_view text) {
  Head head;
  bool first = true;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find(kLineEnd, start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + kLineEnd.size();
    if (first && !read_request_line(line, head)) return std::nullopt;
    if (!first && !read_header(line, head)) return std::nullopt;
    first = false;
  }
  // Both framings at once is how one request is smuggled inside another past
  // a proxy that reads the other framing.
  if (head.chunked && head.length) return std::nullopt;
  // Two Hosts may name two servers, and which one a proxy before this one
  // read is not known.
  if (head.hosts > 1 || (head.needs_host && head.hosts == 0)) return std::nullopt;
  return head;
}

// A NUL, or a CR or LF that is not part of a CRLF, inside a line of a head.
bool has_stray_byte(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void RequestReader::feed(std::string_view bytes) {
  m_inbox.append(bytes);
  while (step()) {
  }
  compact();
}

bool RequestReader::step() {
  if (m_gate == Gate::caller || m_gate == Gate::room) return false;
  switch (m_stage) {
    case Stage::head:
      return read_head();
    case Stage::sized_body:
      return read_sized_body();
    case Stage::chunk_line:
      return read_chunk_line();
    case Stage::chunk_data:
      return read_chunk_data();
    case Stage::chunk_end:
      return read_chunk_end();
    case Stage::trailers:
      return read_trailer();
    case Stage::whole:
      return false;
  }
  return false;
}

bool RequestReader::read_head() {
  skip_empty_lines();
  const std::size_t end = find_unread(kHeadEnd);
  const std::size_t size = end == std::string_view::npos ? unread().size() : end + kHeadEnd.size();
  if (size > kMaxHead || head_has_stray_byte_within(size)) {
    reject();
    return false;
  }
  if (end == std::string_view::npos) return false;
  const auto head = parse_head(unread().substr(0, end));
  m_at += size;
  m_head_checked = 0;
  if (!head) {
    reject();
    return false;
  }
  if (!is_known_method(head->method)) {
    refuse(0);
    m_not_implemented = true;
    return false;
  }
  m_method = head->method;
  m_origin = head->origin;
  m_keep_alive = head->keep_alive;
  m_continue_wanted = head->continue_wanted;
  begin_body(head->length, head->chunked);
  return true;
}

// Empty lines before a request are left over from the one before it (a
// client that ends a body with a line break): they are not a request.
void RequestReader::skip_empty_lines() {
  if (m_head_checked > 0) return;  // the head has begun
  while (unread().starts_with(kLineEnd)) m_at += kLineEnd.size();
}

void RequestReader::begin_body(std::optional<std::size_t> length, bool chunked) {
  m_chunked = chunked;
  if (chunked) {
    m_stage = Stage::chunk_line;
    return;
  }
  m_left = length.value_or(0);
  if (m_left > kMaxBridgeBody) {
    // Refused before the body is read, so that a sender who waits for the
    // answer gets it now.
    const std::size_t arrived = std::min(unread().size(), m_left);
    m_at += arrived;
    refuse(std::min(m_left, kMaxBridgeRead) - arrived);
    return;
  }
  m_stage = Stage::sized_body;
}

std::size_t RequestReader::body_allowance() const {
  if (m_gate == Gate::open) return std::numeric_limits<std::size_t>::max();
  if (m_gate != Gate::first_part) return 0;
  return kSmallBody - std::min(m_body.size(), kSmallBody);
}

void RequestReader::take_data(std::size_t bytes) {
  m_body.append(unread().substr(0, bytes));
  m_at += bytes;
  m_left -= bytes;
  m_data_read += bytes;
}

void RequestReader::caller_known() {
  m_room = m_chunked ? kMaxBridgeBody : m_body.size() + m_left;
  m_gate = Gate::room;
}

void RequestReader::refuse_caller() {
  const std::size_t arrived = unread().size();
  refuse(m_chunked ? kMaxBridgeRead - std::min(m_seen + arrived, kMaxBridgeRead) : m_left - std::min(m_left, arrived));
}

void RequestReader::grant_room() {
  m_gate = Gate::open;
  if (m_stage == Stage::sized_body) m_body.reserve(m_body.size() + m_left);
  while (step()) {
  }
  compact();
}

bool RequestReader::take_continue_wanted() {
  const bool body_next = m_stage != Stage::head && m_stage != Stage::whole && unread().empty();
  const bool wanted = m_continue_wanted && (m_gate == Gate::first_part || m_gate == Gate::open) && body_next;
  if (wanted) m_continue_wanted = false;
  return wanted;
}

bool RequestReader::read_sized_body() {
  take_data(std::min({m_left, unread().size(), body_allowance()}));
  if (m_left == 0) {
    m_stage = Stage::whole;
  } else if (body_allowance() == 0) {
    m_gate = Gate::caller;
  }
  return false;
}

bool RequestReader::read_chunk_line() {
  const auto line = next_line();
  if (line ? line->size() > kMaxChunkLine || has_stray_byte(*line)
           : unread().size() > kMaxChunkLine || unfinished_line_is_broken()) {
    reject();
    return false;
  }
  if (!line) return false;
  m_seen += line->size() + kLineEnd.size();
  const auto size = number_of(line->substr(0, line->find(';')), 16);
  // A size past what the bridge would ever read cannot frame a body it
  // takes: the sender is told at once rather than waited for.
  if (!size || *size >= kMaxBridgeRead) {
    reject();
    return false;
  }
  // Past the limit nothing more of the body is read: its length is the
  // sender's to choose, and reading on to twice the limit kept a sender who
  // goes on sending busy for seconds before it learned of the refusal.
  if (m_seen + *size > kMaxBridgeBody) {
    refuse(0);
    return false;
  }
  m_left = *size;
  m_stage = *size == 0 ? Stage::trailers : Stage::chunk_data;
  return true;
}

bool RequestReader::read_chunk_data() {
  const std::size_t n = std::min({m_left, unread().size(), body_allowance()});
  take_data(n);
  m_seen += n;
  if (m_left > 0) {
    if (body_allowance() == 0) m_gate = Gate::caller;
    return false;
  }
  m_stage = Stage::chunk_end;
  return true;
}

// A chunk's data ends with exactly a CRLF.
bool RequestReader::read_chunk_end() {
  if (unread().size() < kLineEnd.size()) return false;
  if (!unread().starts_with(kLineEnd)) {
    reject();
    return false;
  }
  m_at += kLineEnd.size();
  m_seen += kLineEnd.size();
  m_stage = Stage::chunk_line;
  return true;
}

bool RequestReader::read_trailer() {
  const auto line = next_line();
  const std::size_t size = line ? line->size() + kLineEnd.size() : unread().size();
  if (m_trailers + size > kMaxHead || (line ? has_stray_byte(*line) : unfinished_line_is_broken())) {
    reject();
    return false;
  }
  if (!line) return false;
  m_trailers += size;
  m_seen += size;
  if (line->empty()) m_stage = Stage::whole;
  return !line->empty();
}

// With no CRLF among the unread bytes, a LF or NUL there, or a CR with a byte
// after it, can end no line well: no more bytes are waited for. Each byte is
// looked at once, however the line arrives.
bool RequestReader::unfinished_line_is_broken() {
  if (m_line_base != m_at) {
    m_line_base = m_at;
    m_line_checked = 0;
  }
  const std::string_view rest = unread();
  for (; m_line_checked < rest.size(); ++m_line_checked) {
    const char c = rest[m_line_checked];
    if (c == '\n' || c == '\0') return true;
    if (c != '\r') continue;
    return m_line_checked + 1 < rest.size();  // else its LF may be on its way
  }
  return false;
}

bool RequestReader::head_has_stray_byte_within(std::size_t size) {
  const std::string_view head = unread().substr(0, size);
  for (; m_head_checked < head.size(); ++m_head_checked) {
    const char c = head[m_head_checked];
    const bool after_cr = m_head_checked > 0 && head[m_head_checked - 1] == '\r';
    if (c == '\0' || (c == '\n' && !after_cr)) return true;
    if (c != '\r') continue;
    if (m_head_checked + 1 == head.size()) return false;  // its LF may be on its way
    if (head[m_head_checked + 1] != '\n') return true;
  }
  return false;
}

void RequestReader::reject() {
  refuse(0);
  m_malformed = true;
}

void RequestReader::refuse(std::size_t drain) {
  if (m_method.empty()) m_method = "POST";  // an unreadable request is answered as a call that could not be read
  std::string().swap(m_body);
  m_unreadable = true;
  m_keep_alive = false;
  m_drain = drain;
  m_stage = Stage::whole;
  m_inbox.clear();
  m_at = 0;
}

std::size_t RequestReader::find_unread(std::string_view pattern) {
  if (m_scan_base != m_at) {
    m_scan_base = m_at;
    m_scanned = 0;
  }
  const std::size_t from = m_scanned >= pattern.size() ? m_scanned - pattern.size() + 1 : 0;
  const std::size_t found = unread().find(pattern, from);
  m_scanned = found == std::string_view::npos ? unread().size() : 0;
  return found;
}

std::optional<std::string_view> RequestReader::next_line() {
  const std::size_t end = find_unread(kLineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = unread().substr(0, end);
  m_at += end + kLineEnd.size();
  return line;
}

void RequestReader::compact() {
  if (m_at == 0) return;
  m_scan_base = m_scan_base == m_at ? 0 : std::numeric_limits<std::size_t>::max();
  m_line_base = m_line_base == m_at ? 0 : std::numeric_limits<std::size_t>::max();
  m_inbox.erase(0, m_at);
  m_at = 0;
}

BridgeRequest RequestReader::take() {
  BridgeRequest request{std::move(m_method), std::move(m_body), std::move(m_origin),
                        m_unreadable,        m_malformed,       m_not_implemented};
  std::string rest = std::move(m_inbox).substr(m_at);
  *this = RequestReader();
  feed(rest);
  return request;
}

std::string_view status_line(AnswerStatus status) {
  switch (status) {
    case AnswerStatus::ok:
      return "HTTP/1.1 200 OK\r\n";
    case AnswerStatus::bad_request:
      return "HTTP/1.1 400 Bad Request\r\n";
    case AnswerStatus::not_implemented:
      return "HTTP/1.1 501 Not Implemented\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\n";
}

std::string answer_head(std::size_t body_size, bool keep_alive, AnswerStatus status) {
  std::string head(status_line(status));
  head +=
      "Access-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: ";
  head += std::to_string(body_size);
  head += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace lib
