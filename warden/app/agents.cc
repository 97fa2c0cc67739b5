/*
 * Both listings sort copies, leaving the catalog and the shared agent list in their own order;
 * duplicate names stay.
 */
#include "warden/app/agents.h"

#include <algorithm>

namespace tq::warden::app {

std::vector<std::string> AllAgentsListing(const DriverCatalog& catalog) {
  // Drops tq-warden by position, so it must stay first in OsAgents().
  std::vector<std::string> agents(OsAgents().begin() + 1, OsAgents().end());
  agents.insert(agents.end(), catalog.allDriverAgents.begin(), catalog.allDriverAgents.end());
  std::sort(agents.begin(), agents.end());
  return agents;
}

std::vector<std::string> AllDriversListing(const DriverCatalog& catalog) {
  std::vector<std::string> drivers = catalog.allDrivers;
  std::sort(drivers.begin(), drivers.end());
  return drivers;
}

}  // namespace tq::warden::app
