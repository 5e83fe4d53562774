/*
 * Builds the port list in a fixed order: the preset choices, then kernel ports, then ports known
 * only from PCI cards. An address already listed is skipped, so the earlier source wins, and added
 * items share one running number. PortAddressOf matches a chosen text against such a list to find
 * its address.
 */
#include "app/engine/PortList.h"

#include <cstdio>

namespace {

// "LTP 3 D010h", in the form of the three items of old.
std::string ItemText(int number, uint32_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "LTP %d %Xh", number, address);
  return text;
}

}  // namespace

std::vector<TPortItem> PortItems(const platform::MachinePorts& machine,
                                 const platform::PortInventory* inventory) {
  std::vector<TPortItem> items;
  for (const TPortChoice& c : PortChoices) {
    std::string tooltip;
    if (inventory) {
      const platform::KernelPort* port = machine.AtAddress(static_cast<uint32_t>(c.address));
      tooltip = port ? inventory->Describe(*port) : "kein Treiber meldet einen Port hier";
    }
    items.push_back({c.text, c.address, tooltip});
  }
  if (!inventory) return items;

  // Captures the growing list by reference, so it also catches repeats among the ports added
  // below.
  const auto listed = [&items](uint32_t address) {
    for (const TPortItem& item : items) {
      if (static_cast<uint32_t>(item.address) == address) return true;
    }
    return false;
  };
  // Advances only when an item is added, so skipped ports leave no gaps.
  int number = 3;
  for (const platform::KernelPort& port : machine.kernel) {
    if (listed(port.base)) continue;
    items.push_back({ItemText(number++, port.base), static_cast<int32_t>(port.base),
                     inventory->Describe(port)});
  }
  // A card whose driver is not loaded still has its ports in its I/O ranges.
  for (const platform::PciParallel& card : machine.pci) {
    if (card.io.empty()) continue;
    // Only the start of the card's first range is considered, giving at most one item per card.
    const uint32_t base = card.io.front().first;
    if (!card.HasPortAt(base) || listed(base)) continue;
    items.push_back(
        {ItemText(number++, base), static_cast<int32_t>(base),
         platform::HexAddress(base) + ", PCI " + card.slot + ", ohne Treiber (kein /dev/parport)"});
  }
  return items;
}

std::vector<TPortItem> ReadPortItems(const platform::PortInventory* inventory) {
  return PortItems(inventory ? inventory->Read() : platform::MachinePorts{}, inventory);
}

int32_t PortAddressOf(const std::string& text, const std::vector<TPortItem>& items) {
  int32_t address = 0x378;
  for (const TPortItem& item : items) {
    if (text == item.text) address = item.address;
  }
  return address;
}
