#include "testing/config_standin.h"

#include <stdexcept>

namespace vardok::testing {

ConfigStandIn::ConfigStandIn(const std::string& uri, std::string answer)
    : answer_(std::move(answer)) {
  auto conn = commonpkg::Connection::Dial(uri);
  if (!conn.ok()) throw std::runtime_error("stand-in: " + conn.error().text());
  conn_ = std::move(conn).value();
  auto ch = conn_->OpenChannel();
  if (!ch.ok()) throw std::runtime_error("stand-in: " + ch.error().text());
  ch_ = ch.value();
  for (auto [name, kind] :
       {std::pair{"exgeCm", "direct"}, std::pair{"exgeDrovnDirect", "direct"}}) {
    const commonpkg::Error err = commonpkg::Exchangedeclare(*ch_, name, kind);
    if (!err.ok()) throw std::runtime_error("stand-in: " + err.text());
  }
  auto q = commonpkg::Queuedeclare(*ch_, "", true);
  if (!q.ok()) throw std::runtime_error("stand-in: " + q.error().text());
  const commonpkg::Error bound = commonpkg::Queuebind(*ch_, q.value().name, "all", "exgeCm");
  if (!bound.ok()) throw std::runtime_error("stand-in: " + bound.text());
  auto consumed = commonpkg::Consume(*ch_, q.value().name, "");
  if (!consumed.ok()) throw std::runtime_error("stand-in: " + consumed.error().text());
  queue_ = consumed.value();
  thread_ = std::jthread([this] {
    while (auto d = queue_->Receive()) {
      // The request is compact JSON with string values: pick out VnfName.
      const std::string key = "\"VnfName\":\"";
      std::string name;
      const size_t at = d->body.find(key);
      if (at != std::string::npos) {
        const size_t start = at + key.size();
        name = d->body.substr(start, d->body.find('"', start) - start);
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        last_ = d->body;
      }
      ++requests_;
      (void)commonpkg::Publish(*ch_, "exgeDrovnDirect", name, answer_);
    }
  });
}

ConfigStandIn::~ConfigStandIn() {
  if (queue_) queue_->Close();
}

std::string ConfigStandIn::lastRequest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

}  // namespace vardok::testing
