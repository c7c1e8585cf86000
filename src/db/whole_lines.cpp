#include "db/whole_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace db {
namespace {

constexpr std::size_t kLongestLine = 64u << 10;

// Each thread's line so far, shared by every WholeLines: a thread writes to
// one stream at a time.
std::string& pending_line() {
  thread_local std::string line;
  return line;
}

}  // namespace

WholeLines::int_type WholeLines::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  put(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize WholeLines::xsputn(const char* text, std::streamsize count) {
  for (std::streamsize at = 0; at < count; ++at) put(text[at]);
  return count;
}

void WholeLines::put(char ch) {
  std::string& line = pending_line();
  line += ch;
  if (ch == '\n' || line.size() >= kLongestLine) write_out(line);
}

void WholeLines::write_out(std::string& line) const {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t now = ::write(m_fd, line.data() + written, line.size() - written);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) break;  // nowhere to write to: the line is dropped, never the program
    written += static_cast<std::size_t>(now);
  }
  line.clear();
}

void write_error_output_in_whole_lines() {
  static WholeLines error_output(STDERR_FILENO);
  std::cerr.rdbuf(&error_output);
}

}  // namespace db
