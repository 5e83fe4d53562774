#pragma once
// The topics below the prefix and what goes over them, as text: a servo
// topic's width made into a message, the state, the discovery configs. No
// connection here.
#include <QByteArray>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/Command.h"
#include "app/engine/State.h"

// What a topic below the prefix asks for.
struct MqttCommand {
  enum Kind { Message, Servo, Other } kind = Other;
  int channel = 0;  // PREFIX/servo/K/set: K as given, 0 when it is no number
};
MqttCommand ClassifyTopic(const std::string& prefix, const std::string& topic);

// PREFIX/servo/K/set: one width in ms from 0 to 25, a decimal number with
// or without a point ("2", "1.6"), never a comma, whatever the regional
// settings. Made into the command that sets that channel and
// keeps what is asked of the others; in the two-pulse frame it ends a next
// pair, as a whole message would. Throws the German error for a width or a
// channel it cannot take.
Command ServoSetCommand(int channel, const std::string& payload, const EngineState& state);

// PREFIX/state.
QByteArray MqttStateJson(const EngineState& state, double framesPerSecond);

// Home Assistant discovery: one retained config per channel (topic, JSON).
std::vector<std::pair<std::string, QByteArray>> DiscoveryConfigs(const std::string& prefix,
                                                                 const ServoOptions& servo);
