// One request on a base's shared curl client, as the plain requests and the
// uploads both build it. Internal to src/centre.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/system.h>

#include "centre/centre.hpp"

typedef void CURL;
struct curl_slist;

namespace centre {

class CurlRequest {
 public:
  CurlRequest();
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // Takes the base's shared client and its options. False when no client can
  // be built for the base.
  bool start(const std::string& base);
  CURL* handle() const { return m_easy; }
  // Headers go out in the order they are added; an empty value leaves out
  // the header curl would add of its own.
  void add_header(std::string_view name, std::string_view value);
  // Sends and reads the answer; none when no answer arrived, and none at once
  // or within about a second once requests are held back (stop_requests,
  // RequestPause).
  std::optional<CentreReply> perform();

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* m_easy;
  std::shared_ptr<void> m_client;
  curl_slist* m_headers = nullptr;
  std::string m_body;
  bool m_oversized = false;  // the body went past the limit and the transfer was ended
  std::optional<std::string> m_etag;
  bool m_etag_seen = false;
  std::optional<std::int64_t> m_date;
};

}  // namespace centre
