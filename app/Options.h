#pragma once
// The command line: read before the application object exists, so that help
// and a bad option never need a display; applied to the window before its
// loop runs. Without options the program behaves as if started from the menu.
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RateLimiter.h"

class TForm1;

// An IPv4 network: the addresses whose first prefix bits equal network's.
struct AddressRange {
  uint32_t network;  // host byte order, host bits zero
  int prefix;        // 0 to 32
  bool Contains(uint32_t address) const;
  bool operator==(const AddressRange&) const = default;
};

// Strict dotted quad, four decimal parts of 0 to 255 without leading zeros;
// host byte order.
std::optional<uint32_t> ParseIPv4(const QString& text);
// ADDRESS or ADDRESS/PREFIX; host bits are cleared.
std::optional<AddressRange> ParseAddressRange(const QString& text);
std::string FormatIPv4(uint32_t address);

// --http: where the control page listens.
struct HttpEndpoint {
  uint32_t address;  // host byte order
  uint16_t port;     // 0: one the system picks
  bool operator==(const HttpEndpoint&) const = default;
};
// [ADDRESS:]PORT; only a port listens on 127.0.0.1.
std::optional<HttpEndpoint> ParseHttpEndpoint(const QString& text);

struct ProgramOptions {
  std::optional<int32_t> port;       // --port, 0 to 65535
  std::optional<std::string> lpt;    // --lpt as the text of the window's list
  bool start = false;                // --start
  std::optional<int32_t> countdown;  // --countdown, seconds
  std::optional<uint32_t> listen;    // --listen
  std::vector<AddressRange> allow;   // --allow, any number
  std::optional<int32_t> idleTimeoutMs;
  std::optional<HttpEndpoint> http;  // --http; none: no control page
};

struct CommandLine {
  bool exit = false;   // help, version or an error: end with exitCode
  int exitCode = 0;    // 0 after help or version, 2 for an invalid command line
  std::string output;  // for standard output (UTF-8)
  std::string error;   // one line for standard error (UTF-8, with its line end)
  ProgramOptions options;
};

inline constexpr int kExitInvalidCommandLine = 2;

// arguments as the process got them, the program's path first. Qt's own
// options (-platform, -style, ...) are let through for the application object.
CommandLine ParseCommandLine(const QStringList& arguments);

// Decides on each new client by its address; a refusal is one line on
// standard error, bounded in rate.
class ClientAccess {
 public:
  using Sink = std::function<void(const std::string& utf8Line)>;
  ClientAccess(std::vector<AddressRange> allowed, Sink sink,
               platform::RateLimiter limiter = DefaultLimiter());
  bool Admit(uint32_t peer);

  static platform::RateLimiter DefaultLimiter();

 private:
  std::vector<AddressRange> allowed_;
  Sink sink_;
  platform::RateLimiter limiter_;
};

// Fills Editport and Port, sets the countdown, the server's address, its
// access list and the idle timeout; opens the control page with the same
// access list; --start runs Start once the loop runs.
void ApplyOptions(const ProgramOptions& options, TForm1& form);
