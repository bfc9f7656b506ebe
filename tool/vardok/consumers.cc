#include "tool/vardok/consumers.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/msgdump_log.h"
#include "common/plain_log.h"
#include "common/service_stats.h"

namespace vardok {
namespace {

// coa's decode text has no "to" before "unmarshal"; the modules' own logs read so.
constexpr std::array<MsgdumpModule, 8> kModules = {{
    {"coa", 5, "MD_5", "Failed coa msgdumplog unmarshal %v",
     "Error coa msgdumplog saving log entries: %v"},
    {"dhcpproxy", 6, "MD_6", "Failed dhcpproxy msgdumplog to unmarshal %v",
     "Error dhcpproxy msgdumplog saving log entries: %v"},
    {"fsl", 7, "MD_7", "Failed fsl msgdumplog to unmarshal %v",
     "Error fsl msgdumplog saving log entries: %v"},
    {"hc", 3, "MD_3", "Failed hc msgdumplog to unmarshal %v",
     "Error hc msgdumplog saving log entries: %v"},
    {"nm", 1, "MD_1", "Failed nm msgdumplog to unmarshal %v",
     "Error nm msgdumplog saving log entries: %v"},
    {"pppoe", 4, "MD_4", "Failed pppoe msgdumplog to unmarshal %v",
     "Error pppoe msgdumplog saving log entries: %v"},
    {"radius", 2, "MD_2", "Failed radius msgdumplog to unmarshal %v",
     "Error radius msgdumplog saving log entries: %v"},
    {"tal", 8, "MD_8", "Failed tal msgdumplog to unmarshal %v",
     "Error tal msgdumplog saving log entries: %v"},
}};

void runNamed(std::string_view name, commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  RunMsgdumpConsumer(*FindMsgdumpModule(name), std::move(deliveries), writer);
}

}  // namespace

const std::array<MsgdumpModule, 8>& MsgdumpModules() { return kModules; }

const MsgdumpModule* FindMsgdumpModule(std::string_view name) {
  for (const MsgdumpModule& m : kModules) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void RunMsgdumpConsumer(const MsgdumpModule& module, commonpkg::DeliveryQueue deliveries,
                        LogWriter& writer) {
  // Decoding starts every record afresh, so nothing of one delivery carries over to the
  // next; the list only lends its storage, which saves the allocations of each record.
  std::vector<commonpkg::MsgdumpLog> logs;
  while (std::optional<commonpkg::Delivery> delivery = deliveries->Receive()) {
    if (commonpkg::Error err = commonpkg::DecodeMsgdumpLogs(delivery->body, &logs); !err.ok()) {
      commonpkg::LogLine(commonpkg::Substitute(module.decodeFailureText, err.text()));
      commonpkg::TheServiceStats().decodeFailures.fetch_add(1);
      commonpkg::TrimMsgdumpLogs(&logs);  // a failed large body may have filled it too
      continue;
    }
    // An empty list is stored too: it restarts the auto-flusher's quiet wait.
    if (commonpkg::Error err = writer.SaveLogEntry(logs); !err.ok()) {
      commonpkg::LogLine(commonpkg::Substitute(module.storeFailureText, err.text()));
    }
    commonpkg::TrimMsgdumpLogs(&logs);  // a large body's records go back to the system
  }
}

void getNmMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("nm", std::move(deliveries), writer);
}
void getRadiusMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("radius", std::move(deliveries), writer);
}
void getHcMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("hc", std::move(deliveries), writer);
}
void getPppoeMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("pppoe", std::move(deliveries), writer);
}
void getCoaMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("coa", std::move(deliveries), writer);
}
void getDhcpproxyMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("dhcpproxy", std::move(deliveries), writer);
}
void getFslMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("fsl", std::move(deliveries), writer);
}
void getTalMsgdump(commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  runNamed("tal", std::move(deliveries), writer);
}

}  // namespace vardok
