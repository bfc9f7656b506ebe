// A stand-in for the configuration manager: takes configuration requests on exgeCm
// (key "all") and answers each on exgeDrovnDirect with the request's VnfName as key.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/bus.h"

namespace vardok::testing {

class ConfigStandIn {
 public:
  // Connects to uri and declares exgeCm; answer is the JSON body sent for each request.
  ConfigStandIn(const std::string& uri, std::string answer);
  ~ConfigStandIn();
  int requests() const { return requests_.load(); }
  // The body of the last request.
  std::string lastRequest() const;

 private:
  std::unique_ptr<commonpkg::Connection> conn_;
  commonpkg::Channel* ch_ = nullptr;
  commonpkg::DeliveryQueue queue_;
  std::string answer_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::jthread thread_;
};

}  // namespace vardok::testing
