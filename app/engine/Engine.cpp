#include "app/engine/Engine.h"

#include <QCoreApplication>
#include <algorithm>

#include "app/engine/Schedule.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Convert.h"
#include "platform/ErrorText.h"

TPulseSettings PulseSettings{};
int32_t LPTAddress = 0x378;
int32_t StartCountdown = 10;

using platform::Utf8ToAnsi;

namespace {

const std::string kGreeting = "Server is running!";

std::string Peer(const platform::TCustomWinSocket& socket) {
  return socket.RemoteAddress() + ":" + std::to_string(socket.RemotePort());
}

// Which lines the servos drive and how a client sets them, said at each start
// beside the output: a journal read later shows what the frames were. The
// example takes the server's decimal separator, as the messages do.
std::string ServoStartLine(const ServoOptions& o) {
  const std::string n = std::to_string(o.servos);
  const std::string last = std::to_string(o.servos - 1);
  const std::string w = std::string("1") + platform::DecimalSeparator() + "5";
  std::string line = "Servos: " + n + (o.servos == 1 ? " an D0" : " an D0 bis D" + last);
  if (o.servos > 1) {
    line += o.staggerUs > 0 ? ", je " + FormatMs(o.staggerUs) + " µs versetzt steigend"
                            : ", zusammen steigend";
  }
  line += "; Nachrichten wie s1=" + w + "/";
  if (o.servos > 1) line += "s" + n + "=" + w + "/";
  return line + "b=4/";
}

}  // namespace

Engine::Engine(Devices devices, QObject* parent) : QObject(parent), devices_(devices) {
  RefreshPortItems();
  ServerSocket = new platform::TServerSocket(this);
  ServerSocket->SetPort(23);
  ServerSocket->OnClientConnect = [this](platform::TCustomWinSocket& s) { ClientConnected(s); };
  ServerSocket->OnClientDisconnect = [this](platform::TCustomWinSocket& s) {
    ClientDisconnected(s);
  };
  ServerSocket->OnClientRead = [this](platform::TCustomWinSocket& s) { Receive(s.ReceiveText()); };
  Timer1 = new platform::TTimer(kFrameIntervalMs, this);
  Timer1->OnTimer = [this] {
    emit frameDue();
    platform::Dispatch([this] { Frame(); });
    emit ticked();
  };
  Timerstart = new platform::TTimer(1000, this);
  Timerstart->OnTimer = [this] { CountdownTick(); };
}

Engine::~Engine() {
  // The server closes its connections before the writer is released.
  delete ServerSocket;
  ServerSocket = nullptr;
  if (devices_.Realtime) devices_.Realtime->Leave();
}

bool Engine::RefreshPortItems() {
  std::vector<TPortItem> items = ReadPortItems(devices_.Inventory);
  if (items == portItems_) return false;
  portItems_ = std::move(items);
  emit changed();
  return true;
}

void Engine::SetStatusEcho(std::function<void(const std::string&)> echo,
                           platform::RateLimiter connectionLines) {
  echo_ = std::move(echo);
  connectionLines_.emplace(std::move(connectionLines));
}

void Engine::SetStatus(const std::string& ansi, bool echo) {
  status_ = ansi;
  emit changed();
  if (echo && echo_) echo_(platform::AnsiToUtf8(ansi));
}

// The bottom lines are said on stderr at each start, display or not.
void Engine::SetOutput(const std::string& ansi, bool say) {
  outputLine_ = ansi;
  emit changed();
  if (say) platform::WriteStderrLine(platform::AnsiToUtf8(ansi), platform::LogPriority::Info);
}

void Engine::SetRealtime(const std::string& ansi, bool say) {
  realtimeLine_ = ansi;
  emit changed();
  if (say) platform::WriteStderrLine(platform::AnsiToUtf8(ansi), platform::LogPriority::Info);
}

void Engine::SetConnectionText(const std::string& ansi, const std::string& detail) {
  connection_ = ansi;
  emit changed();
  // A storm of connects must not flood the log.
  if (!echo_ || !connectionLines_->Allow()) return;
  echo_(platform::AnsiToUtf8(ansi) + " (" + detail + ")" + connectionLines_->LeftOutNote());
}

void Engine::BeginCountdown() {
  Timerstart->SetEnabled(true);
}

void Engine::CountdownTick() {
  --StartCountdown;
  // Once on stderr: a line a second would say nothing new.
  SetStatus("Programmstart in " + platform::IntToStr(StartCountdown) + " sec", !countdownEchoed_);
  countdownEchoed_ = true;
  if (StartCountdown == 0) {
    Timerstart->SetEnabled(false);
    Start();
  }
}

void Engine::StartByHand() {
  Timerstart->SetEnabled(false);
  Start();
}

void Engine::Start() {
  const char* step = "Netzwerk-Port ungültig";
  try {
    ServerSocket->SetPort(platform::StrToInt(portText_));
    step = "Server-Start fehlgeschlagen";
    ServerSocket->SetActive(true);
  } catch (...) {
    // Still listening: a refused change leaves the program running as it was.
    if (!ServerSocket->Active()) {
      SetStatus(Utf8ToAnsi(std::string("Programm gestoppt: ") + step), true);
      emit startFailed();
    }
    throw;
  }
  LPTAddress = 0x378;
  RefreshPortItems();
  LPTAddress = PortAddressOf(lptText_, portItems_);
  if (!OpenPortOutput()) return;
  EnterRealtime();
  if (servo_.Options().servos > 0) {
    platform::WriteStderrLine(ServoStartLine(servo_.Options()), platform::LogPriority::Info);
  }
  lastValid_ = std::chrono::steady_clock::now();
  idle_ = false;
  lastPulsed_.reset();
  Timer1->SetEnabled(true);
  SetStatus(Utf8ToAnsi("Programm läuft"), true);
}

bool Engine::OpenPortOutput() {
  // Release the old writer first: it may hold the same device.
  output_ = platform::PortOutput{};
  output_ = devices_.Ports.Open(LPTAddress);
  if (!requirePort_ || output_.simulatedBecause.empty()) {
    SetOutput(output_.description, true);
    return true;
  }
  // An unattended rig must not look busy while it drives nothing; the service
  // manager sees the exit code and tries again later. Nothing was simulated,
  // so no line says so.
  const std::string why = output_.simulatedBecause;
  output_ = platform::PortOutput{};
  ServerSocket->SetActive(false);
  platform::WriteStderrLine(
      "tivalo-server: kein Parallelport erreichbar (--require-port), Programmende: " +
      platform::AnsiToUtf8(why));
  QCoreApplication::exit(kExitPortUnavailable);
  return false;
}

void Engine::EnterRealtime() {
  // The frames run on this thread, and so does everything between them: a
  // frame must start on time as well as last its width.
  if (devices_.Realtime) SetRealtime(devices_.Realtime->Enter(), true);
  if (!counterReadLine_.empty()) {
    counterReadShown_ = platform::Utf8ToAnsi(counterReadLine_);
    emit changed();
    platform::WriteStderrLine(counterReadLine_, platform::LogPriority::Info);
  }
}

void Engine::Stop() {
  Timerstart->SetEnabled(false);
  // Switching off runs no disconnect events; the line must not go on saying
  // that a client is connected.
  int dropped = 0;
  for (const platform::TCustomWinSocket* c : ServerSocket->Connections()) dropped += c->Connected();
  ServerSocket->SetActive(false);
  if (dropped > 0) {
    SetConnectionText(
        "Client-Verbindung getrennt!",
        std::to_string(dropped) + (dropped == 1 ? " Client" : " Clients") + " bei Stop");
  }
  Timer1->SetEnabled(false);
  const bool wasRunning = output_.writer != nullptr;
  if (devices_.Realtime) {
    const std::string now = devices_.Realtime->LeaveAndSay();
    if (wasRunning) SetRealtime(now, false);
  }
  output_.writer.reset();
  if (wasRunning) SetOutput("Ausgabe: keine (Programm gestoppt)", false);
  SetStatus("Programm gestoppt", true);
}

void Engine::Receive(const std::string& text) {
  if (servo_.Options().servos > 0 && IsServoMessage(text)) {
    ReceiveServoMessage(text);
    return;
  }
  const TPulseSettings before = PulseSettings;
  // A text too short to count sends every servo home, not only two; such a
  // text fails part-way as a rule.
  const auto homeWhenInvalid = [this] {
    if (PulseSettings.DataValid) return;
    for (int c = 0; c < kMaxServos; ++c) servoWidths_[static_cast<size_t>(c)] = servo_.Home(c);
  };
  try {
    TakeMessage(text, PulseSettings);
  } catch (...) {
    homeWhenInvalid();
    servo_.ReportClamps(before, PulseSettings, false);
    emit changed();
    throw;
  }
  homeWhenInvalid();
  servo_.ReportClamps(before, PulseSettings, true);
  if (PulseSettings.DataValid) NoteValidMessage();
  emit changed();
}

void Engine::ReceiveServoMessage(const std::string& text) {
  // Throws before anything is taken.
  const TServoMessage m = TakeServoMessage(text, servo_.Options().servos);
  TPulseSettings& s = PulseSettings;
  if (!s.DataValid) {
    // The servos the message leaves out keep where they are: at home.
    s.PulseWidth1 = servo_.Home(0);
    s.PulseWidth2 = servo_.Home(1);
    s.BaseValue = 4;
  }
  for (int c = 0; c < kMaxServos; ++c) {
    const auto& width = m.widths[static_cast<size_t>(c)];
    if (!width) continue;
    if (c == 0) {
      s.PulseWidth1 = *width;
    } else if (c == 1) {
      s.PulseWidth2 = *width;
    } else {
      servoWidths_[static_cast<size_t>(c)] = *width;
    }
    servo_.ReportClamp(c, *width);
  }
  if (m.base) s.BaseValue = *m.base;
  s.DataValid = true;
  NoteValidMessage();
  emit changed();
}

double Engine::Asked(int channel) const {
  const TPulseSettings& s = PulseSettings;
  if (!s.DataValid) return servo_.Home(channel);
  if (channel == 0) return s.PulseWidth1;
  if (channel == 1) return s.PulseWidth2;
  return servoWidths_[static_cast<size_t>(channel)];
}

uint8_t Engine::RestByte() const {
  const auto base = static_cast<uint8_t>(PulseSettings.BaseValue);
  const int servos = servo_.Options().servos;
  return servos > 0 ? static_cast<uint8_t>(base & ~ServoLines(servos)) : base;
}

void Engine::SetServo(const ServoOptions& options, ServoControl::Sink sink) {
  // A clamped width is the operator's concern, not an error of the program.
  if (!sink)
    sink = [](const std::string& line) {
      platform::WriteStderrLine(line, platform::LogPriority::Warning);
    };
  servo_ = ServoControl(std::move(sink));
  servo_.Configure(options);
  for (int c = 0; c < kMaxServos; ++c) servoWidths_[static_cast<size_t>(c)] = servo_.Home(c);
  servoSummary_ = servo_.Summary();
  emit changed();
}

void Engine::NoteValidMessage() {
  lastValid_ = std::chrono::steady_clock::now();
  if (!idle_) return;
  idle_ = false;
  SetStatus(Utf8ToAnsi("Programm läuft"), false);
  platform::WriteStderrLine("Pulse laufen wieder: gültige Nachricht erhalten",
                            platform::LogPriority::Info);
}

// Said once when the idle timeout strikes; until then, and after, nothing.
bool Engine::IdleNow() {
  if (idle_) return true;
  if (idleTimeoutMs_ <= 0 ||
      std::chrono::steady_clock::now() - lastValid_ < std::chrono::milliseconds(idleTimeoutMs_)) {
    return false;
  }
  idle_ = true;
  const std::string ms = platform::IntToStr(idleTimeoutMs_);
  if (servo_.Options().idleAction == IdleAction::Home) {
    // The frames go on, toward the home position.
    SetStatus("Grundstellung (" + ms + " ms ohne Nachricht)", false);
    platform::WriteStderrLine("Pulse in Grundstellung: seit " + ms + " ms keine gültige Nachricht",
                              platform::LogPriority::Info);
    return true;
  }
  // The last frame ended on the base byte; a message that failed after its
  // base field may have changed it since.
  if (platform::IPortWriter* port = output_.writer.get()) {
    port->Out32(LPTAddress, RestByte());
  }
  SetStatus("Pulse angehalten (" + ms + " ms ohne Nachricht)", false);
  platform::WriteStderrLine("Pulse angehalten: seit " + ms + " ms keine gültige Nachricht",
                            platform::LogPriority::Info);
  return true;
}

void Engine::ClientConnected(platform::TCustomWinSocket& socket) {
  SetConnectionText("mit Client verbunden!", Peer(socket));
  // The newcomer, whoever else is listed: a failing send then drops only it.
  socket.SendText(kGreeting);
}

void Engine::ClientDisconnected(platform::TCustomWinSocket& socket) {
  SetConnectionText("Client-Verbindung getrennt!", Peer(socket));
}

void Engine::Frame() {
  TPulseSettings& s = PulseSettings;
  if (!s.DataValid) {
    s.PulseWidth1 = servo_.Home(0);
    s.PulseWidth2 = servo_.Home(1);
    s.BaseValue = 4;
  }
  if (IdleNow() && !IdleAtHome()) return;
  platform::IPortWriter* port = output_.writer.get();
  if (port == nullptr) return;
  if (servo_.Options().servos > 0) {
    ServoFrame(*port);
  } else {
    PairFrame(*port);
  }
  if (s.NextPending) {
    s.PulseWidth1 = s.NextPulseWidth1;
    s.PulseWidth2 = s.NextPulseWidth2;
    s.NextPending = false;
  }
  ++frames_;
  emit frameDone();
}

void Engine::PairFrame(platform::IPortWriter& port) {
  const TPulseSettings& s = PulseSettings;
  ChannelValues widths{};
  widths[0] = idle_ ? servo_.Home(0) : s.PulseWidth1;
  widths[1] = idle_ ? servo_.Home(1) : s.PulseWidth2;
  // All of the servo arithmetic, before the first write.
  if (servo_.Active()) servo_.Frame(widths);
  lastPulsed_ = widths;
  const auto base = [&] { return static_cast<uint8_t>(s.BaseValue); };
  // Each pulse's measurement is set up before the write that raises it: a
  // slow counter read then costs the gap between the pulses, not their width.
  TPulseClock clock;
  StartPulse(clock);
  port.Out32(LPTAddress, static_cast<uint8_t>(base() + 1));
  waitms(clock, widths[0]);
  port.Out32(LPTAddress, base());
  StartPulse(clock);
  port.Out32(LPTAddress, static_cast<uint8_t>(base() + 2));
  waitms(clock, widths[1]);
  port.Out32(LPTAddress, base());
}

// Every edge is timed on one measurement from the first rising write, so
// no pulse carries another's writes, and the schedule is whole before it.
void Engine::ServoFrame(platform::IPortWriter& port) {
  const int servos = servo_.Options().servos;
  ChannelValues widths{};
  for (int c = 0; c < servos; ++c) {
    widths[static_cast<size_t>(c)] = idle_ ? servo_.Home(c) : Asked(c);
  }
  if (servo_.Active()) servo_.Frame(widths);
  lastPulsed_ = widths;
  const FrameSchedule schedule =
      ScheduleFrame(widths, servos, servo_.Options().staggerUs, RestByte(), writeMs_);
  TPulseClock clock;
  StartPulse(clock);
  port.Out32(LPTAddress, schedule.writes[0].byte);
  AnchorPulse(clock);
  for (int i = 1; i < schedule.count; ++i) {
    const FrameWrite& w = schedule.writes[static_cast<size_t>(i)];
    waituntil(clock, w.atMs);
    port.Out32(LPTAddress, w.byte);
  }
  // The cheapest write seen: one the host delayed says nothing of the port.
  if (clock.writeMs > 0 && (writeMs_ <= 0 || clock.writeMs < writeMs_)) writeMs_ = clock.writeMs;
}

void Engine::SetMqttLine(const std::string& ansi) {
  if (ansi == mqttLine_) return;
  mqttLine_ = ansi;
  emit changed();
}

void Engine::NoteError(const std::string& ansiMessage) {
  ++errorCount_;
  errors_.push_back({QDateTime::currentDateTime(), platform::BoxText(ansiMessage)});
  if (errors_.size() > kErrorsKept) errors_.pop_front();
  emit changed();
}

EngineState Engine::State() const {
  EngineState state;
  state.status = status_;
  state.output = outputLine_;
  state.realtime = realtimeLine_;
  state.counterRead = counterReadShown_;
  state.mqtt = mqttLine_;
  state.connection = connection_;
  state.listening = ServerSocket->Active();
  state.pulsing = output_.writer != nullptr && !IdleStopped();
  state.clients = static_cast<int>(ServerSocket->Connections().size());
  state.tcpPort = state.listening ? ServerSocket->BoundPort() : ServerSocket->Port();
  state.lpt = LPTAddress;
  const TPulseSettings& s = PulseSettings;
  state.settings = s;
  state.channels = servo_.Channels();
  state.servos = servo_.Options().servos;
  // Before the first valid message every frame takes the home position.
  for (int c = 0; c < state.channels; ++c) state.asked[static_cast<size_t>(c)] = Asked(c);
  state.base = s.DataValid ? s.BaseValue : 4;
  for (int c = 0; c < state.channels; ++c) {
    const auto i = static_cast<size_t>(c);
    // What the next frame starts from; speed aside, what it pulses.
    const double next = idle_ ? servo_.Home(c) : state.asked[i];
    // A wait ends at once below zero and never lasts beyond the bound.
    state.pulsed[i] = lastPulsed_ ? std::clamp((*lastPulsed_)[i], 0.0, kMaxWaitMs)
                                  : servo_.Trimmed(c, servo_.Clamp(c, next));
  }
  state.frames = frames_;
  state.idle = !idle_ ? IdleKind::None : IdleAtHome() ? IdleKind::Home : IdleKind::Stopped;
  state.servo = servo_.Options();
  state.servoSummary = servoSummary_;
  state.errors = errors_;
  state.errorCount = errorCount_;
  return state;
}
