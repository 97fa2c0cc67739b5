#pragma once
// The operating-system agents: run on every machine, this program first.

#include <string>
#include <vector>

namespace tq::warden::app {

inline const std::vector<std::string>& OsAgents() {
  static const std::vector<std::string> agents = {"tq-warden", "tq-aggregator", "tq-os-metrics"};
  return agents;
}

// Names of the driver registry that the listings need (every driver, hidden
// ones included).
struct DriverCatalog {
  std::vector<std::string> allDrivers;       // hidden ones included
  std::vector<std::string> allDriverAgents;  // agents of every driver, hidden ones included
};

// The operating-system agents without this program, then every driver's
// agents, sorted.
std::vector<std::string> AllAgentsListing(const DriverCatalog& catalog);
std::vector<std::string> AllDriversListing(const DriverCatalog& catalog);

}  // namespace tq::warden::app
