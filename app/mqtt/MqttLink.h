#pragma once
// The connection to the broker on a thread of its own: connects, reconnects
// with a growing delay, and calls back from that thread. Nothing here may
// touch the engine; the caller hands what it hears to the engine's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/mqtt/Mosquitto.h"
#include "app/mqtt/MqttSettings.h"

class MqttLink {
 public:
  struct Events {
    // Accepted by the broker; subscriptions and the retained topics are
    // already sent.
    std::function<void()> connected;
    // The connection is gone or could not be made; the next try is in
    // delaySeconds. why is German, for the journal.
    std::function<void(int delaySeconds, const std::string& why)> disconnected;
    std::function<void(const MosquittoClient::Message&)> message;
    // kWaitingLimit publishes wait for the broker's acknowledgement; told
    // once until they fall to half of it.
    std::function<void()> full;
  };
  static constexpr std::size_t kPayloadLimit = 1024;
  // A broker that takes publishes and never acknowledges them holds at most
  // this many of ours, on the wire (kInflightLimit) and in the library.
  static constexpr int kInflightLimit = 20;
  static constexpr int kWaitingLimit = 100;
  // The largest packet an MQTT 5 broker may send us. Larger payloads than
  // kPayloadLimit still arrive to be refused with their size; a packet far
  // over it is dropped by the broker and costs us nothing.
  static constexpr uint32_t kPacketLimit = 128 * 1024;
  static constexpr int kKeepaliveSeconds = 10;
  static constexpr int kMaxDelaySeconds = 30;
  // The delay before the attempt that follows `failures` failed ones in a row:
  // 1, 2, 4, ... seconds up to kMaxDelaySeconds.
  static int RetryDelay(int failures);

  // onConnect runs on the link's thread once the broker accepted us, before
  // Events::connected: what must be sent again on every connection.
  MqttLink(const MqttSettings& settings, Events events,
           std::function<void(MqttLink&)> onConnect);
  // Says "offline" itself, leaves the broker, and waits at most a second for
  // the thread.
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  void Start();
  bool Connected() const { return connected_; }
  // From any thread; nothing is queued while not connected or while
  // kWaitingLimit wait, so a broker that is away or silent cannot make
  // memory grow.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  int Subscribe(const std::string& pattern);

  const std::string& StatusTopic() const { return statusTopic_; }

 private:
  void Run();
  bool WaitOrStop(std::chrono::seconds delay);
  // Whether the broker's address takes a TCP connection, waited for while
  // not stopping; empty if so, else why not.
  std::string Reach();

  MqttSettings settings_;
  Events events_;
  std::function<void(MqttLink&)> onConnect_;
  std::string statusTopic_;
  MosquittoClient client_;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> connackRefused_{-1};
  std::atomic<bool> full_{false};
  bool v5_ = true;  // until a broker refuses it; the link's thread only
  std::mutex mutex_;
  std::condition_variable wake_;
};
