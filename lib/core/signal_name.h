#pragma once
// Signals by their usual descriptions, as process states and stop reasons
// show them: "interrupt", "terminated", "killed"...

#include <string>

namespace tq::core {

// The description of signal `sig`; "signal N" for one without a name here.
std::string SignalName(int sig);

}  // namespace tq::core
