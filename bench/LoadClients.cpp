/*
 * Puts a steady load on a server on the loopback address and records when each message was sent.
 * RunLoadClients connects all clients, then a single loop sends what is due and sleeps in ppoll
 * until the next send or incoming data. It writes the record as text after the sending, and
 * ReadLoadRecord parses the same fields in the same order. LoadArguments and ParseLoadArguments
 * carry the options between processes, so a new option has to go into both.
 */
#include "bench/LoadClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "bench/Clock.h"
#include "bench/PageWatcher.h"
#include "platform/SystemError.h"

namespace bench {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr std::size_t kGreetingSize = 18;  // "Server is running!"

// Takes its reason from errno, so it has to follow the failed call directly.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + platform::SystemText(errno));
}

struct Client {
  int fd = -1;
  // Only the number of bytes is kept, to tell when the greeting is complete; their content is
  // dropped.
  uint64_t received = 0;
  std::string pending;  // the rest of a text the socket took only in part
  // When the next send is due, on the clock of NowNs.
  int64_t nextNs = 0;
};

// Reads whatever has arrived; the server never closes a client on its own.
void Drain(Client& c) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c.received += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) throw std::runtime_error("the server closed a client connection");
    // The normal way out: everything that had arrived has been read.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR) continue;
    Fail("recv");
  }
}

// Returns as soon as poll reports anything, an error on the socket included, so the caller must
// find out the outcome itself: ConnectLoopback asks for SO_ERROR, and Drain sees what recv
// returns. After an interrupting signal the time left is worked out anew.
void WaitFor(int fd, short events, int64_t deadlineNs, const char* what) {
  for (;;) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) throw std::runtime_error(std::string("timed out: ") + what);
    pollfd p{fd, events, 0};
    // Rounds up to the next millisecond. With 0.4 ms left, plain division would give a timeout of
    // 0 and the loop would spin until the deadline.
    const int rc = ::poll(&p, 1, static_cast<int>(left / 1'000'000 + 1));
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) Fail("poll");
  }
}

int ConnectLoopback(uint16_t port, int64_t deadlineNs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  // Each message leaves at once, as its own segment: the latency is the
  // server's, not Nagle's.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS is the usual answer. The socket turns writable once the
  // attempt is over, whether or not it succeeded, and SO_ERROR then tells which.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    Fail("connect");
  }
  WaitFor(fd, POLLOUT, deadlineNs, "connect");
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) {
    // The error came as an option value, so it is put into errno, where Fail looks for it.
    errno = error;
    Fail("connect");
  }
  return fd;
}

// Sends one text; false when the socket did not take all of it at once.
bool SendText(Client& c, const std::string& text) {
  // The rest of an earlier text must go out first, or the new one would land in the middle of it.
  // While any of it remains, the new text is neither sent nor kept.
  if (!c.pending.empty()) {
    const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (n > 0) c.pending.erase(0, static_cast<std::size_t>(n));
    if (!c.pending.empty()) return false;
  }
  // With MSG_NOSIGNAL a broken connection shows up as an error from send instead of a SIGPIPE that
  // would end the process.
  const ssize_t n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(text.size())) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("send");
  // If the socket took 5 of 12 bytes, the other 7 wait for the next call. If it took none, nothing
  // is kept and the text is dropped.
  if (n > 0) c.pending = text.substr(static_cast<std::size_t>(n));
  return false;
}

// n picks the shape in turn and is also the number in the text: 7 picks the third shape and gives
// "x7,7/7/". Shapes with fewer than three fields ignore the surplus arguments.
std::string JunkText(uint64_t n) {
  // Never a number in the first field, so no width changes.
  static const char* const kShapes[] = {"x%llu/?/!/", "x%llu\xE4\xF6\xFC/1.5/4/",
                                        "x%llu,%llu/%llu/", "x%llu//////", "x%llu\r\n"};
  char text[64];
  const auto v = static_cast<unsigned long long>(n);
  std::snprintf(text, sizeof text, kShapes[n % 5], v, v, v);
  return text;
}

}  // namespace

int RunLoadClients(const LoadOptions& o) {
  std::vector<Client> clients(static_cast<std::size_t>(o.clients) + 1);  // the last sends junk
  LoadRecord record;
  try {
    // The rates and the client count are divisors further down, so zero has to be refused here.
    if (o.clients < 1 || o.messagesPerSecond < 1 || o.junkPerSecond < 1 || o.seconds <= 0) {
      throw std::runtime_error("invalid load options");
    }
    // One limit of 20 s shared by all connections and greetings and by the page watcher, not 20 s
    // for each.
    const int64_t deadline = NowNs() + 20 * kNsPerSecond;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].fd = ConnectLoopback(o.port, deadline);
      // Each client waits for its own greeting before the next connects: one
      // accept at a time, so none waits in the listen queue.
      while (clients[i].received < kGreetingSize) {
        WaitFor(clients[i].fd, POLLIN, deadline, "greeting");
        Drain(clients[i]);
      }
    }

    const int64_t periodNs = kNsPerSecond / o.messagesPerSecond;
    const int64_t junkPeriodNs = kNsPerSecond / o.junkPerSecond;
    // The start lies 200 ms ahead to leave time for setting up the watcher and the poll list.
    record.startNs = NowNs() + 200'000'000;
    record.endNs = record.startNs + static_cast<int64_t>(o.seconds * 1e9);
    for (int i = 0; i < o.clients; ++i) {
      // Spreads the clients evenly over one period instead of letting them send in a burst. With
      // 50 clients at 20 messages a second the period is 50 ms and client i starts i ms after the
      // first.
      clients[static_cast<std::size_t>(i)].nextNs = record.startNs + periodNs * i / o.clients;
    }
    Client& junk = clients.back();
    // Half a period of offset: at 200 texts a second the first is due after 2.5 ms, between two
    // message sends at the default rates.
    junk.nextNs = record.startNs + junkPeriodNs / 2;
    // Reserves room for the whole schedule, so the list need not grow while sending. The defaults
    // give 30 * 50 * 20 + 50 + 16 = 30,066 entries.
    record.sent.reserve(static_cast<std::size_t>(o.seconds * o.clients * o.messagesPerSecond) +
                        static_cast<std::size_t>(o.clients) + 16);

    std::unique_ptr<PageWatcher> watcher;
    if (o.watchPort != 0) watcher = std::make_unique<PageWatcher>(o.watchPort, deadline);

    std::vector<pollfd> polls(clients.size());
    // Entry i belongs to clients[i], and the watcher's entry, if there is one, comes last; the
    // checks after ppoll rely on this order.
    for (std::size_t i = 0; i < clients.size(); ++i) polls[i] = {clients[i].fd, POLLIN, 0};
    if (watcher) polls.push_back({watcher->Fd(), POLLIN, 0});
    uint64_t updatesBefore = 0;
    bool sending = false;
    int64_t nextId = 0;
    // Every send of the schedule goes out, a late one as soon as the process
    // runs again: the load is the same however busy the machine, and the send
    // times tell how well it was kept.
    const auto due = [&](const Client& c, int64_t now) {
      return c.nextNs <= now && c.nextNs < record.endNs;
    };
    for (;;) {
      const int64_t now = NowNs();
      const bool scheduleDone = std::all_of(clients.begin(), clients.end(), [&](const Client& c) {
        return c.nextNs >= record.endNs;
      });
      if (scheduleDone) break;
      // Takes the count once, on the first pass after the start, so that earlier page updates can
      // be subtracted at the end. It must come before sending is set.
      if (!sending && now >= record.startNs && watcher) updatesBefore = watcher->Updates();
      sending = now >= record.startNs;
      for (int i = 0; i < o.clients; ++i) {
        Client& c = clients[static_cast<std::size_t>(i)];
        if (!due(c, now)) continue;
        // Advances from the due time, not from now, so delays do not add up. Each pass sends at
        // most one message per client; one that is 120 ms late catches up over the next passes,
        // whose wait is zero because its due time has passed.
        c.nextNs += periodNs;
        if (nextId > kMaxMessageId) throw std::runtime_error("too many messages to name");
        const std::string text = MessageText(nextId, o.decimalSeparator);
        // Stamped before the send, so time spent in the send call counts as latency.
        const int64_t sentNs = NowNs();
        if (SendText(c, text)) {
          record.sent.push_back(Sent{nextId, sentNs});
        } else {
          ++record.skipped;
        }
        ++nextId;  // skipped ones too: the ids stay in send order
      }
      if (due(junk, now)) {
        junk.nextNs += junkPeriodNs;
        // The number advances only when the whole text was taken, so otherwise the next text uses
        // it again.
        if (SendText(junk, JunkText(record.junkSent))) ++record.junkSent;
      }
      int64_t wake = junk.nextNs;
      for (int i = 0; i < o.clients; ++i) {
        wake = std::min(wake, clients[static_cast<std::size_t>(i)].nextNs);
      }
      // Keeps the last wait from running past the end of the sending time.
      wake = std::min(wake, record.endNs);
      // A due time already passed must give 0, because ppoll rejects a negative timeout.
      const int64_t waitNs = std::max<int64_t>(0, wake - NowNs());
      const timespec timeout{static_cast<time_t>(waitNs / kNsPerSecond),
                             static_cast<long>(waitNs % kNsPerSecond)};
      const int rc = ::ppoll(polls.data(), polls.size(), &timeout, nullptr);
      if (rc < 0 && errno != EINTR) Fail("ppoll");
      // After a timeout or a signal there is nothing to read, so the loop is skipped.
      for (std::size_t i = 0; rc > 0 && i < clients.size(); ++i) {
        if (polls[i].revents != 0) Drain(clients[i]);
      }
      if (watcher && rc > 0 && polls.back().revents != 0) watcher->Drain();
    }
    if (watcher) record.pageUpdates = watcher->Updates() - updatesBefore;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tivalo-bench load clients: %s\n", e.what());
    for (Client& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
    return 1;
  }
  for (Client& c : clients) ::close(c.fd);

  std::ofstream out(o.recordPath, std::ios::trunc);
  out << "tivalo-bench-load " << record.startNs << ' ' << record.endNs << ' ' << record.junkSent
      << ' ' << record.skipped << ' ' << record.sent.size() << ' ' << record.pageUpdates << '\n';
  for (const Sent& s : record.sent) out << s.id << ' ' << s.ns << '\n';
  out.flush();
  // The flush before this check brings out write errors that buffering would otherwise hide, such
  // as a full disk.
  if (!out) {
    std::fprintf(stderr, "tivalo-bench load clients: cannot write %s\n", o.recordPath.c_str());
    return 1;
  }
  return 0;
}

LoadRecord ReadLoadRecord(const std::string& path) {
  std::ifstream in(path);
  std::string magic;
  std::size_t count = 0;
  LoadRecord r;
  // A file that cannot be opened fails at the first read, so it ends in the same exception as a
  // wrong first word.
  if (!(in >> magic >> r.startNs >> r.endNs >> r.junkSent >> r.skipped >> count >> r.pageUpdates) ||
      magic != "tivalo-bench-load") {
    throw std::runtime_error("no load record in " + path);
  }
  r.sent.resize(count);
  for (Sent& s : r.sent) {
    if (!(in >> s.id >> s.ns)) throw std::runtime_error("load record cut short: " + path);
  }
  return r;
}

std::vector<std::string> LoadArguments(const LoadOptions& o) {
  std::ostringstream seconds;
  seconds << o.seconds;
  return {"--port",      std::to_string(o.port),
          "--seconds",   seconds.str(),
          "--separator", std::string(1, o.decimalSeparator),
          "--clients",   std::to_string(o.clients),
          "--rate",      std::to_string(o.messagesPerSecond),
          "--junk",      std::to_string(o.junkPerSecond),
          "--record",    o.recordPath,
          "--watch",     std::to_string(o.watchPort)};
}

// Options that are absent keep their defaults, and the last one wins when a key is repeated. A
// separator that is not exactly one character falls through to the unknown option error.
LoadOptions ParseLoadArguments(const std::vector<std::string>& a) {
  LoadOptions o;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    const std::string& key = a[i];
    const std::string& value = a[i + 1];
    if (key == "--port") {
      o.port = static_cast<uint16_t>(std::stoi(value));
    } else if (key == "--seconds") {
      o.seconds = std::stod(value);
    } else if (key == "--separator" && value.size() == 1) {
      o.decimalSeparator = value[0];
    } else if (key == "--clients") {
      o.clients = std::stoi(value);
    } else if (key == "--rate") {
      o.messagesPerSecond = std::stoi(value);
    } else if (key == "--junk") {
      o.junkPerSecond = std::stoi(value);
    } else if (key == "--record") {
      o.recordPath = value;
    } else if (key == "--watch") {
      o.watchPort = static_cast<uint16_t>(std::stoi(value));
    } else {
      throw std::invalid_argument("unknown load option " + key);
    }
  }
  // The loop reads whole pairs only and would pass over a last key without a value.
  if (a.size() % 2 != 0) throw std::invalid_argument("load option without a value");
  return o;
}

}  // namespace bench
