// Start-up and lifecycle of the service: turns the environment into a running service.
#pragma once

namespace vardok {

// Runs the service: start-up, then blocks for ever. Returns only with an exit status
// for a fatal start-up failure.
int Run();

}  // namespace vardok
