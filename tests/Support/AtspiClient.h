#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Patience.h"

namespace vorli::test {

// What atspi_client.py printed: one JSON object per step it ran, in order.
struct AtspiClientRun {
    bool finished = false;  // exited before the deadline
    int exitCode = -1;
    std::vector<nlohmann::json> steps;
    std::string output;  // everything it printed, for failure messages
};

// Runs tests/Support/atspi_client.py with /usr/bin/python3 against this process, with the
// steps given (see the script for their form), in AccessibilityBus::clientEnvironment(). While
// it runs, the default GLib main context is iterated, so that the process's windows answer the
// client and redraw; past the deadline the client is stopped.
AtspiClientRun runAtspiClient(const std::vector<std::string>& steps,
                              std::chrono::seconds deadline = patient(std::chrono::seconds(90)));

// The same against another process's windows (the app started through its launcher), with the
// script's own waiting steps bounded by `stepTimeout`.
AtspiClientRun runAtspiClient(pid_t target, const std::vector<std::string>& steps,
                              std::chrono::seconds deadline = patient(std::chrono::seconds(90)),
                              std::chrono::seconds stepTimeout = patient(std::chrono::seconds(10)));

}  // namespace vorli::test
