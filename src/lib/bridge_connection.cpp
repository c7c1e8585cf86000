#include "lib/bridge_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lib::loop {
namespace {

// A large body has the idle time and then a second for each 16 MiB of it to
// arrive whole: the loopback carries it many times faster, and a sender that
// trickles it holds its room of the budget only that long. A sender that keeps
// it coming at a MiB a second or more on average (a busy machine's client)
// keeps its time as long as it does.
constexpr std::size_t kSlowestBodyPerSecond = 16u * 1024u * 1024u;
constexpr std::size_t kSteadyBodyPerSecond = 1u * 1024u * 1024u;

Clock::duration time_for(std::size_t bytes) { return std::chrono::seconds(bytes / kSlowestBodyPerSecond); }

}  // namespace

Connection* Connections::find(int fd) const {
  const auto it = m_by_fd.find(fd);
  return it == m_by_fd.end() ? nullptr : it->second.get();
}

Connection& Connections::add(int fd) {
  auto& slot = m_by_fd[fd];
  slot = std::make_unique<Connection>(fd);
  return *slot;
}

Lent Connections::lend(Connection& c) { return Lent(std::move(m_by_fd.at(c.fd))); }

Connection& Connections::take_home(Lent lent) {
  Connection& c = *lent;
  m_by_fd.at(c.fd) = std::move(lent.m_connection);
  return c;
}

void Connections::close(Connection& c) {
  const int fd = c.fd;
  ::close(fd);
  m_by_fd.erase(fd);
}

void Connections::close_all() {
  for (const auto& [fd, c] : m_by_fd) ::close(fd);
  m_by_fd.clear();
}

bool send_some(Connection& c) {
  while (c.unsent() > 0) {
    iovec parts[2];
    std::size_t count = 0;
    if (c.sent < c.reply_head.size()) {
      parts[count++] = {c.reply_head.data() + c.sent, c.reply_head.size() - c.sent};
      parts[count++] = {c.reply_body.data(), c.reply_body.size()};
    } else {
      const std::size_t at = c.sent - c.reply_head.size();
      parts[count++] = {c.reply_body.data() + at, c.reply_body.size() - at};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

AnswerStatus status_of(const BridgeRequest& request) {
  if (request.malformed) return AnswerStatus::bad_request;
  if (request.not_implemented) return AnswerStatus::not_implemented;
  return AnswerStatus::ok;
}

void prepare_answer(Connection& c, std::string body, AnswerStatus status, bool head_only) {
  c.reply_head = answer_head(body.size(), !c.close_after, status);
  if (!head_only) c.reply_body = std::move(body);
  c.sent = 0;
  c.send_failed = !send_some(c);
}

void forget_answer(Connection& c) {
  c.reply_head.clear();
  std::string().swap(c.reply_body);
  c.sent = 0;
}

void await_next_request(Connection& c, Clock::duration idle) {
  c.quiet_since = Clock::now();
  c.deadline = c.quiet_since + idle;
  c.phase = Phase::reading;
}

void start_body(Connection& c, std::size_t bytes, Clock::duration idle) {
  c.body_since = Clock::now();
  c.body_arrived = 0;
  c.deadline = c.body_since + idle + time_for(bytes);
}

void body_arrived(Connection& c, std::size_t bytes, Clock::duration idle) {
  c.body_arrived += bytes;
  const auto steady = std::chrono::milliseconds(c.body_arrived * 1000 / kSteadyBodyPerSecond);
  c.deadline = std::max(c.deadline, c.body_since + idle + steady);
}

}  // namespace lib::loop
