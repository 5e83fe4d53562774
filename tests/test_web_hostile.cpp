// The control page's server in the real program, used as a user and as an
// attacker would on 127.0.0.1: many sessions, upgrades at once, a ping flood,
// requests that never end, replies never read. All the while the frames go
// on and a TCP client is greeted. Figures go to standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A blocking TCP client of 127.0.0.1 whose every wait is bounded.
class Conn {
 public:
  explicit Conn(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closing with a zero linger time sends a reset, as a killed browser does.
  void Reset() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Appends what arrives to in until done(in) holds, the peer closes, or the
  // time is over; whether done(in) held.
  template <class Done>
  bool ReadUntil(std::string& in, Done done, milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done(in)) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended_ = true;
        return done(in);
      }
      in.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The head of a reply: up to its blank line.
  std::string Head(milliseconds timeout) {
    std::string in;
    ReadUntil(
        in, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, timeout);
    return in;
  }

  // Whether the peer has closed (or reset) the connection within the time;
  // what still comes is read and dropped.
  bool SeesEnd(milliseconds timeout) {
    std::string ignored;
    ReadUntil(
        ignored, [this](const std::string&) { return ended_; }, timeout);
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

int Status(const std::string& head) {
  if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return 0;
  return std::atoi(head.substr(9, 3).c_str());
}

// A client's frame: masked, as RFC 6455 wants from a client.
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // at most 125 here
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (const unsigned char m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  }
  return f;
}

// The program with its control page and a port that measures the frames;
// options beyond the page's are passed on.
class Rig {
 public:
  explicit Rig(const char* exe, std::vector<std::string> options = {}) {
    std::vector<std::string> words{exe, "--http", "127.0.0.1:0"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::setenv("TIVALO_REALTIME", "0", 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      ::execv(exe, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { ReadLines(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { ReadLines(fd, false); });
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (httpPort_ == 0 && !ended_ && Clock::now() < end)
      std::this_thread::sleep_for(milliseconds(20));
    // The frames run before anything is measured.
    while (Frames() < 10 && !ended_ && Clock::now() < end)
      std::this_thread::sleep_for(milliseconds(20));
  }
  ~Rig() { Stop(); }

  // Ends the program as the service manager would; its exit status, -1 when
  // it had to be killed or was no more.
  int Stop() {
    int code = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 500 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      } else if (done == pid_ && WIFEXITED(status)) {
        code = WEXITSTATUS(status);
      }
      pid_ = -1;
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return code;
  }

  bool Ready() const { return httpPort_ != 0 && tcpPort_ != 0 && Frames() >= 10; }
  uint16_t Http() const { return static_cast<uint16_t>(httpPort_.load()); }
  uint16_t Tcp() const { return static_cast<uint16_t>(tcpPort_.load()); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(Http()); }
  uint64_t Frames() const { return frames_; }
  size_t ErrorLines() const {
    const std::lock_guard lock(mutex_);
    return errors_.size();
  }
  std::string ErrorLine(size_t i) const {
    const std::lock_guard lock(mutex_);
    return i < errors_.size() ? errors_[i] : std::string();
  }
  // Resident memory in KiB.
  long RssKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

  // A browser's handshake; without its key the WebSocket server refuses it.
  std::string Upgrade(bool key = true) const {
    return "GET /ws HTTP/1.1\r\nHost: " + Authority() + "\r\nOrigin: http://" + Authority() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           (key ? "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" : "") +
           "Sec-WebSocket-Version: 13\r\n\r\n";
  }
  std::string Get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + Authority() + "\r\n\r\n";
  }

 private:
  void ReadLines(int fd, bool out) {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<size_t>(n));
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (out) {
          Said(line);
        } else {
          const std::lock_guard lock(mutex_);
          errors_.push_back(line);
        }
      }
    }
    ::close(fd);
    if (out) ended_ = true;
  }
  void Said(const std::string& line) {
    unsigned tcp = 0, http = 0;
    long long w1, w2;
    int b1, b2;
    unsigned long long frames;
    if (std::sscanf(line.c_str(), "ports %u %u", &tcp, &http) == 2) {
      tcpPort_ = tcp;
      httpPort_ = http;
    } else if (std::sscanf(line.c_str(), "frame %lld %lld %d %d %llu", &w1, &w2, &b1, &b2,
                           &frames) == 5) {
      frames_ = frames;
    }
  }

  pid_t pid_ = -1;
  std::thread outReader_, errReader_;
  std::atomic<unsigned> tcpPort_{0}, httpPort_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

class PageUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<Rig>(TIVALO_WEBRIG_EXE, Options());
    ASSERT_TRUE(rig->Ready()) << "the program did not start";
    Begin();
  }

  // Whatever the attack left behind, the program ends as it should (in the
  // sanitizer build: without a leak or a fault to report).
  void TearDown() override {
    const int code = rig->Stop();
    EXPECT_EQ(code, 0);
    if (code != 0) {
      const size_t lines = rig->ErrorLines();
      for (size_t i = lines > 20 ? lines - 20 : 0; i < rig->ErrorLines(); ++i) {
        std::printf("  %s\n", rig->ErrorLine(i).c_str());
      }
    }
  }

  virtual std::vector<std::string> Options() const { return {}; }

  void Begin() {
    start = Clock::now();
    startFrames = rig->Frames();
  }

  // The frames kept coming while the attack ran (40 a second when nothing
  // holds them up; at least 10 a second however loaded this machine is), and
  // a TCP client is greeted.
  void ExpectFramesAndGreeting(const char* attack) {
    // The frames are told ten times a second: a short attack is judged over
    // a second from its start.
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
    const double seconds = Seconds(Clock::now() - start);
    const double fps = static_cast<double>(rig->Frames() - startFrames) / seconds;
    std::printf("%s: %.1f frames a second over %.1f s\n", attack, fps, seconds);
    EXPECT_GE(fps, 10.0) << attack;
    Conn tcp(rig->Tcp());
    ASSERT_TRUE(tcp.Connected());
    std::string greeting;
    tcp.ReadUntil(
        greeting, [](const std::string& s) { return s.size() >= 18; }, milliseconds(5000));
    EXPECT_EQ(greeting, "Server is running!") << attack;
  }

  // The page loads and a watcher gets its first state.
  void ExpectPageAndWatcher() {
    Conn page(rig->Http());
    ASSERT_TRUE(page.Send(rig->Get("/")));
    EXPECT_EQ(Status(page.Head(milliseconds(5000))), 200);
    Conn watcher(rig->Http());
    ASSERT_TRUE(watcher.Send(rig->Upgrade()));
    std::string in;
    watcher.ReadUntil(
        in, [](const std::string& s) { return s.find("\"status\"") != std::string::npos; },
        milliseconds(5000));
    EXPECT_EQ(Status(in), 101);
    EXPECT_NE(in.find("\"status\""), std::string::npos);
  }

  std::unique_ptr<Rig> rig;
  Clock::time_point start;
  uint64_t startFrames = 0;
};

TEST_F(PageUnderAttack, AThousandSessionsOneAfterAnotherLeaveThePageWorking) {
  // As a tab hidden and shown, or reloaded: the channel closes in every way
  // a browser closes it, and a few handshakes fail.
  int upgraded = 0, refused = 0;
  constexpr int kSessions = 1000;
  for (int i = 0; i < kSessions; ++i) {
    Conn c(rig->Http());
    ASSERT_TRUE(c.Connected()) << "session " << i;
    const bool bad = i % 25 == 0;
    ASSERT_TRUE(c.Send(rig->Upgrade(!bad))) << "session " << i;
    std::string in;
    c.ReadUntil(
        in, [](const std::string& s) { return s.find("\"status\"") != std::string::npos; },
        milliseconds(5000));
    const int status = Status(in);
    if (status == 101) {
      ++upgraded;
    } else {
      ++refused;
    }
    ASSERT_TRUE(status == 101 || bad) << "session " << i << ": " << in.substr(0, 200);
    switch (i % 3) {
      case 0:
        c.Send(ClientFrame(0x8, std::string("\x03\xE8", 2)));  // close, 1000
        c.SeesEnd(milliseconds(2000));
        break;
      case 1:
        c.Close();
        break;
      default:
        c.Reset();
    }
  }
  std::printf("%d sessions one after another in %.1f s: %d upgraded, %d handshakes refused\n",
              kSessions, Seconds(Clock::now() - start), upgraded, refused);
  EXPECT_EQ(refused, kSessions / 25);
  ExpectPageAndWatcher();
  ExpectFramesAndGreeting("1000 sessions");
}

TEST_F(PageUnderAttack, TwentyFourUpgradesAtOnceGetAtMostEightChannels) {
  // Long pulses keep the loop busy between reads.
  {
    Conn tcp(rig->Tcp());
    ASSERT_TRUE(tcp.Send("12/12/4/"));
    std::this_thread::sleep_for(milliseconds(300));
  }
  Begin();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 24; ++i) conns.push_back(std::make_unique<Conn>(rig->Http()));
  for (auto& c : conns) ASSERT_TRUE(c->Send(rig->Upgrade()));
  int switched = 0, answered = 0;
  for (auto& c : conns) {
    const int status = Status(c->Head(milliseconds(5000)));
    if (status == 101) ++switched;
    if (status != 0) ++answered;
  }
  std::printf("24 upgrades at once: %d got 101, %d answered\n", switched, answered);
  // Nothing else holds a place: the first eight switch, every other one is
  // refused with an answer.
  EXPECT_EQ(switched, 8);
  EXPECT_EQ(answered, 24);
  ExpectFramesAndGreeting("24 upgrades");
}

TEST_F(PageUnderAttack, APingFloodWithSlowReadingIsDroppedWithinBoundedMemory) {
  Conn c(rig->Http(), 4096);
  ASSERT_TRUE(c.Send(rig->Upgrade()));
  ASSERT_EQ(Status(c.Head(milliseconds(5000))), 101);
  const long before = rig->RssKb();
  long peak = before;
  const int flags = ::fcntl(c.Fd(), F_GETFL);
  ::fcntl(c.Fd(), F_SETFL, flags | O_NONBLOCK);
  const std::string ping = ClientFrame(0x9, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += ping;
  bool dropped = false;
  size_t sent = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  auto lastRead = Clock::now();
  while (!dropped && Clock::now() < end) {
    const ssize_t n = ::send(c.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) dropped = true;
    // Reading, slowly: a little, ten times a second.
    if (Clock::now() - lastRead > milliseconds(100)) {
      lastRead = Clock::now();
      char buffer[64];
      const ssize_t r = ::recv(c.Fd(), buffer, sizeof buffer, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) dropped = true;
      peak = std::max(peak, rig->RssKb());
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{c.Fd(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  const long after = rig->RssKb();
  peak = std::max(peak, after);
  std::printf(
      "ping flood: %zu bytes of pings sent; RSS %ld KiB before, %ld KiB at most, %ld KiB after\n",
      sent, before, peak, after);
  EXPECT_TRUE(dropped);
  EXPECT_LT(peak - before, 16 * 1024);
  ExpectFramesAndGreeting("ping flood");
  ExpectPageAndWatcher();
}

TEST_F(PageUnderAttack, RequestsTheLibraryWouldLeaveHangingEndWithinTheDeadline) {
  const std::string a = rig->Authority();
  struct Form {
    const char* what;
    std::string request;
  } forms[] = {
      {"Upgrade without Connection: Upgrade",
       "GET /ws HTTP/1.1\r\nHost: " + a + "\r\nOrigin: http://" + a +
           "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"upgrade with bare LF line ends",
       "GET /ws HTTP/1.1\nHost: " + a + "\nOrigin: http://" + a +
           "\nUpgrade: websocket\nConnection: Upgrade\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n\n"},
      {"upgrade without a key",
       "GET /ws HTTP/1.1\r\nHost: " + a + "\r\nOrigin: http://" + a +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"upgrade of an old version",
       "GET /ws HTTP/1.1\r\nHost: " + a + "\r\nOrigin: http://" + a +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"},
      {"half a request", "GET / HTTP/1.1\r\nHost: " + a + "\r\n"},
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const Form& f : forms) {
    conns.push_back(std::make_unique<Conn>(rig->Http()));
    ASSERT_TRUE(conns.back()->Send(f.request)) << f.what;
  }
  // Each gets an answer that is not a switch, or is closed, within the
  // 10 s deadline (and a margin for a loaded machine).
  std::vector<std::string> in(conns.size());
  std::vector<double> endedAfter(conns.size(), -1);
  const auto end = start + milliseconds(15000);
  while (Clock::now() < end && std::count(endedAfter.begin(), endedAfter.end(), -1.0) > 0) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (endedAfter[i] >= 0) continue;
      const bool answered = conns[i]->ReadUntil(
          in[i], [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
          milliseconds(20));
      if (answered || conns[i]->SeesEnd(milliseconds(1))) {
        endedAfter[i] = Seconds(Clock::now() - start);
      }
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    const std::string line = in[i].substr(0, in[i].find('\r'));
    std::printf("%s: %s after %.1f s\n", forms[i].what, line.empty() ? "closed" : line.c_str(),
                endedAfter[i]);
    EXPECT_GE(endedAfter[i], 0) << forms[i].what;
    EXPECT_NE(Status(in[i]), 101) << forms[i].what;
  }
  ExpectFramesAndGreeting("hanging requests");
  ExpectPageAndWatcher();
}

TEST_F(PageUnderAttack, PipelinedRepliesNeverReadKeepStandardErrorWithinItsBound) {
  const size_t linesBefore = rig->ErrorLines();
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += rig->Get("/panel.js");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<size_t> sent(10, 0);
    for (int i = 0; i < 10; ++i) {
      conns.push_back(std::make_unique<Conn>(rig->Http(), 4096));
      const int flags = ::fcntl(conns.back()->Fd(), F_GETFL);
      ::fcntl(conns.back()->Fd(), F_SETFL, flags | O_NONBLOCK);
    }
    // As much of the requests as the server takes within the round; not a
    // byte of the replies is read.
    const auto roundEnd = Clock::now() + milliseconds(700);
    while (Clock::now() < roundEnd) {
      for (size_t i = 0; i < conns.size(); ++i) {
        if (sent[i] >= requests.size()) continue;
        const ssize_t n = ::send(conns[i]->Fd(), requests.data() + sent[i],
                                 requests.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = requests.size();
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  std::this_thread::sleep_for(milliseconds(1500));
  const double seconds = Seconds(Clock::now() - start);
  const size_t lines = rig->ErrorLines() - linesBefore;
  std::printf("pipelined replies never read: %zu lines on standard error in %.1f s\n", lines,
              seconds);
  for (size_t i = linesBefore; i < rig->ErrorLines() && i < linesBefore + 5; ++i) {
    std::printf("  %s\n", rig->ErrorLine(i).c_str());
  }
  // 20 lines a second and one that counts the rest.
  EXPECT_LE(static_cast<double>(lines), 21 * (seconds + 1));
  ExpectFramesAndGreeting("pipelined requests");
  ExpectPageAndWatcher();
}

// The page's change for eight servos is outside input like any other: a
// flood of them, oversized, with too many widths or with what is no number,
// is answered one by one, refused before anything is taken, and said on
// standard error within its bound; the frames go on.
class ServoPageUnderAttack : public PageUnderAttack {
 protected:
  std::vector<std::string> Options() const override { return {"--servos", "8"}; }

  std::string Post(const std::string& body) const {
    return "POST /api/message HTTP/1.1\r\nHost: " + rig->Authority() + "\r\nOrigin: http://" +
           rig->Authority() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // The state as the page reads it.
  std::string State() const {
    Conn c(rig->Http());
    std::string in;
    if (!c.Send(rig->Get("/api/state"))) return in;
    c.ReadUntil(
        in,
        [](const std::string& s) {
          return s.find("\"widths\"") != std::string::npos && s.rfind('}') > s.find("\r\n\r\n");
        },
        milliseconds(5000));
    return in;
  }
  // The engine's own count of frames: with several servos a frame is not
  // four writes.
  uint64_t EngineFrames() const {
    const std::string s = State();
    const size_t at = s.find("\"frames\":");
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + 9, nullptr, 10);
  }
};

std::string Widths(const std::vector<std::string>& widths) {
  std::string list;
  for (const std::string& w : widths) list += (list.empty() ? "\"" : ",\"") + w + "\"";
  return "{\"widths\":[" + list + "],\"base\":\"4\"}";
}

TEST_F(ServoPageUnderAttack, FloodsOfBadWidthsAreRefusedWholeAndStderrStaysBounded) {
  const std::vector<std::string> many(300, "1.5");
  struct Row {
    const char* what;
    std::string body;
    int status;
  } rows[] = {
      {"eight widths", Widths({"1.1", "1.2", "1.3", "1.4", "1.6", "1.7", "1.8", "1.9"}), 200},
      {"nine widths", Widths({"1", "1", "1", "1", "1", "1", "1", "1", "1"}), 400},
      {"oversized", Widths(many), 413},
      {"not a number", Widths({"1.5", "abc"}), 422},
      {"a servo's field inside a width", Widths({"1.5/s2=3"}), 422},
      {"a width of 65 characters", Widths({std::string(65, '1')}), 400},
      {"widths within widths", "{\"widths\":[[\"1\"]],\"base\":\"4\"}", 400},
      {"no widths", "{\"widths\":[],\"base\":\"4\"}", 400},
  };
  const size_t linesBefore = rig->ErrorLines();
  const uint64_t framesBefore = EngineFrames();
  ASSERT_GT(framesBefore, 0u);
  const auto floodStart = Clock::now();
  // Bounded in count and in time, whichever ends first.
  const auto end = Clock::now() + std::chrono::seconds(8);
  int sent = 0, wrong = 0;
  std::vector<int> answered(std::size(rows), 0);
  for (int i = 0; i < 800 && Clock::now() < end; ++i) {
    const size_t r = static_cast<size_t>(i) % std::size(rows);
    // The valid one goes first in the flood and never again, so that the
    // state at the end shows whether anything else got through.
    if (r == 0 && i > 0) continue;
    ++sent;
    Conn c(rig->Http());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(Post(rows[r].body)));
    const int status = Status(c.Head(milliseconds(5000)));
    ++answered[r];
    if (status != rows[r].status) {
      if (++wrong <= 5) std::printf("  %s: %d\n", rows[r].what, status);
    }
  }
  const double flood = Seconds(Clock::now() - floodStart);
  // The frames are judged over a second at least, as for the other attacks.
  std::this_thread::sleep_until(floodStart + std::chrono::seconds(1));
  const double seconds = Seconds(Clock::now() - floodStart);
  const size_t lines = rig->ErrorLines() - linesBefore;
  std::printf("%d changes for eight servos in %.1f s: %d answered otherwise, %zu stderr lines\n",
              sent, flood, wrong, lines);
  EXPECT_EQ(wrong, 0);
  for (size_t r = 1; r < std::size(rows); ++r) EXPECT_GT(answered[r], 10) << rows[r].what;
  // Only the first change was taken, whole.
  const std::string state = State();
  EXPECT_NE(state.find("\"widthTexts\":[\"1.1\",\"1.2\",\"1.3\",\"1.4\",\"1.6\",\"1.7\",\"1.8\","
                       "\"1.9\"]"),
            std::string::npos)
      << state.substr(0, 400);
  // 20 lines a second and one that counts the rest.
  EXPECT_LE(static_cast<double>(lines), 21 * (seconds + 1));
  const double fps = static_cast<double>(EngineFrames() - framesBefore) / seconds;
  std::printf("  %.1f frames a second meanwhile\n", fps);
  EXPECT_GE(fps, 10.0);
  ExpectPageAndWatcher();
}

}  // namespace
