// The eight message-dump consumers: each reads its module's hand-off queue, decodes
// every delivery into records and stores them through the one LogWriter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bus.h"
#include "tool/vardok/log_writer.h"

namespace vardok {

// What sets one module's consumer apart from the others: its names and the starts of
// its two log lines, which the error text completes. Derived from the module table.
struct MsgdumpModule {
  std::string name;  // the short name used in the texts: "hc", not "honeycomb"
  uint16_t id;       // module identifier
  std::string routingKey;
  std::string decodeFailureText;  // "Failed nm msgdumplog to unmarshal "
  std::string storeFailureText;   // "Error nm msgdumplog saving log entries: "
};

// The eight modules in start-up order: coa, dhcpproxy, fsl, hc, nm, pppoe, radius, tal.
const std::array<MsgdumpModule, 8>& MsgdumpModules();

// The module with the given name, or nullptr.
const MsgdumpModule* FindMsgdumpModule(std::string_view name);

// Decodes each delivery's body into a fresh record list and stores it with
// SaveLogEntry (also when empty); logs one line per failure (store failures through
// the writer, which thins them while flushes fail) and goes on. Returns when
// the hand-off queue closes. Runs on a worker of its own; the writer is thread-safe.
void RunMsgdumpConsumer(const MsgdumpModule& module, commonpkg::DeliveryQueue deliveries,
                        LogWriter& writer);

// One consumer per module, for callers that start them by name.
void getNmMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getRadiusMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getHcMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getPppoeMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getCoaMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getDhcpproxyMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getFslMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);
void getTalMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer);

}  // namespace vardok
