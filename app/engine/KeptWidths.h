#pragma once
// The widths a run last pulsed, kept in a small text file so that the next
// run can start there instead of at home:
//
//   tivalo-server Pulsbreiten, Format 1
//   Kanal 1: 1.5 ms
//   Kanal 2: 1.7 ms
//   geschrieben 2026-11-01T12:34:56Z
//   CRC-32 89abcdef
//
// The checksum is CRC-32 (as zlib's) of every byte before its line. Every
// format keeps its first and last lines as they are, so that an older
// program tells a newer file from a broken one. A file that does not pass
// every check is refused whole; nothing is guessed from it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/Servo.h"
#include "platform/AtomicFile.h"

inline constexpr int kKeptFormat = 1;
// Eight channels take some 200 bytes; anything much longer is no such file.
inline constexpr size_t kKeptLargestFile = 4096;
// The file's name in a state folder.
inline constexpr char kKeptFileName[] = "widths";

struct KeptWidths {
  int channels = 0;
  ChannelValues widths{};                         // ms; only the first channels count
  std::chrono::system_clock::time_point written;  // whole seconds
};

// Unreadable: the file is there but cannot be read, or is too long.
enum class KeptRefusal {
  None,
  Unreadable,
  CutShort,
  Corrupt,
  NewerFormat,
  OtherChannels,
  OutOfRange
};

struct ParsedKept {
  std::optional<KeptWidths> kept;
  KeptRefusal refusal = KeptRefusal::None;
  std::string why;  // German, UTF-8, when refused
};

// The file's text; widths as FormatMs writes them.
std::string FormatKeptWidths(const KeptWidths& kept);
// The widths of a file written for this many channels, or why not.
ParsedKept ParseKeptWidths(std::string_view text, int channels);

// CRC-32 as zlib, gzip and PNG compute it.
uint32_t Crc32(std::string_view bytes);
// "2026-11-01T12:34:56Z", to the second.
std::string FormatUtc(std::chrono::system_clock::time_point at);

// Where the file lives, from the environment the program started in; empty
// values count as unset.
struct StateEnvironment {
  std::string stateDirectory;  // STATE_DIRECTORY: systemd's StateDirectory=
  std::string xdgStateHome;    // XDG_STATE_HOME
  std::string home;            // HOME
};
StateEnvironment ProcessStateEnvironment();

struct KeptPlace {
  std::string path;  // empty when there is none
  std::string why;   // German, UTF-8, when there is none
};
// --state FILE as given; otherwise widths in the first folder of
// STATE_DIRECTORY; otherwise in XDG_STATE_HOME/tivalo-server, which falls
// back to HOME/.local/state/tivalo-server.
KeptPlace KeptWidthsPlace(const std::optional<std::string>& stateOption,
                          const StateEnvironment& environment);

struct KeptRead {
  enum class Outcome { Taken, Missing, Refused } outcome = Outcome::Missing;
  KeptWidths kept;  // when taken
  KeptRefusal refusal = KeptRefusal::None;
  std::string line;  // "tivalo-server: …" (UTF-8) saying why nothing was taken
};

// The file at one place, for one channel count.
class KeptWidthsFile {
 public:
  KeptWidthsFile(platform::IFileSystem& fs, std::string path, int channels);

  const std::string& Path() const { return path_; }
  // What the last run kept. No file is Missing; one that cannot be read or
  // does not pass the checks is Refused.
  KeptRead Read() const;
  // Replaces the file with these widths, written at the time given; a
  // missing folder is made first (mode 0700, as for XDG folders).
  platform::FileError Write(const ChannelValues& widths,
                            std::chrono::system_clock::time_point at) const;

 private:
  platform::IFileSystem& fs_;
  std::string path_;
  int channels_;
};
