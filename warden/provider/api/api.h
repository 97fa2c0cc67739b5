#pragma once
// The `api` table: the only way the program reaches the service's API. Its
// slots are the services of the program's one client; tests put fakes in
// single slots.

#include "lib/apiclient/client.h"

namespace tq::warden::provider::api {

struct Table {
  apiclient::AgentsService* Agents = nullptr;
  apiclient::EventsService* Events = nullptr;
  apiclient::HostsService* Hosts = nullptr;
  apiclient::PingService* Ping = nullptr;
  apiclient::TokensService* Tokens = nullptr;

  // The services of `client`, which must outlive the table.
  static Table For(apiclient::Client& client);
};

using apiclient::IsUnauthorized;

}  // namespace tq::warden::provider::api
