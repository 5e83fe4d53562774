// The TCP server component against real loopback clients and a real event loop.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Loopback.h"

using platform::TCustomWinSocket;
using platform::TServerSocket;

namespace {

using support::Client;
using support::PumpFor;
using support::PumpUntil;

// The count takes in the "." and ".." entries and the descriptor that opendir itself holds, so it
// is no exact number of open files. Two calls differ only by what was opened or closed between
// them, which is all the leak checks need. If the directory can't be opened the result is 0.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// The scan's own descriptor is still open while it reads, so the result can be that number. The
// "." and ".." entries turn into 0 through atoi and can't raise the maximum.
int HighestDescriptor() {
  int highest = -1;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  return highest;
}

// Each handler records its event first and then runs the test's hook, so a hook already finds its
// own connection in the vectors. The recorded pointers serve for comparing identity only: a
// connection that has left the server's list may be gone, so don't dereference them.
class ServerSocketTest : public ::testing::Test {
 protected:
  ServerSocketTest() {
    support::EnsureApp();
    server.OnClientConnect = [this](TCustomWinSocket& s) {
      connected.push_back(&s);
      if (onConnect) onConnect(s);
    };
    server.OnClientDisconnect = [this](TCustomWinSocket& s) {
      disconnected.push_back(&s);
      if (onDisconnect) onDisconnect(s);
    };
    // A hook in onRead replaces the default read. With one installed, received stays empty unless
    // the hook fills it.
    server.OnClientRead = [this](TCustomWinSocket& s) {
      ++readEvents;
      if (onRead) {
        onRead(s);
      } else {
        received.push_back(s.ReceiveText());
      }
    };
  }
  // Port 0 lets the kernel pick a free port, so tests connect to the returned BoundPort() while
  // Port() stays 0.
  uint16_t Start() {
    server.SetPort(0);
    server.SetActive(true);
    return server.BoundPort();
  }
  // The count is cumulative, because connected keeps connections that have ended. A second client
  // after a first one has left is therefore WaitForConnects(2).
  bool WaitForConnects(size_t n) {
    return PumpUntil([&] { return connected.size() >= n; });
  }

  // The presenter reference below is bound to a member of errors, so errors has to be declared
  // before it.
  support::ErrorCapture errors;
  support::Presenter& presenter = errors.presenter;
  TServerSocket server;
  std::vector<TCustomWinSocket*> connected;
  std::vector<TCustomWinSocket*> disconnected;
  std::vector<std::string> received;
  int readEvents = 0;
  // These may be set or swapped in the middle of a test, since the handlers look them up at every
  // event.
  std::function<void(TCustomWinSocket&)> onConnect, onDisconnect, onRead;
};

// --- Port and switching on and off -------------------------------------------

TEST_F(ServerSocketTest, ListensOnTheLow16BitsOfThePort) {
  const uint16_t free = support::FreePort();
  // All three values share their low 16 bits. With 40000 as the free port they are 40000, 105536
  // and -25536, and each one ends up bound to 40000.
  for (const int32_t port : {int32_t{free}, free + 65536, free - 65536}) {
    SCOPED_TRACE(port);
    server.SetPort(port);
    server.SetActive(true);
    // Port() gives back the full value as it was set; only the bound port is cut to 16 bits.
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(server.BoundPort(), free);
    Client client(free);
    EXPECT_TRUE(PumpUntil([&] { return server.Connections().size() == 1; }));
    // The next pass binds the same port number again, so the listener has to be gone by the time
    // this returns.
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.BoundPort(), 0);
  }
  server.SetPort(0);
  server.SetActive(true);
  EXPECT_NE(server.BoundPort(), 0);
}

TEST_F(ServerSocketTest, RefusesAnotherPortWhileActive) {
  const uint16_t port = Start();
  // A plain try block is used so that the message can be compared as well as the type. Its \xE4 is
  // the single-byte form of the umlaut, not UTF-8.
  try {
    server.SetPort(4711);
    ADD_FAILURE() << "no refusal";
  } catch (const platform::ESocketError& e) {
    EXPECT_EQ(e.Message(), "Wert kann nicht ge\xE4ndert werden, w\xE4hrend der Socket aktiv ist");
  }
  EXPECT_EQ(server.Port(), 0);
  // The refusal compares with the port that was set, here 0, and not with the one the kernel
  // chose. Setting the same value again is therefore accepted.
  EXPECT_NO_THROW(server.SetPort(0));
  // Switching on twice must not open a new listener: with port 0 that would most likely land on
  // another number, which the next line would show.
  EXPECT_NO_THROW(server.SetActive(true));
  EXPECT_EQ(server.BoundPort(), port);
  Client client(port);
  EXPECT_TRUE(WaitForConnects(1));

  server.SetActive(false);
  EXPECT_NO_THROW(server.SetPort(4711));
  EXPECT_EQ(server.Port(), 4711);
}

TEST_F(ServerSocketTest, PortInUseStaysOffWithBindErrorAndALaterStartWorks) {
  const uint16_t port = support::FreePort();
  support::Listener blocker(port);
  ASSERT_TRUE(blocker.Listening());

  server.SetPort(port);
  // Taken just before the failing start, so that a socket created for the failed bind and left
  // open shows up as a difference.
  const int descriptors = OpenDescriptors();
  try {
    server.SetActive(true);
    ADD_FAILURE() << "bind succeeded on a taken port";
  } catch (const platform::ESocketError& e) {
    EXPECT_EQ(e.Message(), "Windows-Socket-Fehler: Address already in use (10048), auf API 'bind'");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // The failed start must leave the component able to start again with the same settings once the
  // port is free.
  blocker.Close();
  server.SetActive(true);
  EXPECT_EQ(server.BoundPort(), port);
}

TEST_F(ServerSocketTest, StopThenStartRebindsWhileOldConnectionsLinger) {
  const uint16_t port = support::FreePort();
  server.SetPort(port);
  server.SetActive(true);
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  server.SetActive(false);  // the server closes first: its side waits in TIME_WAIT
  // Waiting for the end here makes sure the server's close arrived before the client closes its
  // side, which is what puts TIME_WAIT on the server's port.
  ASSERT_TRUE(client.SeesEnd());
  client.Close();

  // On Linux a bind to a port with connections in TIME_WAIT fails with "Address already in use"
  // unless the listener sets SO_REUSEADDR.
  ASSERT_NO_THROW(server.SetActive(true));
  Client again(port);
  EXPECT_TRUE(WaitForConnects(2));
}

TEST_F(ServerSocketTest, StopClosesClientsNewestFirstWithoutDisconnectEvents) {
  const uint16_t port = Start();
  std::vector<std::unique_ptr<Client>> clients;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (uint32_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    // Waiting for each connect before making the next client ties index i to the order of
    // acceptance, which the expected order 2, 1, 0 relies on.
    ASSERT_TRUE(WaitForConnects(i + 1));
    // The index travels in the event's user data, so a wakeup can be matched to its client without
    // a lookup by descriptor.
    epoll_event interest{EPOLLIN | EPOLLRDHUP, {.u32 = i}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients.back()->Fd(), &interest);
  }

  // Each end of connection wakes its client in the order the server closed
  // them; one processor keeps the loopback deliveries in that order.
  cpu_set_t previous, one;
  ::sched_getaffinity(0, sizeof previous, &previous);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ::sched_setaffinity(0, sizeof one, &one);
  server.SetActive(false);
  ::sched_setaffinity(0, sizeof previous, &previous);

  EXPECT_TRUE(server.Connections().empty());
  std::vector<uint32_t> order;
  epoll_event events[3];
  while (order.size() < 3) {
    const int n = ::epoll_wait(epoll, events, 3 - static_cast<int>(order.size()), 2000);
    // A timeout or an error ends the loop early. The order is then too short and the comparison
    // below fails instead of the test hanging.
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) order.push_back(events[i].data.u32);
  }
  ::close(epoll);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 0}));
  for (auto& client : clients) EXPECT_TRUE(client->SeesEnd());
  // Events that were merely postponed get a chance to run here; without this the two checks below
  // could pass too early.
  PumpFor(20);
  EXPECT_TRUE(disconnected.empty());
  EXPECT_TRUE(presenter.shown.empty());
}

// --- Connect ----------------------------------------------------------------

TEST_F(ServerSocketTest, ConnectionIsListedBeforeItsConnectEventAndTheListIsOldestFirst) {
  std::vector<size_t> listedAtEvent;
  // At every connect event the running number goes to the front of the list. If the oldest
  // connection stays in front, the first client collects "1", "2" and "3" and the others get
  // nothing.
  onConnect = [&](TCustomWinSocket& s) {
    listedAtEvent.push_back(server.Connections().size());
    EXPECT_EQ(server.Connections().back(), &s);
    server.Connections().front()->SendText(std::to_string(listedAtEvent.size()));
  };
  const uint16_t port = Start();
  Client first(port), second(port), third(port);
  ASSERT_TRUE(WaitForConnects(3));

  EXPECT_EQ(listedAtEvent, (std::vector<size_t>{1, 2, 3}));
  // Both hold pointers, so this checks that the same objects stand in the same order, not just
  // that the sizes agree.
  EXPECT_EQ(server.Connections(), connected);
  // The front of the list is the oldest connection at every event.
  EXPECT_EQ(first.Receive(), "123");
  EXPECT_EQ(second.Receive(50), "");
  EXPECT_EQ(third.Receive(50), "");
}

TEST_F(ServerSocketTest, ExceptionFromConnectEventDropsOnlyThatConnection) {
  onConnect = [&](TCustomWinSocket&) {
    // The fixture has already added the connection, so a size of 1 means the very first one. Later
    // connections pass.
    if (connected.size() == 1) throw platform::Exception("abgelehnt");
  };
  const uint16_t port = Start();
  Client refused(port);
  ASSERT_TRUE(WaitForConnects(1));
  EXPECT_TRUE(refused.SeesEnd());
  EXPECT_TRUE(PumpUntil([&] { return server.Connections().empty(); }));
  // The text is shown with a full stop added to the exception's message.
  EXPECT_EQ(presenter.shown, std::vector<QString>{"abgelehnt."});

  Client accepted(port);
  ASSERT_TRUE(WaitForConnects(2));
  ASSERT_TRUE(accepted.Send("1,6/1,4/4/"));
  EXPECT_TRUE(PumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received.at(0), "1,6/1,4/4/");
  EXPECT_EQ(server.Connections().size(), 1u);
  // A connection dropped by its own connect event gets no disconnect event.
  EXPECT_TRUE(disconnected.empty());
}

// --- Read -------------------------------------------------------------------

TEST_F(ServerSocketTest, OneReadReturnsEverythingPendingWithEveryByteKept) {
  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  // The explicit length of 7 keeps the embedded zero byte and what follows it; built from the bare
  // literal, the string would end after "1,6/".
  std::string bytes(std::string("1,6/\0\r\n", 7));
  // Each round appends the current size, so the pieces differ from one another and a lost or moved
  // piece can't go unnoticed.
  while (bytes.size() < 30000)
    bytes += std::string("\0\r\n/d\xFF", 6) + std::to_string(bytes.size());
  ASSERT_TRUE(client.Send(bytes.substr(0, 1000)));
  ASSERT_TRUE(client.Send(bytes.substr(1000)));
  // Both pieces wait on the server before the loop runs.
  const int fd = server.Connections().at(0)->Handle();
  int pending = 0;
  // FIONREAD reports the bytes waiting in the server's receive buffer. Polling it, for at least
  // five seconds if need be, avoids starting the loop while part of the text is still on its way.
  for (int i = 0; i < 5000 && pending != static_cast<int>(bytes.size()); ++i) {
    ::usleep(1000);
    ::ioctl(fd, FIONREAD, &pending);
  }
  ASSERT_EQ(pending, static_cast<int>(bytes.size()));
  ASSERT_TRUE(PumpUntil([&] { return readEvents > 0; }));
  // Two sends, one event: the single read took both pieces together.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], bytes);
}

// A client that sends megabytes holds no handler longer than a bounded read:
// the rest are the next messages, with every byte in its place.
TEST_F(ServerSocketTest, AReadTakesAtMostItsBoundAndTheRestComesAsTheNextMessages) {
  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  std::string bytes;
  // The text is two and a half times the bound, so it needs at least three reads. Each number in
  // it is its own offset, which makes a misplaced piece visible.
  while (bytes.size() < 5 * TCustomWinSocket::kMaxReceiveBytes / 2) {
    bytes += std::to_string(bytes.size()) + "/";
  }
  ASSERT_TRUE(client.Send(bytes));
  std::string joined;
  ASSERT_TRUE(PumpUntil([&] {
    // The predicate drains received whenever it is checked, so the messages are joined in order of
    // arrival and each is measured against the bound once.
    for (; !received.empty(); received.erase(received.begin())) {
      EXPECT_LE(received.front().size(), TCustomWinSocket::kMaxReceiveBytes);
      joined += received.front();
    }
    return joined.size() >= bytes.size();
  }));
  EXPECT_EQ(joined, bytes);
  EXPECT_GE(readEvents, 3);
}

TEST_F(ServerSocketTest, TextSentInTwoPiecesArrivesAsEachReadDeliveredIt) {
  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  ASSERT_TRUE(client.Send("1,6/"));
  // The second piece is sent only after the first was delivered. TCP keeps no message boundaries,
  // so otherwise one read could return both.
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 1; }));
  ASSERT_TRUE(client.Send("1,4/4/\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{"1,6/", "1,4/4/\r\n"}));
}

TEST_F(ServerSocketTest, BytesTheReadEventLeavesAreDiscardedOnce) {
  // The first event leaves its bytes unread on purpose; reading starts with the second.
  onRead = [&](TCustomWinSocket& s) {
    if (readEvents > 1) received.push_back(s.ReceiveText());
  };
  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  ASSERT_TRUE(client.Send("ignored"));
  ASSERT_TRUE(PumpUntil([&] { return readEvents == 1; }));
  PumpFor(30);
  EXPECT_EQ(readEvents, 1);  // no further event for bytes nobody read
  ASSERT_TRUE(client.Send("1,6/1,4/4/"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 1; }));
  // Had the unread bytes been kept, this text would begin with "ignored".
  EXPECT_EQ(received[0], "1,6/1,4/4/");
}

// --- Disconnect -------------------------------------------------------------

TEST_F(ServerSocketTest, OrderlyCloseRunsDisconnectEventAndTheListShrinksAfterward) {
  std::vector<size_t> listedAtEvent;
  onDisconnect = [&](TCustomWinSocket& s) {
    // The size is 2 at the event: the leaving connection is still listed while its handler runs,
    // though it already counts as not connected.
    listedAtEvent.push_back(server.Connections().size());
    EXPECT_FALSE(s.Connected());
  };
  const uint16_t port = Start();
  Client stays(port), leaves(port);
  ASSERT_TRUE(WaitForConnects(2));
  leaves.Close();
  ASSERT_TRUE(PumpUntil([&] { return disconnected.size() == 1; }));
  EXPECT_EQ(disconnected[0], connected[1]);
  EXPECT_EQ(listedAtEvent, std::vector<size_t>{2});
  EXPECT_TRUE(PumpUntil([&] { return server.Connections().size() == 1; }));
  EXPECT_EQ(server.Connections()[0], connected[0]);
  EXPECT_TRUE(presenter.shown.empty());
}

TEST_F(ServerSocketTest, ClientResetReportsRecvErrorAfterDisconnectAndServingGoesOn) {
  const uint16_t port = Start();
  Client resets(port);
  ASSERT_TRUE(WaitForConnects(1));
  // Any value other than 0 will do. If the disconnect hook never ran, the check for 0 below fails.
  size_t shownAtDisconnect = 99;
  onDisconnect = [&](TCustomWinSocket&) { shownAtDisconnect = presenter.shown.size(); };
  resets.Reset();
  ASSERT_TRUE(PumpUntil([&] { return !presenter.shown.empty(); }));
  EXPECT_EQ(disconnected.size(), 1u);
  // Nothing had been shown when the disconnect event ran, so the error is reported after it.
  EXPECT_EQ(shownAtDisconnect, 0u);
  EXPECT_EQ(presenter.shown,
            std::vector<QString>{"Windows-Socket-Fehler: Connection reset by peer (10054), auf "
                                 "API 'recv'"});
  EXPECT_TRUE(PumpUntil([&] { return server.Connections().empty(); }));

  Client next(port);
  ASSERT_TRUE(WaitForConnects(2));
  ASSERT_TRUE(next.Send("2/1/4/"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], "2/1/4/");
}

// --- Send -------------------------------------------------------------------

std::atomic<int> sigpipes{0};

// The default action of SIGPIPE would end the whole test process. Counting the signals turns such
// a send into an ordinary failure.
TEST_F(ServerSocketTest, SendToAClosedPeerFailsWithoutSigpipeAndThenDoesNothing) {
  struct sigaction count {
  }, previous{};
  count.sa_handler = [](int) { ++sigpipes; };
  ::sigaction(SIGPIPE, &count, &previous);

  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  TCustomWinSocket& connection = *server.Connections().at(0);
  client.Close();
  // The loop does not run, so the server has not seen the end; the peer's
  // reset to the first send makes a later one fail.
  std::string error;
  // The first send usually succeeds, because the kernel accepts the bytes before the peer's reset
  // comes back. The short sleep gives that reset time to arrive.
  for (int i = 0; i < 200 && error.empty(); ++i) {
    try {
      connection.SendText("Server is running!");
      ::usleep(1000);
    } catch (const platform::ESocketError& e) {
      error = e.Message();
      // The disconnect event has already run inside SendText by the time the exception gets here.
      EXPECT_EQ(disconnected.size(), 1u);
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_EQ(sigpipes, 0);
  // Only the two ends of the message are checked, as the kernel may report the dead connection as
  // a broken pipe or as a reset, depending on timing.
  EXPECT_TRUE(error.starts_with("Windows-Socket-Fehler: ")) << error;
  EXPECT_TRUE(error.ends_with("), auf API 'send'")) << error;
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(server.Connections().size(), 1u);  // leaves the list when the loop runs again
  // The object is still listed and usable until the loop runs; a send on it now returns 0 instead
  // of throwing again.
  EXPECT_EQ(connection.SendText("x"), 0);
  EXPECT_TRUE(PumpUntil([&] { return server.Connections().empty(); }));
  // Taking the connection off the list must not raise a second disconnect event.
  EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(ServerSocketTest, SendTakesWhatFitsAndQueuesNothing) {
  const uint16_t port = Start();
  Client client(port);
  ASSERT_TRUE(WaitForConnects(1));
  TCustomWinSocket& connection = *server.Connections().at(0);
  // 64 << 20 is 67108864 bytes, far more than the socket buffers take at once. The client never
  // reads, so the buffers stay full.
  const std::string big(64 << 20, 'x');
  const int taken = connection.SendText(big);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<int>(big.size()));
  int more = taken;
  // One send may not fill everything, since bytes move on to the client's receive buffer and make
  // room again. The loop repeats until nothing is taken.
  for (int i = 0; i < 100 && more > 0; ++i) more = connection.SendText(big);
  EXPECT_EQ(more, 0);  // buffers full: dropped, no error
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(disconnected.empty());
}

// --- Resources --------------------------------------------------------------

TEST_F(ServerSocketTest, ThousandsOfConnectionsLeaveNoDescriptorsOrObjectsBehind) {
  const uint16_t port = Start();
  {  // the first connection sets up what the loop keeps for good
    Client warmUp(port);
    ASSERT_TRUE(WaitForConnects(1));
  }
  ASSERT_TRUE(PumpUntil([&] { return server.Connections().empty(); }));
  const int descriptors = OpenDescriptors();

  // Counting starts at 2 because the warm-up client is already in both connected and disconnected.
  for (size_t i = 2; i <= 2001; ++i) {
    Client client(port);
    ASSERT_TRUE(WaitForConnects(i));
    client.Close();
    // Both conditions matter: the event comes before the connection leaves the list, and its
    // descriptor may still be open in between.
    ASSERT_TRUE(
        PumpUntil([&] { return disconnected.size() == i && server.Connections().empty(); }));
  }
  PumpFor(10);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(server.findChildren<QSocketNotifier*>().size(), 1);  // the listener's
  EXPECT_TRUE(presenter.shown.empty());
}

TEST_F(ServerSocketTest, RunningOutOfDescriptorsPausesAcceptingAndReportsOnce) {
  const uint16_t port = Start();
  // Both sockets exist before the limit drops, because creating one afterwards would fail.
  Client a, b;
  rlimit previous{};
  ::getrlimit(RLIMIT_NOFILE, &previous);
  rlimit tight = previous;
  // The limit is one above the highest permitted number, so a highest descriptor of 20 gives 21
  // and everything already open stays usable.
  tight.rlim_cur = static_cast<rlim_t>(HighestDescriptor()) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // takes every free number below the limit
  // dup returns the lowest free number, so the loop fills every gap and stops when none is left.
  // From then on accept has no number to use.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);

  // The kernel completes these connects from the listen queue, so they succeed although the server
  // can't accept yet.
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return !presenter.shown.empty(); }));
  PumpFor(350);  // several retries
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &previous);

  const std::string error = "Windows-Socket-Fehler: Too many open files (10024), auf API 'accept'";
  EXPECT_EQ(presenter.shown, std::vector<QString>{QString::fromStdString(error)});
  EXPECT_EQ(errors.lines, std::vector<std::string>{"Test: " + error}) << "once, not per retry";
  // With descriptors available again, the two waiting connections are accepted without a restart
  // of the server.
  EXPECT_TRUE(WaitForConnects(2));
}

// The box is open while thousands of clients come and go: nothing of theirs
// may wait for it to close.
TEST_F(ServerSocketTest, ConnectionsClosedWhileABoxIsOpenAreFreedAtOnce) {
  onRead = [](TCustomWinSocket& s) {
    s.ReceiveText();
    throw platform::Exception("kaputt");
  };
  const uint16_t port = Start();
  Client offender(port);
  ASSERT_TRUE(WaitForConnects(1));
  long long mostNotifiers = 0;
  int descriptorsBefore = -1, descriptorsAfter = -1;
  // This runs while the box for the offender's exception is open, so the pumping inside it is a
  // nested event loop.
  presenter.whileShown = [&] {
    descriptorsBefore = OpenDescriptors();
    for (size_t i = 2; i <= 2001; ++i) {
      Client client(port);
      // An early return leaves descriptorsAfter at -1, so the comparison after the box fails.
      if (!WaitForConnects(i)) return;
      client.Close();
      // The offender connected but never leaves, so disconnects run one behind connects: client 2
      // is the first to go, and 2001 clients in the count make 2000 disconnects.
      if (!PumpUntil([&] { return disconnected.size() == i - 1; })) return;
      mostNotifiers =
          std::max<long long>(mostNotifiers, server.findChildren<QSocketNotifier*>().size());
    }
    PumpFor(10);
    descriptorsAfter = OpenDescriptors();
  };
  ASSERT_TRUE(offender.Send("1.6/1.4/4x"));
  ASSERT_TRUE(PumpUntil([&] { return !presenter.shown.empty() && !presenter.open; }, 60000));
  EXPECT_EQ(presenter.shown, std::vector<QString>{"kaputt."});
  EXPECT_EQ(disconnected.size(), 2000u);
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  // The listener's, the offender's, and the one closing at that moment.
  EXPECT_LE(mostNotifiers, 3);
  EXPECT_EQ(server.Connections(), std::vector<TCustomWinSocket*>{connected[0]});
}

// --- Robustness ----------------------------------------------------------------

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST_F(ServerSocketTest, KeepaliveDropsAPeerThatVanishedWithOneErrorAndKeepsTheOthers) {
  {  // By default a vanished peer is gone within about two minutes.
    const uint16_t port = Start();
    Client client(port);
    ASSERT_TRUE(WaitForConnects(1));
    const int fd = server.Connections().at(0)->Handle();
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    // The user timeout is in milliseconds and matches the probes: 60 seconds idle plus 6 probes 10
    // seconds apart make 120 seconds.
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
    server.SetActive(false);
    // Without this the old connection would count towards the two awaited below, and connected[1]
    // would not be the vanishing client.
    connected.clear();
  }
  // The short settings bring the loss of a peer down to seconds, so the test can wait for it.
  server.SetKeepAlive({1, 1, 1});
  const uint16_t port = Start();
  Client stays(port), vanishes(port);
  ASSERT_TRUE(WaitForConnects(2));
  if (!vanishes.Vanish()) {
    // Only a missing permission excuses the test; a different failure to vanish makes it fail
    // before the skip.
    ASSERT_EQ(vanishes.Error(), EPERM) << std::strerror(vanishes.Error());
    GTEST_SKIP() << support::kVanishRefused;
  }

  ASSERT_TRUE(PumpUntil([&] { return disconnected.size() == 1; }, 20000));
  EXPECT_EQ(disconnected[0], connected[1]);
  EXPECT_TRUE(PumpUntil([&] { return server.Connections().size() == 1; }));
  EXPECT_EQ(server.Connections()[0], connected[0]);
  EXPECT_EQ(errors.lines, std::vector<std::string>{
                              "Test: Windows-Socket-Fehler: Connection timed out (10060), auf API "
                              "'recv'"});
  // The remaining client is idle here as well, but its kernel answers the probes, so the
  // connection must survive.
  PumpFor(1500);  // more probes than it takes to drop a dead one
  ASSERT_TRUE(stays.Send("2/1/4/"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], "2/1/4/");
  EXPECT_EQ(disconnected.size(), 1u);
}

// Segments the kernel sent again on this connection, the handshake's included.
uint32_t Retransmissions(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info.tcpi_total_retrans;
}

TEST_F(ServerSocketTest, ABurstOfSimultaneousConnectsIsAcceptedWithoutWaitingOnARetry) {
  const uint16_t port = Start();
  // All before the loop runs once: every one waits in the listen queue.
  std::vector<std::unique_ptr<Client>> clients;
  // Non-blocking connects let one thread start all 200 at once, with no wait for a handshake.
  // EINPROGRESS is the normal answer for one still under way.
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>());
    const int fd = clients.back()->Fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const sockaddr_in address = support::LoopbackAddress(port);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  ASSERT_TRUE(PumpUntil([&] { return connected.size() == 200; }, 10000)) << connected.size();
  // A connect the queue had no room for is dropped and retried by its client a
  // second later, or its handshake is finished again by the server: either way
  // the kernel counts a segment sent twice.
  for (const auto& client : clients) {
    pollfd p{client->Fd(), POLLOUT, 0};
    // A failed connect makes a socket writable too, so this result means success only together
    // with the SO_ERROR check that follows.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(Option(client->Fd(), SOL_SOCKET, SO_ERROR), 0);
    EXPECT_EQ(Retransmissions(client->Fd()), 0u);
  }
  ASSERT_EQ(server.Connections().size(), 200u);
  for (const auto* connection : server.Connections()) {
    EXPECT_EQ(Retransmissions(connection->Handle()), 0u);
  }
}

// --- Re-entrancy ------------------------------------------------------------

// The error box runs a nested event loop; the connection ends inside it.
TEST_F(ServerSocketTest, PeerLeavesWhileTheBoxForAReadErrorIsOpen) {
  // shown is the full list of texts expected, in order. The reset case adds a second one for the
  // error that arose while the first box was open.
  struct Case {
    const char* name;
    bool reset;
    std::vector<QString> shown;
  };
  const Case cases[] = {
      {"orderly close", false, {"kaputt."}},
      {"reset",
       true,
       {"kaputt.",
        "Ein weiterer Fehler:\nWindows-Socket-Fehler: Connection reset by peer (10054), auf API "
        "'recv'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by both cases, so the records of the first have to go, or its counts
    // would satisfy the waits of the second.
    connected.clear();
    disconnected.clear();
    readEvents = 0;
    presenter.shown.clear();
    server.SetActive(false);
    const uint16_t port = Start();
    Client client(port);
    ASSERT_TRUE(WaitForConnects(1));

    onRead = [&](TCustomWinSocket&) { throw platform::Exception("kaputt"); };
    presenter.whileShown = [&] {
      // The hook runs for every box. The second box of the reset case must not end the client
      // again.
      if (presenter.shown.size() != 1) return;
      c.reset ? client.Reset() : client.Close();
      // The connection has to be reported and removed while the handler's own error is still on
      // screen, not after the box closes.
      EXPECT_TRUE(
          PumpUntil([&] { return disconnected.size() == 1 && server.Connections().empty(); }));
      PumpFor(20);
    };
    ASSERT_TRUE(client.Send("1.6/1.4/4/"));
    ASSERT_TRUE(PumpUntil([&] { return presenter.shown.size() == c.shown.size(); }));
    PumpFor(20);
    // The hook refers to this round's client, which is destroyed at the end of the loop body, so
    // it must not stay installed.
    presenter.whileShown = nullptr;

    // The read hook threw without taking the bytes. One event shows that they caused no further
    // read.
    EXPECT_EQ(readEvents, 1);
    EXPECT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(presenter.shown, c.shown);
    EXPECT_EQ(server.findChildren<QSocketNotifier*>().size(), 1);
  }
}

// These are the numbers that appear in brackets in the error messages, as in 10054 for ECONNRESET.
// A value without a counterpart, such as 4242, comes back unchanged.
TEST(WinSockErrorNumber, UsesTheWindowsSocketsNumbering) {
  const std::pair<int, int> cases[] = {
      {EADDRINUSE, 10048},   {EACCES, 10013},    {ECONNRESET, 10054},   {EWOULDBLOCK, 10035},
      {ECONNABORTED, 10053}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EPIPE, 10058},
      {EHOSTUNREACH, 10065}, {ENOBUFS, 10055},   {4242, 4242},
  };
  for (const auto& [error, number] : cases) {
    EXPECT_EQ(platform::WinSockErrorNumber(error), number) << error;
  }
}

}  // namespace
