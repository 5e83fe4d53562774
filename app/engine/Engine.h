#pragma once
// What runs: the server and its clients, the countdown, the frames on the
// parallel port, the servo settings, the idle state and real-time priority.
// It owns the state that every face reads; faces hand their clicks and texts
// on and are told when the state changed and when a frame went out.
#include <QObject>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/Message.h"
#include "app/engine/PortList.h"
#include "app/engine/Pulse.h"
#include "app/engine/Servo.h"
#include "app/engine/State.h"
#include "platform/Parports.h"
#include "platform/PortWriter.h"
#include "platform/RateLimiter.h"
#include "platform/Realtime.h"
#include "platform/ServerSocket.h"
#include "platform/Timer.h"

// Exit code when the port is required (--require-port) and only a simulated
// one could be had.
inline constexpr int kExitPortUnavailable = 3;
// Exit code when the program could not start, and no one can press Start.
inline constexpr int kExitCouldNotStart = 1;

extern TPulseSettings PulseSettings;
extern int32_t LPTAddress;
extern int32_t StartCountdown;

class Engine : public QObject {
  Q_OBJECT
 public:
  struct Devices {
    platform::IPortWriterFactory& Ports;
    // Real-time priority for the frames from each start to Stop; none: the
    // frames run at the priority the program was started with.
    platform::RealtimeScheduling* Realtime = nullptr;
    // The machine's parallel ports for the list; none: the three items alone.
    const platform::PortInventory* Inventory = nullptr;
  };
  explicit Engine(Devices devices, QObject* parent = nullptr);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  platform::TServerSocket* ServerSocket;
  platform::TTimer* Timer1;      // the frames
  platform::TTimer* Timerstart;  // the countdown

  // The texts a start reads (Windows-1252): the TCP port as typed, and the
  // parallel port as the list names it. "23" and "LTP 1 378h" until set.
  void SetPortText(const std::string& text) { portText_ = text; }
  void SetLptText(const std::string& text) { lptText_ = text; }
  const std::string& PortText() const { return portText_; }
  const std::string& LptText() const { return lptText_; }

  // The countdown's first second starts now.
  void BeginCountdown();
  // One second of the countdown; the last one starts.
  void CountdownTick();
  // Start by hand: the countdown ends for good.
  void StartByHand();
  // Brings the server and the pulse output up with the texts set.
  void Start();
  // Brings them down; the port keeps the last byte written.
  void Stop();

  // A client's text, whoever sent it: the fields into PulseSettings, and a
  // valid one keeps the frames from stopping when idle.
  void Receive(const std::string& text);
  void ClientConnected(platform::TCustomWinSocket& socket);
  void ClientDisconnected(platform::TCustomWinSocket& socket);

  // One pulse frame on the port.
  void Frame();

  // Frames stop, the data lines resting at the base byte, once no valid
  // message has come for this long since the start or the last valid
  // message; the next valid message resumes them. 0: never.
  void SetIdleTimeout(int32_t ms) { idleTimeoutMs_ = ms; }
  bool IdleStopped() const { return idle_ && servo_.Options().idleAction == IdleAction::Stop; }
  // The idle timeout struck and the idle action is home.
  bool IdleAtHome() const { return idle_ && servo_.Options().idleAction == IdleAction::Home; }
  // A start that finds no real port ends the program with
  // kExitPortUnavailable and one line on stderr, instead of simulating it.
  void SetRequirePort(bool required) { requirePort_ = required; }

  // Limits, speed and home of the channels; clamped widths are reported to
  // sink, stderr by default.
  void SetServo(const ServoOptions& options, ServoControl::Sink sink = nullptr);
  ServoControl& Servo() { return servo_; }

  // Reads the machine's ports into the list again; true when it changed.
  bool RefreshPortItems();
  const std::vector<TPortItem>& PortItems() const { return portItems_; }

  // Where no one sees the window: the status line's changes (the countdown
  // once, "Programm läuft", "Programm gestoppt") and the connection line's
  // (with the client's address, bounded by connectionLines) also go to echo
  // as lines of UTF-8.
  void SetStatusEcho(std::function<void(const std::string& utf8Line)> echo,
                     platform::RateLimiter connectionLines);

  // Every error the program reports, as the box shows it (the last few).
  void NoteError(const std::string& ansiMessage);
  static constexpr std::size_t kErrorsKept = 5;

  // The writer the frames go to; null before the first start and after Stop.
  platform::IPortWriter* PortWriter() const { return output_.writer.get(); }
  // Which counter read times the pulses and what one costs (UTF-8): said
  // after the real-time line at each start.
  void SetCounterReadLine(std::string utf8) { counterReadLine_ = std::move(utf8); }
  // The broker connection's line (Windows-1252), told by whoever keeps it.
  void SetMqttLine(const std::string& ansi);
  const std::string& MqttLine() const { return mqttLine_; }
  // Frames written since the engine was made.
  uint64_t Frames() const { return frames_; }
  // The widths the latest frame waits for, after idle, home and the servo
  // settings, set before its first write; none since the start.
  const std::optional<ChannelValues>& LastPulsed() const { return lastPulsed_; }

  // The whole state, as a face takes it now and then.
  EngineState State() const;
  // Its lines alone, for a face that follows every change.
  const std::string& StatusLine() const { return status_; }
  const std::string& OutputLine() const { return outputLine_; }
  const std::string& RealtimeLine() const { return realtimeLine_; }
  const std::string& CounterReadShown() const { return counterReadShown_; }
  const std::string& ConnectionLine() const { return connection_; }
  const QString& ServoSummary() const { return servoSummary_; }

 signals:
  // A line, a setting, the clients or the widths asked changed.
  void changed();
  // A frame's writes are done.
  void frameDone();
  // The frame timer is due; the frame follows, then ticked, whether or not
  // it wrote.
  void frameDue();
  void ticked();
  // A start ended with the server not listening, its status line set.
  void startFailed();

 private:
  bool OpenPortOutput();
  void ReceiveServoMessage(const std::string& text);
  // What the last valid message asked of a channel; its home before one.
  double Asked(int channel) const;
  // The data register between pulses.
  uint8_t RestByte() const;
  void PairFrame(platform::IPortWriter& port);
  void ServoFrame(platform::IPortWriter& port);
  bool IdleNow();
  void NoteValidMessage();
  void EnterRealtime();
  void SetStatus(const std::string& ansi, bool echo);
  void SetOutput(const std::string& ansi, bool say);
  void SetRealtime(const std::string& ansi, bool say);
  void SetConnectionText(const std::string& ansi, const std::string& detail);

  Devices devices_;
  std::vector<TPortItem> portItems_;
  std::string portText_ = "23";
  std::string lptText_ = PortChoices[0].text;
  platform::PortOutput output_;
  int32_t idleTimeoutMs_ = 0;
  std::chrono::steady_clock::time_point lastValid_;
  bool idle_ = false;
  ServoControl servo_;
  std::function<void(const std::string&)> echo_;
  std::optional<platform::RateLimiter> connectionLines_;
  bool countdownEchoed_ = false;
  bool requirePort_ = false;
  uint64_t frames_ = 0;
  std::optional<ChannelValues> lastPulsed_;
  ChannelValues servoWidths_{};  // asked for servos 3 and on
  double writeMs_ = 0;           // the cheapest rising write seen
  std::string counterReadLine_;
  std::string counterReadShown_;  // Windows-1252, once started
  std::string mqttLine_;

  std::string status_;
  std::string outputLine_;
  std::string realtimeLine_;
  std::string connection_ = "N/A";
  QString servoSummary_;
  std::deque<EngineState::Error> errors_;
  uint64_t errorCount_ = 0;
};
