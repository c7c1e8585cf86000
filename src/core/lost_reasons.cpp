// The lost-reason chips' texts in every language a desk has stored them in.
// The interface now sends the English text of a chip, which is the key;
// these are what earlier desks wrote, from the lead panel's chips and the
// pipeline board's (their Russian and Uzbek wordings differ in places), so
// they stay here as long as a workspace may hold them.
#include <array>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace core {
namespace {

struct ChipTexts {
  std::string_view key;
  std::array<std::string_view, 4> earlier;  // unused slots stay empty
};

constexpr std::array<ChipTexts, 6> kChips = {{
    {"Too expensive", {"Слишком дорого", "Juda qimmat"}},
    {"Chose another centre", {"Выбрали другой центр", "Boshqa markazni tanladi"}},
    {"Schedule does not fit", {"Не подходит расписание", "Jadval to‘g‘ri kelmaydi"}},
    {"Too far from home", {"Слишком далеко от дома", "Далеко от дома", "Uydan juda uzoq", "Uydan uzoq"}},
    {"No answer", {"Не отвечают", "Javob bermaydi", "Javob bermayapti"}},
    {"Changed their mind", {"Передумали", "Fikridan qaytdi"}},
}};

constexpr std::string_view kDetailMark = ": ";

// The key of a chip text stored in another language; none for any other text.
const std::string_view* key_of_earlier(std::string_view text) {
  for (const ChipTexts& chip : kChips)
    for (std::string_view earlier : chip.earlier)
      if (!earlier.empty() && earlier == text) return &chip.key;
  return nullptr;
}

}  // namespace

std::string lost_reason_key(std::string_view stored) {
  // Only the text before a detail names a chip; the detail stays as typed.
  const std::size_t mark = stored.find(kDetailMark);
  const std::string_view chip = mark == std::string_view::npos ? stored : stored.substr(0, mark);
  const std::string_view* key = key_of_earlier(chip);
  if (!key) return std::string(stored);
  return std::string(*key) + std::string(stored.substr(chip.size()));
}

}  // namespace core
