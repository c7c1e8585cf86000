// What the loop's connections promise: one a worker has is out of the
// leader's reach until it is taken home.
#include "lib/bridge_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <type_traits>

namespace {

using lib::loop::Connection;
using lib::loop::Connections;
using lib::loop::Lent;

static_assert(!std::is_copy_constructible_v<Lent> && !std::is_copy_assignable_v<Lent>,
              "a connection lent to a worker has one holder");
static_assert(std::is_nothrow_move_constructible_v<Lent>);

// Gives one end of a socket pair, or -1 when none can be made. The other end is closed at once,
// since the tests need only a real descriptor. Once added, it is Connections that closes it.
int open_socket() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

// Counts what each() visits, which may be fewer than size(): a lent connection counts there but is
// skipped here.
int seen(const Connections& connections) {
  int count = 0;
  connections.each([&](Connection&) { ++count; });
  return count;
}

TEST(BridgeConnections, ALentConnectionIsOutOfTheLoopsReachUntilTakenHome) {
  Connections connections;
  const int fd = open_socket();
  ASSERT_GE(fd, 0);
  Connection& added = connections.add(fd);
  Lent lent = connections.lend(added);

  EXPECT_EQ(connections.find(fd), nullptr);
  EXPECT_EQ(seen(connections), 0);
  EXPECT_TRUE(connections.open(fd));  // still counted, and closed at the end
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(lent->fd, fd);

  Connection& home = connections.take_home(std::move(lent));
  // The same address must come back, so a reference taken before the loan still names the
  // connection afterwards.
  EXPECT_EQ(&home, &added);
  EXPECT_EQ(connections.find(fd), &home);
  EXPECT_EQ(seen(connections), 1);
  connections.close(home);
  EXPECT_FALSE(connections.open(fd));
}

TEST(BridgeConnections, TheEndClosesLentConnectionsToo) {
  Connections connections;
  const int fd = open_socket();
  ASSERT_GE(fd, 0);
  Lent lent = connections.lend(connections.add(fd));
  connections.close_all();
  EXPECT_EQ(connections.size(), 0u);
  // F_GETFD gives -1 on a closed descriptor, so this shows the socket itself was closed while
  // `lent` was still held.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
