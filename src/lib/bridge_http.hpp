// The bridge's HTTP/1.1 framing, written for the little the bridge needs: a
// request's head and body read from a connection's bytes as they arrive, and
// the one shape of answer it sends (a JSON body; status 200, or 400 for a
// request whose framing breaks HTTP's rules).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

struct BridgeRequest {
  std::string method;
  std::string body;
  std::optional<std::string> origin;  // the Origin header, when sent
  bool body_unreadable = false;       // the transport could not deliver the body
  // Its head or framing broke HTTP's rules (both a length and a coding, a bare
  // CR or LF, a NUL, a bad chunk): it is answered with status 400, as HTTP
  // asks, and the connection closed; body_unreadable is set too.
  bool malformed = false;
  // Its method is none HTTP defines (methods are case-sensitive): it is
  // answered with status 501 and the connection closed; body_unreadable is
  // set too.
  bool not_implemented = false;
};

constexpr std::size_t kMaxBridgeBody = 80u * 1024u * 1024u;
// A body up to this size arrives with its head and costs nothing of the
// bodies' budget: every poll and nearly every operation is far smaller.
constexpr std::size_t kSmallBody = 64 * 1024;
// A request head larger than this, its last empty line included, is refused;
// so are a chunked body's trailers larger than this together.
constexpr std::size_t kMaxHead = 64 * 1024;
// A chunk's size line with its extensions: a size needs a few bytes, and
// nothing the bridge reads needs an extension.
constexpr std::size_t kMaxChunkLine = 1024;
// A sender who announced a length past the body's limit is read on, keeping
// nothing, so that it sees the refusal sent before; past twice the limit it is
// cut off. A chunked body is cut off as soon as it passes the limit.
constexpr std::size_t kMaxBridgeRead = 2 * kMaxBridgeBody;

// Reads one request after another from the bytes of one connection.
class RequestReader {
 public:
  // Takes the bytes that arrived. What follows a whole request is kept for the
  // next one; nothing is read while the body waits for room.
  void feed(std::string_view bytes);

  // The request has arrived whole (or could not be read: take() says so).
  bool whole() const { return m_stage == Stage::whole; }

  // A body over kSmallBody is read in three steps. Its first kSmallBody bytes
  // arrive first, with nothing held for them; then whoever reads requests
  // decides from them whether the caller may send a large body
  // (caller_known) or not (refuse_caller); then the body waits for its room
  // in the bodies' budget (grant_room), and only then is the rest read. So a
  // caller nobody knows never takes a turn for the budget.
  //
  // True while the first part has arrived and waits for that decision.
  bool caller_wanted() const { return m_gate == Gate::caller; }
  // The body's first part, while caller_wanted().
  std::string_view body_start() const { return m_body; }
  void caller_known();
  // The request ends as unreadable, and the rest of its body is read and
  // dropped after the answer (drain_after) so that the sender sees it.
  void refuse_caller();
  // Bytes of the bodies' budget the body needs before more of it is read: its
  // announced length, or the limit for a chunked body; 0 when it needs none
  // or already has it.
  std::size_t room_wanted() const { return m_gate == Gate::room ? m_room : 0; }
  // The room the body was given, kept until its answer is sent.
  std::size_t room_held() const { return m_gate == Gate::open ? m_room : 0; }
  void grant_room();
  // Bytes of the body's data read so far (its framing not counted): what shows
  // that a large body keeps coming.
  std::size_t body_bytes_read() const { return m_data_read; }
  // The head asked to be told to go on before it sends its body ("Expect:
  // 100-continue"); true once, when the body is about to be read.
  bool take_continue_wanted();

  // Of a whole request, before it is taken: whether the connection can carry
  // another request after its answer, and how many bytes are still to be read
  // and dropped after the answer before the connection is closed (the rest of
  // a body over the limit).
  bool keep_alive() const { return m_keep_alive; }
  std::size_t drain_after() const { return m_drain; }
  // The request once whole; the reader then reads the next one from what is left.
  BridgeRequest take();
  // Whether any byte of the next request has arrived.
  bool started() const { return m_stage != Stage::head || m_at < m_inbox.size(); }

 private:
  enum class Stage { head, sized_body, chunk_line, chunk_data, chunk_end, trailers, whole };
  // How far a body may be read: its first part only, not at all while the
  // caller or the room is waited for, or wholly.
  enum class Gate { first_part, caller, room, open };

  bool step();
  bool read_head();
  void skip_empty_lines();
  bool read_sized_body();
  bool read_chunk_line();
  bool read_chunk_data();
  bool read_chunk_end();
  bool read_trailer();
  void begin_body(std::optional<std::size_t> length, bool chunked);
  // How many bytes of data the body may take now; at 0 with more to come, the
  // caller is asked for.
  std::size_t body_allowance() const;
  void take_data(std::size_t bytes);
  // Whether the head's first `size` bytes hold a NUL or a CR or LF that is not
  // part of a CRLF; each byte is looked at once, however the head arrives.
  bool head_has_stray_byte_within(std::size_t size);
  bool unfinished_line_is_broken();
  // The request ends as unreadable; `drain` bytes more are read and dropped.
  void refuse(std::size_t drain);
  // The request breaks HTTP's rules: it ends as unreadable and malformed.
  void reject();
  // Where `pattern` starts in the unread bytes, npos when not yet there. Bytes
  // already searched are not searched again: a head sent a byte at a time
  // costs no more than one sent whole.
  std::size_t find_unread(std::string_view pattern);
  // The next line of the inbox without its CRLF; none until it has arrived.
  std::optional<std::string_view> next_line();
  std::string_view unread() const { return std::string_view(m_inbox).substr(m_at); }
  void compact();

  Stage m_stage = Stage::head;
  std::string m_inbox;  // bytes not yet taken into a head or a body
  std::size_t m_at = 0;
  std::size_t m_scan_base = 0;  // m_at when the bytes after it were last searched
  std::size_t m_scanned = 0;    // how many of them were
  std::string m_method;
  std::optional<std::string> m_origin;
  std::string m_body;
  std::size_t m_left = 0;  // of the sized body or the current chunk
  std::size_t m_seen = 0;  // bytes of a chunked body's framing and data, counted against its limit
  std::size_t m_trailers = 0;
  std::size_t m_head_checked = 0;  // bytes of the head looked at for stray bytes
  std::size_t m_line_base = 0;     // m_at when the unfinished line below was last looked at
  std::size_t m_line_checked = 0;  // bytes of it looked at for stray bytes
  std::size_t m_data_read = 0;
  std::size_t m_room = 0;
  Gate m_gate = Gate::first_part;
  bool m_chunked = false;
  bool m_continue_wanted = false;
  bool m_keep_alive = true;
  bool m_unreadable = false;
  bool m_malformed = false;
  bool m_not_implemented = false;
  std::size_t m_drain = 0;
};

enum class AnswerStatus { ok, bad_request, not_implemented };

// The answer's first line, its CRLF included.
std::string_view status_line(AnswerStatus status);

// The head of the answer to a request, for a body of `body_size` bytes.
std::string answer_head(std::size_t body_size, bool keep_alive, AnswerStatus status = AnswerStatus::ok);

}  // namespace lib
