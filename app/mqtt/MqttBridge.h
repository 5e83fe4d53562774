#pragma once
// The rig on a message broker: commands from PREFIX/.../set go through the
// engine's one message path, the state and "online" go out retained, and the
// connection's line is shown by every face. The broker's thread never
// touches the engine: what it hears is copied into an inbox that this
// object's thread empties, never more than kInboxLimit messages at a time.
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/mqtt/Mosquitto.h"
#include "app/mqtt/MqttSettings.h"
#include "platform/Mailbox.h"
#include "platform/RateLimiter.h"

class Engine;
class MqttLink;
class QTimer;

class MqttBridge : public QObject {
  Q_OBJECT
 public:
  // Connects at once, in the background; engine must outlive it.
  MqttBridge(Engine& engine, const MqttSettings& settings, QObject* parent = nullptr);
  ~MqttBridge() override;

  static constexpr int kInboxLimit = 256;
  static constexpr int kStateIntervalMs = 100;  // at most ten states a second

  // Messages left out because kInboxLimit were already waiting.
  uint64_t Dropped() const { return dropped_; }

 private:
  void Take(const MosquittoClient::Message& message);
  void ScheduleState();
  void PublishState();
  void CountFrames();
  void ShowLine(const std::string& utf8, const std::string& why);

  Engine& engine_;
  const MqttSettings settings_;
  std::string stateTopic_;
  // The broker's thread hands over through it, never through Qt's event
  // queue alone: that queue is as safe, but guarded inside Qt where
  // ThreadSanitizer sees no lock.
  platform::Mailbox inbox_;
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> dropped_{0};
  uint64_t droppedSaid_ = 0;
  QTimer* stateTimer_;
  QElapsedTimer sinceState_;
  QByteArray sentState_;
  bool stateDue_ = false;  // after a (re)connection the broker hears it again
  QElapsedTimer fpsClock_;
  uint64_t fpsFrames_ = 0;
  double fps_ = 0;
  platform::RateLimiter journal_;
  // Last: its thread calls back into the members above until it is gone.
  std::unique_ptr<MqttLink> link_;
};
