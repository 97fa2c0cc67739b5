#pragma once
// The `api` table: the only way the program reaches the service's API. The
// slots hold the process-wide client's services after InitClient; tests put
// fakes in single slots.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/apiclient/client.h"

namespace tq::warden::provider::api {

struct Table {
  std::function<void(const std::string& uri, const std::string& token)> InitClient;
  apiclient::AgentsService* Agents = nullptr;
  apiclient::EventsService* Events = nullptr;
  apiclient::HostsService* Hosts = nullptr;
  apiclient::PingService* Ping = nullptr;
  apiclient::TokensService* Tokens = nullptr;

  static Table Default();
  // Service slots stay empty until InitClient has run.
  bool Complete() const { return static_cast<bool>(InitClient); }
};

const Table& API();

// Creates the process-wide client for `uri` and `token` and fills the slots.
// `http` replaces the process-wide transport (tests).
void InitClient(const std::string& uri, const std::string& token, std::shared_ptr<xnet::HttpClient> http = nullptr);
// The process-wide client, or null before InitClient.
apiclient::Client* ProcessClient();
// Ends every request of the process-wide client, those in flight and those
// still to come (the program is stopping); also for a client created later.
void CancelRequests();
// Sends the client's warnings to `log` from now on (no-op without a client).
void SetLogger(apiclient::Logger log);

using apiclient::IsUnauthorized;

}  // namespace tq::warden::provider::api
