// The centre's address as a person types it, read with curl's URL parser; an
// international host name is put in its ASCII form by libidn2 (curl's own
// conversion depends on the process locale).
#include <curl/curl.h>
#include <idn2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>

#include "centre/centre.hpp"
#include "db/text.hpp"

namespace centre {
namespace {

constexpr std::string_view kExampleAddress = "https://centre.example.uz";
// The leading labels of the centre's sibling applications on its domain: the
// administration application, the staff application and the forms service.
constexpr std::string_view kSiblingLabels[] = {"admin.", "staff.", "forms."};

db::AppError empty_address() {
  return db::invalid("Write your centre's address, for example " + std::string(kExampleAddress) + ".");
}

db::AppError not_an_address() {
  return db::invalid("That does not look like a centre's address. Write it like " + std::string(kExampleAddress) + ".");
}

bool is_local_host(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1") return true;
  return host.size() > 9 && host.ends_with(".localhost");
}

std::string with_scheme(const std::string& text) {
  if (text.find("://") != std::string::npos) return text;
  const std::string_view host = std::string_view(text).substr(0, text.find_first_of(":/"));
  return (is_local_host(host) ? "http://" : "https://") + text;
}

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

// One part of a parsed URL, or none when the URL lacks it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The host in ASCII: lower-cased, and an international name by the UTS #46
// rules WHATWG hosts follow. None when it is no valid name.
std::optional<std::string> ascii_host(const std::string& host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return ascii_lower(host);
  char* converted = nullptr;
  const int status = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                                    reinterpret_cast<uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
  std::optional<std::string> out;
  if (status == IDN2_OK && converted != nullptr) out = converted;
  std::free(converted);
  return out;
}

std::string without_sibling_label(std::string host) {
  for (std::string_view label : kSiblingLabels) {
    if (host.starts_with(label) && host.find('.', label.size()) != std::string::npos) host.erase(0, label.size());
  }
  return host;
}

std::string trimmed_of_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The first code point in its Unicode upper-case form (which may be several).
std::string capitalised(std::string_view piece) {
  std::size_t at = 0;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(piece.data()), at, static_cast<int32_t>(piece.size()), cp);
  if (cp < 0) return std::string(piece);
  return db::upper_case(piece.substr(0, at)) + std::string(piece.substr(at));
}

// As a browser reads a web address: tabs and line breaks anywhere are
// dropped, and before any query or fragment a backslash is a slash.
std::string as_web_address(std::string_view typed) {
  std::string text;
  bool in_query = false;
  for (const char c : typed) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    in_query = in_query || c == '?' || c == '#';
    text += (c == '\\' && !in_query) ? '/' : c;
  }
  return text;
}

}  // namespace

db::Result<CentreConnection> parse_centre_address(std::string_view typed) {
  const std::string text = trimmed_of_slashes(db::trim(as_web_address(typed)));
  if (text.empty()) return empty_address();

  UrlHandle parsed;
  if (parsed.url == nullptr) return db::app_error(db::ErrorCode::error, "Out of memory.");
  if (curl_url_set(parsed.url, CURLUPART_URL, with_scheme(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return not_an_address();
  const std::string scheme = ascii_lower(url_part(parsed.url, CURLUPART_SCHEME).value_or(""));
  const auto parsed_host = url_part(parsed.url, CURLUPART_HOST);
  if ((scheme != "https" && scheme != "http") || !parsed_host || parsed_host->empty()) return not_an_address();
  const auto host = ascii_host(*parsed_host);
  if (!host) return not_an_address();

  CentreConnection connection;
  connection.host = without_sibling_label(*host);
  const std::string origin_scheme = is_local_host(connection.host) ? scheme : "https";
  connection.origin = origin_scheme + "://" + connection.host;
  // CURLU_NO_DEFAULT_PORT drops a port equal to the parsed scheme's default.
  if (const auto port = url_part(parsed.url, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
      port && !(origin_scheme == "https" && *port == "443"))
    connection.origin += ":" + *port;
  connection.base = connection.origin + "/api/v1";
  return connection;
}

std::string centre_display_name(const CentreConnection& connection) {
  if (!connection.name.empty()) return connection.name;
  if (!connection.slug.empty()) return prettify_slug(connection.slug);
  return connection.host;
}

std::string prettify_slug(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  while (start <= slug.size()) {
    const std::size_t end = std::min(slug.find_first_of("-_", start), slug.size());
    if (end > start) {
      if (!out.empty()) out += ' ';
      out += capitalised(slug.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

std::string host_label(const CentreConnection& connection) {
  const std::size_t scheme_end = connection.origin.find("://");
  if (scheme_end == std::string::npos) return connection.host;
  return connection.origin.substr(scheme_end + 3);
}

}  // namespace centre
