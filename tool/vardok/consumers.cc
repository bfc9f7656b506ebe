#include "tool/vardok/consumers.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/control_modules.h"
#include "common/msgdump_log.h"
#include "common/plain_log.h"
#include "common/service_stats.h"

namespace vardok {
namespace {

static_assert(commonpkg::kBodyPadding >= commonpkg::kDecodePadding);

// The consumers start in the order of their short names. coa's decode text has no "to"
// before "unmarshal"; the modules' own logs read so.
std::array<MsgdumpModule, 8> buildModules() {
  std::array<MsgdumpModule, 8> modules;
  for (size_t i = 0; i < modules.size(); ++i) {
    const commonpkg::ControlModule& m = commonpkg::kControlModules[i];
    const std::string name(m.shortName);
    modules[i] = {
        name, m.id, commonpkg::DumpRoutingKey(m),
        "Failed " + name + (name == "coa" ? " msgdumplog unmarshal " : " msgdumplog to unmarshal "),
        "Error " + name + " msgdumplog saving log entries: "};
  }
  std::sort(modules.begin(), modules.end(),
            [](const MsgdumpModule& a, const MsgdumpModule& b) { return a.name < b.name; });
  return modules;
}

void runNamed(std::string_view name, commonpkg::DeliveryQueue deliveries, LogWriter& writer) {
  RunMsgdumpConsumer(*FindMsgdumpModule(name), std::move(deliveries), writer);
}

}  // namespace

const std::array<MsgdumpModule, 8>& MsgdumpModules() {
  static const std::array<MsgdumpModule, 8> modules = buildModules();
  return modules;
}

const MsgdumpModule* FindMsgdumpModule(std::string_view name) {
  for (const MsgdumpModule& m : MsgdumpModules()) {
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
    // The body arrives with spare room behind it, so the decoder parses it in place.
    const std::string& body = delivery->body;
    if (commonpkg::Error err = commonpkg::DecodeMsgdumpLogs(body, &logs, body.capacity());
        !err.ok()) {
      commonpkg::LogLine(module.decodeFailureText + err.text());
      commonpkg::TheServiceStats().decodeFailures.fetch_add(1);
      commonpkg::TrimMsgdumpLogs(&logs);  // a failed large body may have filled it too
      commonpkg::RecycleDelivery(std::move(*delivery));
      continue;
    }
    // An empty list is stored too: it restarts the auto-flusher's quiet wait.
    if (commonpkg::Error err = writer.SaveLogEntry(logs); !err.ok()) {
      // While flushes fail every store fails; the writer thins out the lines.
      writer.LogStoreFailure(module.name, module.storeFailureText + err.text());
      commonpkg::TheServiceStats().storeFailures.fetch_add(1);
    }
    commonpkg::TrimMsgdumpLogs(&logs);  // a large body's records go back to the system
    // The bus fills its storage with a later delivery instead of allocating.
    commonpkg::RecycleDelivery(std::move(*delivery));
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
