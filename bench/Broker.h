#pragma once
// Debian's mosquitto broker and processes around it, for the --mqtt tests and
// the fleet benchmark: everything on 127.0.0.1, every wait bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in ns, the clock the recording ports stamp writes with.
int64_t MonotonicNs();

// Polls until done() or the time is over; whether done() held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A child process with its output in files (or its input from a pipe);
// ended with SIGKILL when still running at destruction.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Empty when started; else why not. env: extra NAME=VALUE settings.
  std::string Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, bool pipeInput = false);
  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // The wait status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);
  // Writes to its standard input (pipeInput); false once it is gone.
  bool Write(const std::string& bytes);
  void CloseInput();
  std::string Output() const;
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string out_, err_;
  int status_ = 0;
};

// Runs a tool to its end (killed after timeout); its exit status, or -1.
int RunTool(const std::string& program, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout, std::string* output = nullptr);

// mosquitto on a port of 127.0.0.1 the kernel had free, its files in a
// folder of its own.
class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Empty when it listens; else why it could not start. extraConfig goes
  // into mosquitto.conf as it is.
  std::string Start(const std::string& extraConfig = {});
  // As a crash: SIGKILL, nothing saved.
  void Kill();
  // On the same port again.
  std::string Restart();
  uint16_t Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string& Folder() const { return folder_; }

 private:
  std::string Launch();
  std::string folder_;
  std::string config_;
  uint16_t port_ = 0;
  Process process_;
};

// The host and port arguments of mosquitto_pub and mosquitto_sub.
std::vector<std::string> BrokerArgs(const Broker& broker);

}  // namespace bench
