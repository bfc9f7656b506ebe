// Dialing the broker: URI, TCP or TLS connect, AMQP login, all within one attempt's
// budget. Runs on the caller's thread, before any I/O thread exists.
#pragma once

#include <string>

#include "common/bus.h"
#include "common/bus_amqp.h"
#include "common/error.h"

namespace commonpkg::bus {

// A logged-in connection to uri with the client's RPC time-out set. The error text
// names the broker's host and port, never the URI's password.
Result<ConnectionHandle> dialBroker(const std::string& uri, const ConnectOptions& options);

}  // namespace commonpkg::bus
