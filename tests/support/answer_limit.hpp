// Lowers the most the desk reads of one answer for one test, so that an
// answer past it is a megabyte rather than 80 MiB: the large-answer tests then
// take as long as any other on a busy machine.
#pragma once

#include <cstddef>

#include "centre/centre.hpp"

namespace test {

class AnswerLimit {
 public:
  explicit AnswerLimit(std::size_t bytes) { centre::set_answer_limit(bytes); }
  AnswerLimit(const AnswerLimit&) = delete;
  AnswerLimit& operator=(const AnswerLimit&) = delete;
  ~AnswerLimit() { centre::set_answer_limit(centre::kAnswerLimit); }
};

inline constexpr std::size_t kTestAnswerLimit = 1u << 20;

}  // namespace test
