#pragma once
// libmosquitto, owned: the library is set up while one client exists, and a
// client is freed with its object. No threads and no policy here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct mosquitto;

class MosquittoClient {
 public:
  struct Message {
    std::string topic;
    std::string payload;  // empty when size is over the bound given
    std::size_t size = 0;
    bool retain = false;
  };
  struct Callbacks {
    std::function<void(int code)> connected;  // CONNACK; 0: accepted
    std::function<void(int reason)> disconnected;
    std::function<void(const Message&)> message;
  };
  // payloadLimit: longer payloads are not copied, only their size told.
  MosquittoClient(const std::string& id, std::size_t payloadLimit, Callbacks callbacks);
  ~MosquittoClient();
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // Each returns libmosquitto's code, 0 for success.
  int SetWill(const std::string& topic, const std::string& payload, int qos, bool retain);
  int SetCredentials(const std::string& user, const std::string& password);
  int SetTls(const std::string* caFile);
  // packetLimit, in MQTT 5 (0: none): the largest packet the broker may send
  // us; one over it the broker drops, so it is never read. The TCP
  // connection is made blocking (libmosquitto has no other way to send
  // CONNECT properties); only call it once the address has answered.
  int Connect(const std::string& host, int port, int keepaliveSeconds, uint32_t packetLimit);
  // From then on MQTT 3.1.1, for a broker that does not speak 5.
  void UseV311();
  int Loop(int timeoutMs);
  // At most this many QoS 1 publishes are on the wire without their
  // acknowledgement; the rest wait in the library.
  int SetInflightLimit(int messages);
  // Safe from any thread: it only queues the packet and wakes the loop.
  int Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
  int Subscribe(const std::string& pattern, int qos);
  int Disconnect();
  // QoS 1 publishes queued and not yet acknowledged; the library keeps them
  // across a reconnection and sends them again.
  int Unacknowledged() const { return unacknowledged_; }

  // The errno that came with the last MOSQ_ERR_ERRNO of Connect or Loop.
  int LastErrno() const { return lastErrno_; }

  // German, as the journal prints it; error is the errno of MOSQ_ERR_ERRNO.
  static std::string ErrorText(int code, int error = 0);
  // The broker's refusal in the library's own words.
  static std::string ConnackText(int code);

 private:
  struct Library;
  std::shared_ptr<Library> library_;
  std::size_t payloadLimit_;
  Callbacks callbacks_;
  std::atomic<int> unacknowledged_{0};
  int lastErrno_ = 0;
  mosquitto* handle_ = nullptr;
};
