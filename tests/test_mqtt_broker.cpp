// The real program (on the recording port of tivalo-server-fakeport) against
// Debian's mosquitto on a free port of 127.0.0.1, with mosquitto_pub and
// mosquitto_sub as the clients; each case skips when the broker cannot
// start. Every wait is bounded; nothing asserts a time, only what arrived,
// in which order, and that frames went on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Broker.h"
#include "bench/Children.h"

namespace {

using namespace std::chrono_literals;
using bench::Broker;
using bench::Process;
using bench::WaitUntil;

constexpr auto kLong = 60s;  // what a loaded machine may take; never reached when all is well

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Write {
  int64_t ns;
  int data;
  double width1, width2;
};

// The first write of each frame: it raises channel 1 on base 4. A line
// holds the widths of every servo line; the first two are the channels'.
std::vector<Write> Frames(const std::string& path) {
  std::vector<Write> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Write w{};
    if (fields >> w.ns >> w.data >> w.width1 >> w.width2 && w.data == 5) frames.push_back(w);
  }
  return frames;
}

bool Near(double a, double b) {
  return std::fabs(a - b) < 1e-6;
}

// The index of the first frame that pulses these widths, or -1.
long FirstFrame(const std::vector<Write>& frames, double w1, double w2) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (Near(frames[i].width1, w1) && Near(frames[i].width2, w2)) return static_cast<long>(i);
  }
  return -1;
}

// A TCP client of the program's port gets its greeting.
bool Greeted(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (in.size() < 18 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return in == "Server is running!";
}

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = broker_.Start(config_);
    if (!why.empty()) GTEST_SKIP() << why;
    frames_ = bench::TempPath("tivalo-mqtt-frames");
  }
  void TearDown() override {
    if (!frames_.empty()) std::filesystem::remove(frames_);
  }

  // The program on the broker, under prefix; waits for its TCP port.
  void StartRig(std::vector<std::string> extra = {}, const std::string& url = {}) {
    std::vector<std::string> args = {"--mqtt", url.empty() ? broker_.Url() : url, "--mqtt-topic",
                                     prefix_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(rig_.Start(TIVALO_FAKEPORT_EXE, args,
                         {"TIVALO_FRAMES=" + frames_, "QT_QPA_PLATFORM=offscreen", "LC_ALL=C"}),
              "");
    ASSERT_TRUE(WaitUntil([this] { return Contains(rig_.Output(), "port "); }, kLong))
        << rig_.Errors();
    tcpPort_ =
        static_cast<uint16_t>(std::stoi(rig_.Output().substr(rig_.Output().find("port ") + 5)));
  }

  // Everything below the prefix, each message as "topic payload".
  void Subscribe(Process& sub) {
    std::vector<std::string> args = bench::BrokerArgs(broker_);
    for (const std::string a : {"-v", "-t"}) args.push_back(a);
    args.push_back(prefix_ + "/#");
    ASSERT_EQ(sub.Start("mosquitto_sub", args), "");
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> args = bench::BrokerArgs(broker_);
    for (const std::string a : {"-q", "1", "-t"}) args.push_back(a);
    args.push_back(prefix_ + "/" + topic);
    args.push_back("-m");
    args.push_back(payload);
    if (retain) args.push_back("-r");
    ASSERT_EQ(bench::RunTool("mosquitto_pub", args, kLong), 0) << topic;
  }

  // As docs/mqtt.md says to clear a retained set: retained, no payload.
  void Clear(const std::string& topic) {
    std::vector<std::string> args = bench::BrokerArgs(broker_);
    for (const std::string a : {"-q", "1", "-r", "-n", "-t"}) args.push_back(a);
    args.push_back(prefix_ + "/" + topic);
    ASSERT_EQ(bench::RunTool("mosquitto_pub", args, kLong), 0) << topic;
  }

  bool Heard(Process& sub, const std::string& line) {
    return WaitUntil([&] { return Contains(sub.Output(), line); }, kLong);
  }
  bool Said(const std::string& text) {
    return WaitUntil([&] { return Contains(rig_.Errors(), text); }, kLong);
  }

  // Ends the program as the service manager does; its frames are saved then.
  std::vector<Write> StopRig() {
    rig_.Signal(SIGTERM);
    const int status = rig_.Wait(kLong);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << rig_.Errors();
    return Frames(frames_);
  }

  std::string config_;
  Broker broker_;
  Process rig_;
  std::string frames_;
  std::string prefix_ = "tivalo-test/rig";
  uint16_t tcpPort_ = 0;
};

TEST_F(MqttBroker, SetsMoveTheFramesStateFollowsAndBadOnesAreRefused) {
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  ASSERT_TRUE(Heard(sub, prefix_ + "/state {\"asked\":[1.5,1.7],\"base\":4"));

  Publish("servo/1/set", "1.2");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.2,1.7]"));
  Publish("message/set", "1.6/1.4/4/");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.6,1.4]"));
  // Refused with the texts a TCP client's bad message gets, or our own.
  struct Bad {
    const char* topic;
    std::string payload;
    const char* said;
  } bad[] = {
      {"servo/2/set", "30.0", "'30.0' liegt außerhalb von 0 bis 25 ms"},
      {"servo/2/set", "1,9", "'1,9' ist keine Breite von 0 bis 25 ms (etwa 2 oder 1.6, mit Punkt)"},
      {"servo/3/set", "1.5", "MQTT: Kanal 3 gibt es nicht"},
      {"message/set", "1.3/x/4/", "'x' ist kein gültiger Gleitkommawert"},
      {"message/set", std::string(2000, '1'),
       "MQTT: Nachricht auf message/set zu lang (2000 Bytes, höchstens 1024)"},
  };
  for (const Bad& b : bad) {
    Publish(b.topic, b.payload);
    EXPECT_TRUE(Said(b.said)) << b.said << "\n" << rig_.Errors();
  }
  // As on TCP, the fields before a bad one are kept.
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.3,1.4]"));
  Publish("servo/2/set", "1.8");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.3,1.8]"));
  ASSERT_TRUE(Heard(sub, "\"pulsed\":[1.3,1.8]"));
  // A whole number, as Node-RED sends one.
  Publish("servo/2/set", "2");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.3,2]"));

  const std::vector<Write> frames = StopRig();
  const long first = FirstFrame(frames, 1.2, 1.7);
  const long second = FirstFrame(frames, 1.6, 1.4);
  const long third = FirstFrame(frames, 1.3, 1.8);
  const long last = FirstFrame(frames, 1.3, 2.0);
  ASSERT_GE(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, last);
  for (const Write& f : frames) EXPECT_FALSE(Near(f.width2, 25.0) || Near(f.width2, 1.9));
}

TEST_F(MqttBroker, RetainedSetLeftOnTheBrokerIsNotApplied) {
  Publish("message/set", "2.2/2.2/4/", true);
  Publish("servo/1/set", "2.3", true);
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  EXPECT_TRUE(Said("MQTT: gespeicherte Nachricht (retain) auf message/set nicht ausgeführt"));
  EXPECT_TRUE(Said("MQTT: gespeicherte Nachricht (retain) auf servo/1/set nicht ausgeführt"));
  // Retained messages come on subscribing, before this one.
  Publish("servo/2/set", "1.9");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.5,1.9]"));
  const std::vector<Write> frames = StopRig();
  EXPECT_GE(FirstFrame(frames, 1.5, 1.9), 0);
  for (const Write& f : frames) EXPECT_FALSE(Near(f.width1, 2.2) || Near(f.width1, 2.3));
}

TEST_F(MqttBroker, EmptyPublishThatClearsARetainedSetChangesNothingAndIsSaidOnce) {
  Publish("message/set", "2.2/2.2/4/", true);
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  ASSERT_TRUE(Said("MQTT: gespeicherte Nachricht (retain) auf message/set nicht ausgeführt"));
  Publish("servo/1/set", "1.2");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.2,1.7]"));
  // While the rig listens, the broker hands the clearing on as a live message.
  Clear("message/set");
  Clear("servo/2/set");
  Publish("servo/2/set", "1.9");
  ASSERT_TRUE(Heard(sub, "\"pulsed\":[1.2,1.9]"));
  EXPECT_EQ(CountOf(rig_.Errors(), "MQTT: leere Nachricht auf message/set ist kein Befehl"), 1)
      << rig_.Errors();
  EXPECT_EQ(CountOf(rig_.Errors(), "MQTT: leere Nachricht auf servo/2/set ist kein Befehl"), 1)
      << rig_.Errors();
  EXPECT_FALSE(Contains(rig_.Errors(), "kein gültiger Gleitkommawert")) << rig_.Errors();
  // Nothing was sent home, nor to the cleared command, between the two sets.
  const std::vector<Write> frames = StopRig();
  const long first = FirstFrame(frames, 1.2, 1.7);
  const long last = FirstFrame(frames, 1.2, 1.9);
  ASSERT_GE(first, 0);
  ASSERT_GT(last, first);
  for (long i = first; i < last; ++i) {
    EXPECT_TRUE(Near(frames[i].width1, 1.2) && Near(frames[i].width2, 1.7)) << "frame " << i;
  }
  // A subscriber that comes now finds no command kept.
  std::string kept;
  std::vector<std::string> args = bench::BrokerArgs(broker_);
  for (const std::string a : {"-W", "2", "-t"}) args.push_back(a);
  args.push_back(prefix_ + "/message/set");
  bench::RunTool("mosquitto_sub", args, kLong, &kept);
  EXPECT_FALSE(Contains(kept, "2.2/2.2/4/"));
}

TEST_F(MqttBroker, EndedProgramLeavesTheStateStoppedBeforeItSaysOffline) {
  StartRig();
  {
    Process sub;
    Subscribe(sub);
    ASSERT_TRUE(Heard(sub, "\"state\":\"running\""));
    StopRig();
    ASSERT_TRUE(Heard(sub, prefix_ + "/status offline"));
    const std::string heard = sub.Output();
    const size_t stopped = heard.find("\"state\":\"stopped\"");
    ASSERT_NE(stopped, std::string::npos) << heard;
    EXPECT_LT(stopped, heard.find(prefix_ + "/status offline")) << heard;
  }
  // What the broker keeps for one who comes later.
  Process later;
  Subscribe(later);
  EXPECT_TRUE(Heard(later, prefix_ + "/status offline"));
  EXPECT_TRUE(Heard(later, "\"state\":\"stopped\""));
  EXPECT_FALSE(Contains(later.Output(), "\"state\":\"running\"")) << later.Output();
}

// From /proc/PID/status, in kB; -1 when it cannot be read.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

TEST_F(MqttBroker, PublishFarOverThePacketBoundIsNeverReadIntoMemory) {
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  Publish("servo/1/set", "1.2");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.2,1.7]"));
  const long before = StatusKb(rig_.Pid(), "VmHWM");
  ASSERT_GT(before, 0);
  const std::string big = bench::TempPath("tivalo-mqtt-big");
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, '7');
    for (int i = 0; i < 64; ++i) out << block;
  }
  std::vector<std::string> args = bench::BrokerArgs(broker_);
  for (const std::string a : {"-q", "1", "-t"}) args.push_back(a);
  args.push_back(prefix_ + "/message/set");
  args.push_back("-f");
  args.push_back(big);
  EXPECT_EQ(bench::RunTool("mosquitto_pub", args, kLong), 0);
  std::filesystem::remove(big);
  // A command after it arrives: by then the broker has handled the big one.
  Publish("servo/2/set", "1.9");
  ASSERT_TRUE(Heard(sub, "\"asked\":[1.2,1.9]")) << rig_.Errors();
  const long after = StatusKb(rig_.Pid(), "VmHWM");
  std::printf("peak resident memory %ld kB before a 64 MiB publish, %ld kB after\n", before,
              after);
  EXPECT_LT(after - before, 10 * 1024) << rig_.Errors();
  EXPECT_FALSE(Contains(rig_.Errors(), "Gleitkommawert")) << rig_.Errors();
  StopRig();
}

TEST_F(MqttBroker, KilledProgramIsSaidOfflineByTheBroker) {
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  // Else the broker would say offline for a program that ended by itself.
  ASSERT_TRUE(rig_.Running()) << rig_.Errors();
  rig_.Signal(SIGKILL);
  rig_.Wait(kLong);
  EXPECT_TRUE(Heard(sub, prefix_ + "/status offline"));
}

TEST_F(MqttBroker, BrokerRestartNeitherStopsFramesNorLosesTheLink) {
  StartRig();
  {
    Process sub;
    Subscribe(sub);
    ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  }
  const int64_t down = bench::MonotonicNs();
  broker_.Kill();
  ASSERT_TRUE(Said("MQTT: getrennt, neuer Versuch in 1 s"));
  // Long enough for a second failed try.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(broker_.Restart(), "");
  const int64_t up = bench::MonotonicNs();
  // The broker kept nothing: what a new subscriber hears, the program sent again.
  Process sub;
  Subscribe(sub);
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  ASSERT_TRUE(Heard(sub, prefix_ + "/state {"));
  const int64_t back = bench::MonotonicNs();
  EXPECT_EQ(
      CountOf(rig_.Errors(), "MQTT: verbunden mit 127.0.0.1:" + std::to_string(broker_.Port())), 2)
      << rig_.Errors();
  // A try while it was away, in the words docs/mqtt.md quotes.
  EXPECT_TRUE(Contains(rig_.Errors(), "MQTT: getrennt, neuer Versuch in 2 s (Verbindung abgelehnt)"))
      << rig_.Errors();
  Publish("servo/1/set", "1.1");
  ASSERT_TRUE(Heard(sub, "\"pulsed\":[1.1,1.7]"));

  const std::vector<Write> frames = StopRig();
  // Frames went on while the broker was away: the largest gap between two
  // frames from the kill to the program being back is far below a second's
  // frames, and the rate over that span is printed.
  int64_t gap = 0, last = down;
  long during = 0;
  for (const Write& f : frames) {
    if (f.ns < down || f.ns > back) continue;
    gap = std::max(gap, f.ns - last);
    last = f.ns;
    ++during;
  }
  const double seconds = static_cast<double>(back - down) / 1e9;
  std::printf(
      "broker down %.2f s, back after %.2f s: %ld frames, %.1f frames/s, largest gap %.1f ms\n",
      static_cast<double>(up - down) / 1e9, seconds, during, static_cast<double>(during) / seconds,
      static_cast<double>(gap) / 1e6);
  EXPECT_GT(during, 0);
  EXPECT_LT(gap, 5'000'000'000) << "frames stopped while the broker was away";
}

TEST_F(MqttBroker, FloodAndOversizedPayloadsNeitherStopFramesNorTcpClients) {
  Process sub;
  Subscribe(sub);
  StartRig();
  ASSERT_TRUE(Heard(sub, prefix_ + "/status online"));
  // One stock client, each line a message: thousands of commands, and
  // payloads far over the bound in between.
  Process flood;
  std::vector<std::string> args = bench::BrokerArgs(broker_);
  for (const std::string a : {"-q", "0", "-l", "-t"}) args.push_back(a);
  args.push_back(prefix_ + "/message/set");
  ASSERT_EQ(flood.Start("mosquitto_pub", args, {}, true), "");
  const auto started = std::chrono::steady_clock::now();
  const int64_t from = bench::MonotonicNs();
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    lines += i % 250 == 0 ? std::string(64 * 1024, '7') + "\n" : "1.4/1.4/4/\n";
  }
  std::thread writer([&] {
    flood.Write(lines);
    flood.CloseInput();
  });
  EXPECT_TRUE(Greeted(tcpPort_));
  writer.join();
  EXPECT_GE(flood.Wait(kLong), 0);
  const int64_t to = bench::MonotonicNs();
  EXPECT_TRUE(Said("zu lang (65536 Bytes, höchstens 1024)"));
  // After the flood the program still takes a command and says its state.
  // While the broker still hands it the flood, a command may be one of those
  // left out beyond the bound: a controller sends it again.
  bool taken = false;
  for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
    Publish("servo/2/set", "1.45");
    taken = WaitUntil([&] { return Contains(sub.Output(), "\"pulsed\":[1.4,1.45]"); }, 5s);
  }
  ASSERT_TRUE(taken) << rig_.Errors();
  EXPECT_TRUE(Greeted(tcpPort_));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Refusals are bounded by the error display: 20 lines a second and a
  // summary line, whatever the broker sends.
  const int said = CountOf(rig_.Errors(), "\n");
  EXPECT_LT(said, 25 * (static_cast<int>(seconds) + 3)) << said << " lines in " << seconds << " s";

  const std::vector<Write> frames = StopRig();
  const long during = std::count_if(frames.begin(), frames.end(),
                                    [&](const Write& f) { return f.ns >= from && f.ns <= to; });
  std::printf("flood of 5000 messages for %.2f s: %ld frames meanwhile\n",
              static_cast<double>(to - from) / 1e9, during);
  EXPECT_GT(during, 0);
  EXPECT_GE(FirstFrame(frames, 1.4, 1.45), 0);
}

// A broker that takes the TCP connection and never says a word.
TEST_F(MqttBroker, SilentBrokerNeitherStopsFramesNorTcpClients) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  StartRig({}, url);
  EXPECT_TRUE(Said("MQTT: verbinde mit 127.0.0.1:"));
  EXPECT_TRUE(Greeted(tcpPort_));
  ASSERT_TRUE(WaitUntil([this] { return Contains(rig_.Output(), "running"); }, kLong));
  const int64_t from = bench::MonotonicNs();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Greeted(tcpPort_));
  const int64_t to = bench::MonotonicNs();
  EXPECT_FALSE(Contains(rig_.Errors(), "MQTT: verbunden"));
  // It ends as asked, the silent broker notwithstanding.
  const std::vector<Write> frames = StopRig();
  EXPECT_GT(std::count_if(frames.begin(), frames.end(),
                          [&](const Write& f) { return f.ns >= from && f.ns <= to; }),
            0);
  ::close(fd);
}

// A broker that accepts the rig and its publishes and never acknowledges
// one. It answers CONNECT and PINGREQ, so the rig stays connected; with
// onlyV311, it refuses MQTT 5 as a broker of 3.1.1 does.
class DeafBroker {
 public:
  explicit DeafBroker(bool onlyV311 = false) : onlyV311_(onlyV311) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DeafBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }
  int Publishes() const { return publishes_; }
  // The protocol level of each CONNECT, in order.
  std::string Levels() const {
    const std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  void Serve() {
    int fd = -1;
    std::string in;
    while (!stop_) {
      pollfd p{fd < 0 ? listener_ : fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (fd < 0) {
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        in.clear();
        continue;
      }
      in.append(buffer, static_cast<size_t>(n));
      // Whole packets: a type byte, the remaining length in 7-bit groups, the rest.
      for (;;) {
        size_t at = 1, length = 0;
        int shift = 0;
        bool complete = false;
        while (at < in.size() && at <= 4) {
          const auto byte = static_cast<unsigned char>(in[at++]);
          length |= static_cast<size_t>(byte & 0x7F) << shift;
          shift += 7;
          if ((byte & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        if (!complete || in.size() < at + length) break;
        const int type = static_cast<unsigned char>(in[0]) >> 4;
        // CONNECT: the name "MQTT" with its length, then the level.
        const int level = type == 1 && length > 6 ? in[at + 6] : 0;
        if (type == 1) {
          const std::lock_guard lock(mutex_);
          levels_ += std::to_string(level) + " ";
        }
        if (type == 1 && level == 5 && onlyV311_) {
          ::send(fd, "\x20\x02\x00\x01", 4, MSG_NOSIGNAL);
        } else if (type == 1 && level == 5) {
          ::send(fd, "\x20\x03\x00\x00\x00", 5, MSG_NOSIGNAL);
        } else if (type == 1) {
          ::send(fd, "\x20\x02\x00\x00", 4, MSG_NOSIGNAL);
        }
        if (type == 12) ::send(fd, "\xD0\x00", 2, MSG_NOSIGNAL);
        if (type == 3) ++publishes_;
        in.erase(0, at + length);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  const bool onlyV311_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string levels_;
  std::atomic<bool> stop_{false};
  std::atomic<int> publishes_{0};
  std::thread thread_;
};

TEST_F(MqttBroker, PublishesNeverAcknowledgedAreBoundedAndTheBoundIsSaidOnce) {
  DeafBroker deaf;
  StartRig({}, "mqtt://127.0.0.1:" + std::to_string(deaf.Port()));
  ASSERT_TRUE(Said("MQTT: verbunden mit 127.0.0.1:"));
  // Each message a change of state: far more states than the bound, at
  // most ten a second.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tcpPort_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const std::string full = "MQTT: 100 Nachrichten warten auf die Bestätigung des Brokers";
  for (int i = 0; i < 400 && !Contains(rig_.Errors(), full); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "1.%03d/1.5/4/", 100 + i);
    ASSERT_GT(::send(fd, text, std::strlen(text), MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(120ms);
  }
  ASSERT_TRUE(Said(full)) << rig_.Errors();
  // Further states wait for nothing: some more, then the count is the same.
  for (int i = 0; i < 10; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "1.%03d/1.6/4/", 100 + i);
    ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    std::this_thread::sleep_for(120ms);
  }
  ::close(fd);
  EXPECT_EQ(CountOf(rig_.Errors(), full), 1) << rig_.Errors();
  // Never more on the wire than the library lets go unacknowledged.
  EXPECT_GE(deaf.Publishes(), 1);
  EXPECT_LE(deaf.Publishes(), 20);
  StopRig();
}

TEST_F(MqttBroker, BrokerOfMqtt311OnlyIsSpokenToInItsVersionAtOnce) {
  DeafBroker old(true);
  StartRig({}, "mqtt://127.0.0.1:" + std::to_string(old.Port()));
  ASSERT_TRUE(Said("MQTT: verbunden mit 127.0.0.1:")) << rig_.Errors();
  EXPECT_EQ(old.Levels(), "5 4 ");
  EXPECT_FALSE(Contains(rig_.Errors(), "getrennt")) << rig_.Errors();
  StopRig();
}

class MqttBrokerWithPassword : public MqttBroker {
 protected:
  void SetUp() override {
    const std::string folder =
        std::filesystem::temp_directory_path() / ("tivalo-mqtt-pw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    passwords_ = folder + "/passwd";
    std::ofstream(passwords_) << "";
    if (bench::RunTool("mosquitto_passwd", {"-b", passwords_, "rig", "s3cret"}, kLong) != 0) {
      GTEST_SKIP() << "mosquitto_passwd cannot write " << passwords_;
    }
    config_ = "allow_anonymous false\npassword_file " + passwords_ + "\n";
    MqttBroker::SetUp();
  }
  void TearDown() override {
    MqttBroker::TearDown();
    std::filesystem::remove_all(std::filesystem::path(passwords_).parent_path());
  }
  std::string Credentials(const std::string& text) {
    const std::string path = std::filesystem::path(passwords_).parent_path() / "rig-login";
    std::ofstream(path) << text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
  std::string passwords_;
};

TEST_F(MqttBrokerWithPassword, CredentialsFromTheFileAreTakenAndAWrongOneIsSaid) {
  StartRig({"--mqtt-credentials", Credentials("rig\nwrong\n")});
  // In MQTT 5's words, as docs/mqtt.md quotes them.
  EXPECT_TRUE(Said("MQTT: getrennt, neuer Versuch in 1 s (Broker lehnt ab: Not authorized)"))
      << rig_.Errors();
  StopRig();
  StartRig({"--mqtt-credentials", Credentials("rig\ns3cret\n")});
  EXPECT_TRUE(Said("MQTT: verbunden mit"));
  EXPECT_FALSE(Contains(rig_.Errors(), "s3cret"));
  StopRig();
}

// A broker with a certificate of its own making, signed by a test authority.
class MqttBrokerWithTls : public MqttBroker {
 protected:
  void SetUp() override {
    folder_ = bench::TempPath("tivalo-mqtt-tls");
    std::filesystem::remove(folder_);
    std::filesystem::create_directory(folder_);
    // The broker drops root for its own user, who must read these.
    std::filesystem::permissions(folder_, std::filesystem::perms::all &
                                              ~std::filesystem::perms::others_write &
                                              ~std::filesystem::perms::group_write);
    const std::string ca = folder_ + "/ca.pem", key = folder_ + "/broker.key",
                      cert = folder_ + "/broker.pem";
    std::ofstream(folder_ + "/ext") << "subjectAltName=IP:127.0.0.1\n";
    const bool made =
        bench::RunTool("openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        folder_ + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Tivalo Test"},
                       kLong) == 0 &&
        bench::RunTool("openssl",
                       {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        folder_ + "/broker.csr", "-subj", "/CN=127.0.0.1"},
                       kLong) == 0 &&
        bench::RunTool("openssl",
                       {"x509", "-req", "-in", folder_ + "/broker.csr", "-CA", ca, "-CAkey",
                        folder_ + "/ca.key", "-CAcreateserial", "-out", cert, "-days", "2",
                        "-extfile", folder_ + "/ext"},
                       kLong) == 0;
    if (!made) GTEST_SKIP() << "openssl cannot make the test certificates";
    std::filesystem::permissions(key, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    ca_ = ca;
    config_ = "cafile " + ca + "\ncertfile " + cert + "\nkeyfile " + key + "\n";
    MqttBroker::SetUp();
  }
  void TearDown() override {
    MqttBroker::TearDown();
    std::filesystem::remove_all(folder_);
  }
  std::string TlsUrl() const { return "mqtts://127.0.0.1:" + std::to_string(broker_.Port()); }
  std::string folder_, ca_;
};

TEST_F(MqttBrokerWithTls, TheBrokerIsTrustedOnlyThroughItsAuthority) {
  // The system's authorities do not know this one: never connected.
  StartRig({}, TlsUrl());
  EXPECT_TRUE(Said("MQTT: getrennt, neuer Versuch in 2 s (TLS-Fehler)"));
  EXPECT_FALSE(Contains(rig_.Errors(), "MQTT: verbunden"));
  StopRig();
  StartRig({"--mqtt-ca", ca_}, TlsUrl());
  Process sub;
  std::vector<std::string> args = {"-h",          "127.0.0.1", "-p", std::to_string(broker_.Port()),
                                   "--cafile",    ca_,         "-v", "-t",
                                   prefix_ + "/#"};
  ASSERT_EQ(sub.Start("mosquitto_sub", args), "");
  EXPECT_TRUE(Heard(sub, prefix_ + "/status online"));
  EXPECT_TRUE(Said("MQTT: verbunden mit 127.0.0.1:"));
  StopRig();
}

}  // namespace
