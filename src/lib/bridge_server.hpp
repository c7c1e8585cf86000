// The bridge's HTTP server: httplib's request handling over connections kept
// by the bridge itself, so that no client can make it start a thread.
//
// httplib gives every connection a task of its own for the connection's whole
// life, waiting on it between requests; with a thread per task, a page or a
// program that opened thousands of connections made thousands of threads, and
// with a bounded pool, as many idle connections would hold every worker while
// the interface's polls queued behind them. Here one thread watches every
// open connection, and a request goes to a fixed pool of workers only once
// its head (and a body of up to 64 KiB) has fully arrived: an idle or a slowly
// written connection costs a file descriptor, never a worker. Connections are capped: a new one past the
// cap takes the place of the one that has waited longest for its next
// request, and one that waits longer than the idle time is closed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace lib {

struct BridgeLimits {
  std::size_t workers = 16;                      // threads that answer requests
  std::size_t max_connections = 512;             // open connections kept at once
  std::chrono::milliseconds idle_timeout{5000};  // longest wait for the next request's head
};

// Four workers a core (from 8 to 64): every call may block on the database
// lock or on the centre, and a slow call should rarely hold up a quick one.
BridgeLimits default_bridge_limits();

class BridgeServer : public httplib::Server {
 public:
  explicit BridgeServer(BridgeLimits limits = default_bridge_limits());
  ~BridgeServer() override;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // httplib listens with a backlog of five connections: in a burst of them
  // (a flood, or pages opening several at once) the kernel dropped the rest,
  // and a window's poll among them waited a second or more to try again.
  // Call once bound, before listening.
  void widen_backlog();

 private:
  struct Hub;
  // Called by httplib's accept loop for each new connection: handed to the
  // hub, which answers it and closes it.
  bool process_and_close_socket(socket_t sock) override;
  // One request read from `stream` and answered, on a worker.
  bool serve_request(httplib::Stream& stream, bool close_after, bool& closed);

  std::unique_ptr<Hub> m_hub;
};

}  // namespace lib
