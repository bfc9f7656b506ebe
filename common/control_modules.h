// The control-plane modules that publish message dumps and start-time files. This
// table is the one place that names them; routing keys, start-time file names, the
// consumers' log texts and the reader tool's module names all derive from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace commonpkg {

struct ControlModule {
  uint16_t id;                 // module identifier: routing key MD_<id>, records' "fr"/"to"
  std::string_view name;       // full name: start-time files and replies
  std::string_view shortName;  // the name in log texts and queues' order: "hc" for honeycomb
};

// In module-identifier order.
inline constexpr std::array<ControlModule, 8> kControlModules = {{
    {1, "nm", "nm"},
    {2, "radius", "radius"},
    {3, "honeycomb", "hc"},
    {4, "pppoe", "pppoe"},
    {5, "coa", "coa"},
    {6, "dhcpproxy", "dhcpproxy"},
    {7, "fsl", "fsl"},
    {8, "tal", "tal"},
}};

// The routing key of the module's message dumps on exgeDrovnDirect: "MD_1" for nm.
inline std::string DumpRoutingKey(const ControlModule& module) {
  return "MD_" + std::to_string(module.id);
}

// The module called name, by its full or its short name; nullptr when none is.
inline const ControlModule* FindControlModule(std::string_view name) {
  for (const ControlModule& m : kControlModules) {
    if (m.name == name || m.shortName == name) return &m;
  }
  return nullptr;
}

}  // namespace commonpkg
