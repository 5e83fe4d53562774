#pragma once
// The window's parallel-port list: the three items of old first, then one
// item for each further port the machine shows, numbered on from 3 in the
// kernel's order ("LTP 3 D010h"), and the address a text of the box selects.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Parports.h"

// The three items of old and the address each selects.
struct TPortChoice {
  const char* text;
  int32_t address;
};
inline constexpr TPortChoice PortChoices[] = {
    {"LTP 1 378h", 0x378}, {"LTP 1 3BCh", 0x3BC}, {"LTP 2 278h", 0x278}};

struct TPortItem {
  std::string text;     // as the box shows it
  int32_t address;      // the data register
  std::string tooltip;  // UTF-8: the kernel's device and hardware; empty when unknown
  bool operator==(const TPortItem&) const = default;
};

// inventory null: the three items alone, as on a machine nobody asked.
std::vector<TPortItem> PortItems(const platform::MachinePorts& machine,
                                 const platform::PortInventory* inventory);
// The items of the machine as it is now.
std::vector<TPortItem> ReadPortItems(const platform::PortInventory* inventory);

// The address of the item whose text is text, byte for byte; 0x378 for any
// other text.
int32_t PortAddressOf(const std::string& text, const std::vector<TPortItem>& items);
