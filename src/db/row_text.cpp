// Rows written straight as JSON text: the row convention of rows.cpp applied
// to a column's stored value without building a JSON value for it, and the
// carrier that lets text written this way travel inside a reply value.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "db/rows.hpp"

namespace db {
namespace {

// Marks a binary value as JSON text waiting to be copied into a reply.
constexpr std::uint64_t kWrittenJsonSubtype = 0x4A534F4E;

// Past this many digits a whole number may leave the 64-bit range, where the
// parser reads it as a float and the writer prints it otherwise; such a rare
// text is parsed instead.
constexpr std::size_t kLongestPlainInteger = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Whether every byte of the text is printable ASCII other than a backslash,
// judged eight bytes at a time: nearly all stored JSON is, and its strings need
// no reading but for their closing quote. The borrow tests below are exact for
// whether a word holds any such byte at all.
bool only_plain_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint64_t marks = 0;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    const std::uint64_t backslashes = word ^ (kOnes * '\\');
    marks |= word | ((word - kOnes * 0x20) & ~word) | ((backslashes - kOnes) & ~backslashes);
  }
  if ((marks & kHighBits) != 0) return false;
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
  }
  return true;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each object's members are copied once more when rewritten, so objects nested
// deep in a long text would be copied over and over: past this many times the
// text's length such a text is parsed instead.
constexpr std::size_t kMostCopiesInRewrite = 8;

// Whether blanks may stand between tokens, as JSON allows: JSON written by
// other programs often differs from the writer's text by its blanks alone.
enum class Blanks { refused, between_tokens };

// One pass over a text, accepting only what the writer itself produces: no
// blanks (unless allowed between tokens), object keys in strictly ascending
// byte order, strings in valid UTF-8 with only the writer's escapes, numbers as
// the writer prints the values they read as, and no more nesting than
// parse_json takes. Keys with escapes are not settled here (the caller parses
// those instead). The kind of blanks is fixed when compiled: the writer's own
// text, nearly all there is, pays nothing for looking for blanks.
template <Blanks kBlanks>
class WrittenFormCheck {
 public:
  explicit WrittenFormCheck(std::string_view text) : m_text(text), m_plain(only_plain_ascii(text)) {}

  bool whole() {
    if (!value(1)) return false;
    skip_blanks();
    return m_at == m_text.size();
  }

  // The writer's text of what the parser reads from a text whose strings and
  // numbers are as the writer prints them, whatever its blanks and the order of
  // its keys: each object's members sorted by key, of keys written twice the
  // later one. False, with `out` partly written, for any other text.
  bool rewrite(std::string& out) {
    if (!write_value(1, out)) return false;
    skip_blanks();
    return m_at == m_text.size();
  }

 private:
  struct Member {
    std::string_view key;
    std::string text;
  };

  bool write_value(int depth, std::string& out) {
    skip_blanks();
    if (m_at < m_text.size() && m_text[m_at] == '{') return depth <= kMaxJsonDepth && write_object(depth, out);
    if (m_at < m_text.size() && m_text[m_at] == '[') return depth <= kMaxJsonDepth && write_array(depth, out);
    const std::size_t start = m_at;
    if (!value(depth)) return false;
    out.append(m_text.substr(start, m_at - start));
    return true;
  }

  bool write_object(int depth, std::string& out) {
    ++m_at;
    std::vector<Member> members;
    members.reserve(8);
    if (!next_token_is('}')) {
      do {
        Member member;
        skip_blanks();
        if (!next_is('"') || !string(member.key) || member.key.find('\\') != std::string_view::npos) return false;
        if (!next_token_is(':') || !write_value(depth + 1, member.text)) return false;
        members.push_back(std::move(member));
      } while (next_token_is(','));
      if (!next_token_is('}')) return false;
    }
    sort_by_key(members);
    for (const Member& member : members) m_copied += member.text.size();
    if (m_copied > kMostCopiesInRewrite * m_text.size()) return false;
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // the later one stands
      if (out.back() != '{') out += ',';
      out += '"';
      out.append(members[i].key);
      out += "\":";
      out.append(members[i].text);
    }
    out += '}';
    return true;
  }

  // Stable, and without the buffer std::stable_sort takes: an object has few members.
  static void sort_by_key(std::vector<Member>& members) {
    for (std::size_t i = 1; i < members.size(); ++i)
      for (std::size_t j = i; j > 0 && members[j].key < members[j - 1].key; --j) std::swap(members[j], members[j - 1]);
  }

  bool write_array(int depth, std::string& out) {
    ++m_at;
    out += '[';
    if (!next_token_is(']')) {
      do {
        if (out.back() != '[') out += ',';
        if (!write_value(depth + 1, out)) return false;
      } while (next_token_is(','));
      if (!next_token_is(']')) return false;
    }
    out += ']';
    return true;
  }

  bool value(int depth) {
    skip_blanks();
    if (m_at >= m_text.size()) return false;
    switch (m_text[m_at]) {
      case '{':
        return depth <= kMaxJsonDepth && object(depth);
      case '[':
        return depth <= kMaxJsonDepth && array(depth);
      case '"': {
        std::string_view raw;
        ++m_at;
        return string(raw);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++m_at;
    if (next_token_is('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view key;
      skip_blanks();
      if (!next_is('"') || !string(key) || (!m_plain && key.find('\\') != std::string_view::npos)) return false;
      if (!first && !(previous < key)) return false;  // out of order, or a duplicate the parser would drop
      previous = key;
      first = false;
      if (!next_token_is(':') || !value(depth + 1)) return false;
    } while (next_token_is(','));
    return next_token_is('}');
  }

  bool array(int depth) {
    ++m_at;
    if (next_token_is(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (next_token_is(','));
    return next_token_is(']');
  }

  // The string's bytes up to its closing quote (the opening one read already),
  // escapes as written.
  bool string(std::string_view& raw) { return m_plain ? plain_string(raw) : any_string(raw); }

  // Only a string with bytes past ASCII is read again for its UTF-8: nearly
  // all are plain.
  bool any_string(std::string_view& raw) {
    const std::size_t start = m_at;
    bool ascii = true;
    while ((m_at = plain_json_run_end(m_text, m_at)) < m_text.size()) {
      const auto byte = static_cast<unsigned char>(m_text[m_at]);
      if (byte == '"') {
        raw = m_text.substr(start, m_at - start);
        ++m_at;
        return ascii || valid_utf8_prefix(raw) == raw.size();
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        if (!escape()) return false;
      } else {
        ascii = false;
        ++m_at;
      }
    }
    return false;
  }

  // In a text of plain ASCII without escapes a string ends at the next quote.
  bool plain_string(std::string_view& raw) {
    const std::size_t start = m_at;
    const auto* quote = static_cast<const char*>(std::memchr(m_text.data() + start, '"', m_text.size() - start));
    if (quote == nullptr) return false;
    const auto end = static_cast<std::size_t>(quote - m_text.data());
    raw = m_text.substr(start, end - start);
    m_at = end + 1;
    return true;
  }

  // The writer's escapes: the short forms, and \u00xx in lower case for the
  // other control characters only.
  bool escape() {
    if (m_at + 1 >= m_text.size()) return false;
    const char kind = m_text[m_at + 1];
    if (std::string_view(R"("\bfnrt)").find(kind) != std::string_view::npos) {
      m_at += 2;
      return true;
    }
    if (kind != 'u' || m_at + 6 > m_text.size()) return false;
    const std::string_view hex = m_text.substr(m_at + 2, 4);
    if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') || !is_lower_hex(hex[3])) return false;
    const int code = (hex[2] - '0') * 16 + (is_digit(hex[3]) ? hex[3] - '0' : hex[3] - 'a' + 10);
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    m_at += 6;
    return true;
  }

  // JSON's number grammar; then whole numbers must be as the writer prints
  // them, and floats must come back to the same text from the value they read as.
  bool number() {
    const std::size_t start = m_at;
    next_is('-');
    const std::size_t whole_digits = digits();
    if (whole_digits == 0) return false;
    if (m_text[m_at - whole_digits] == '0' && whole_digits > 1) return false;  // a leading zero is not JSON
    bool is_float = false;
    if (next_is('.')) {
      if (digits() == 0) return false;
      is_float = true;
    }
    if (next_is('e') || next_is('E')) {
      if (!next_is('+')) next_is('-');
      if (digits() == 0) return false;
      is_float = true;
    }
    const std::string_view token = m_text.substr(start, m_at - start);
    if (is_float) return float_as_written(token);
    return whole_digits <= kLongestPlainInteger && token != "-0";  // the parser reads "-0" as 0
  }

  std::size_t digits() {
    const std::size_t start = m_at;
    while (m_at < m_text.size() && is_digit(m_text[m_at])) ++m_at;
    return m_at - start;
  }

  // The parser reads a float as the nearest double, as from_chars does.
  static bool float_as_written(std::string_view token) {
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    std::string again;
    append_json_text(Json(value), again);
    return again == token;
  }

  bool literal(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }

  bool next_is(char c) {
    if (m_at >= m_text.size() || m_text[m_at] != c) return false;
    ++m_at;
    return true;
  }

  // A bracket, comma or colon, after any blanks allowed before it.
  bool next_token_is(char c) {
    skip_blanks();
    return next_is(c);
  }

  void skip_blanks() {
    if constexpr (kBlanks == Blanks::between_tokens)
      while (m_at < m_text.size() && is_json_blank(m_text[m_at])) ++m_at;
  }

  std::string_view m_text;
  bool m_plain;  // only printable ASCII and no backslash
  std::size_t m_at = 0;
  std::size_t m_copied = 0;  // bytes of members copied while rewriting
};

}  // namespace

// JSON written elsewhere mostly differs from the writer's own text only by
// blanks and the order of keys ({"b": 1, "a": 2}): it is rewritten from the
// text, as building its value only to print it cost twice as much. Out of
// line: the rewritten text's frame was otherwise set up for every plain text
// column too, a few percent of a list of five hundred follow-ups.
[[gnu::noinline]] void append_json_written_elsewhere(std::string_view text, std::string& out) {
  std::string rewritten;
  if (WrittenFormCheck<Blanks::between_tokens>(text).rewrite(rewritten))
    out.append(rewritten);
  else
    append_json_text(text_column_value(ColumnRule::json_text, text), out);
}

bool is_written_form(std::string_view text) { return WrittenFormCheck<Blanks::refused>(text).whole(); }

// Written without the value: a list of five hundred follow-ups has thousands
// of whole numbers, and building each as a value first cost a tenth of it.
void append_integer_member(ColumnRule rule, std::int64_t value, std::string& out) {
  if (rule == ColumnRule::json_text) {
    out += "null";
    return;
  }
  if (rule == ColumnRule::boolean) {
    out += value != 0 ? "true" : "false";
    return;
  }
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

void append_real_member(ColumnRule rule, double value, std::string& out) {
  append_json_text(real_column_value(rule, value), out);
}

// Copied as a block: a byte-by-byte copy from chars to bytes cost as much as
// writing the list itself. A range of bytes is copied by the library as one
// block, without first zeroing the new buffer as a sized one would be.
Json written_json(std::string_view text) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return written_json(WrittenBytes(first, first + text.size()));
}

Json written_json(WrittenBytes bytes) { return Json::binary(std::move(bytes), kWrittenJsonSubtype); }

void append_written(std::string_view text, WrittenBytes& bytes) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  bytes.insert(bytes.end(), first, first + text.size());
}

bool is_written_json(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kWrittenJsonSubtype;
}

}  // namespace db
