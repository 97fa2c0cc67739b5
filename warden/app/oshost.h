#pragma once
// The service's record of this machine (its OS host): found by the
// machine's UUID and corrected, or registered; its operating-system agents
// listed; the options the service holds applied; the configuration reported.
// Every step retries until it succeeds unless the account is deactivated.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/apiclient/records.h"
#include "lib/core/error.h"
#include "lib/inventory/inventory.h"
#include "warden/app/retry.h"
#include "warden/config/app_options.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {

extern const core::Error ErrUnauthorized;  // "unauthorized"

// The names reported for this build's system and processor.
const char* TargetOS();
const char* TargetArch();

// The retrying steps end with ErrStartupStopped when `retry` is stopped.
core::Result<std::optional<apiclient::Host>> Lookup(config::AppOptions& opts, const provider::api::Table& api,
                                                    const Retry& retry, const std::string& uuid);
core::Result<std::optional<apiclient::Host>> LookupOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                                          const Retry& retry, const inventory::OsHostInfo& info);
core::Result<apiclient::Host> RegisterOsHost(config::AppOptions& opts, const provider::api::Table& api,
                                             const Retry& retry, const inventory::OsHostInfo& info);
core::Status RegisterOsAgents(config::AppOptions& opts, const provider::api::Table& api, const Retry& retry,
                              std::uint64_t hostID);
void ApplyAPIOptions(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID);
void ReportConfig(config::AppOptions& opts, const provider::api::Table& api, std::uint64_t hostID);

}  // namespace tq::warden::app
