// The engine's error output in whole lines. Many threads write to std::cerr a
// piece at a time ("[crm] sync: " << text << std::endl); unbuffered, the
// pieces of two threads' lines interleave, and whoever reads the output (a
// person, a benchmark matching the hold reports) finds neither line whole.
#pragma once

#include <streambuf>
#include <string>

namespace db {

// A stream buffer that keeps what each thread writes until that thread ends
// its line, then writes the whole line to `fd` with one write(2). A line a
// thread never ends is written when it reaches 64 KiB. Any thread.
class WholeLines : public std::streambuf {
 public:
  explicit WholeLines(int fd) : m_fd(fd) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;

 private:
  void put(char ch);
  void write_out(std::string& line) const;

  const int m_fd;
};

// Sends std::cerr through a WholeLines on descriptor 2 for the rest of the
// process. Call once, at start-up, before other threads write.
void write_error_output_in_whole_lines();

}  // namespace db
