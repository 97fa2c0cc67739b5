/*
 * Decides which agents a discovered server needs and with which options, then sets them up through
 * the host's handle. Each agent-set function takes the server's bindings and the host's options,
 * and returns either a list of agents or an error, chiefly according to the query-capture option.
 * The local driver hands its function to a finder along with the attributes for the search.
 * SetUpHost takes such a function too, calls it with the options read from the handle, and
 * registers the resulting agents one by one.
 */
#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"
#include "warden/discovery/drivers/drivers.h"

namespace tq::warden::discovery::drivers {

namespace {

// There is no default: a host without the option gets an error, and so no agents at all. The value
// is returned unchecked, since each product accepts different methods. Pass logIt as false to put
// off the debug line until the method is known to matter.
core::Result<std::string> captureMethod(const StringMap& hostOptions, bool logIt = true) {
  auto found = hostOptions.find("query-capture");
  if (found == hostOptions.end()) return core::Fail("missing option query-capture");
  if (logIt) log::Debugf("query capture set to {}", found->second);
  return found->second;
}

AgentList badCapture(const std::string& method) { return core::Fail(fmt::format("bad query capture '{}'", method)); }

// Only a missing key yields "local"; a key that is present but empty is returned as the empty
// string.
std::string logSource(const StringMap& hostOptions) {
  auto found = hostOptions.find("log-source");
  return found == hostOptions.end() ? "local" : found->second;
}

Agent agent(const std::string& name, StringMap options) { return Agent{name, std::move(options)}; }

// The SQL servers' pattern: sniff runs the query agent beside the metrics
// agent; poll and slow-log let the metrics agent read the server's own
// statistics or its slow log.
AgentList sqlAgents(const std::string& product, const std::string& statsKey, const std::string& bindings,
                    const StringMap& hostOptions) {
  auto method = captureMethod(hostOptions);
  if (!method) return core::Fail(method.error());
  // For product "mysql" these are "tq-mysql-metrics" and "tq-mysql-query".
  const std::string metrics = fmt::format("tq-{}-metrics", product), query = fmt::format("tq-{}-query", product);
  if (*method == "sniff")
    return std::vector<Agent>{agent(metrics, {{"binding", bindings}}), agent(query, {{"binding", bindings}})};
  if (*method == "poll") return std::vector<Agent>{agent(metrics, {{statsKey, "true"}, {"binding", bindings}})};
  if (*method == "slow-log") {
    // The statistics key is sent as an explicit "false" here, not left out, so poll and slow-log
    // always differ in its value.
    return std::vector<Agent>{
        agent(metrics, {{statsKey, "false"}, {"binding", bindings}, {"slow-log-source", logSource(hostOptions)}})};
  }
  return badCapture(*method);
}

// Sniffing or the metrics agent alone.
AgentList sniffOrPoll(const std::string& product, const std::string& bindings, const StringMap& hostOptions) {
  auto method = captureMethod(hostOptions);
  if (!method) return core::Fail(method.error());
  const std::string metrics = fmt::format("tq-{}-metrics", product), query = fmt::format("tq-{}-query", product);
  if (*method == "sniff")
    return std::vector<Agent>{agent(metrics, {{"binding", bindings}}), agent(query, {{"binding", bindings}})};
  if (*method == "poll") return std::vector<Agent>{agent(metrics, {{"binding", bindings}})};
  // "slow-log" ends up here too, as these products have no such case.
  return badCapture(*method);
}

}  // namespace

AgentList MySQLAgents(const std::string& bindings, const StringMap& hostOptions) {
  return sqlAgents("mysql", "enable-perf-schema", bindings, hostOptions);
}

AgentList PgSQLAgents(const std::string& bindings, const StringMap& hostOptions) {
  return sqlAgents("pgsql", "enable-stat-stmts", bindings, hostOptions);
}

AgentList MongoAgents(const std::string& bindings, const StringMap& hostOptions) {
  auto method = captureMethod(hostOptions);
  if (!method) return core::Fail(method.error());
  if (*method == "sniff") {
    return std::vector<Agent>{agent("tq-mongo-metrics", {{"binding", bindings}}),
                              agent("tq-mongo-query", {{"binding", bindings}})};
  }
  if (*method == "top" || *method == "profiler" || *method == "slow-log") {
    // The method's own name becomes the option value: "profiler" gives enable-offhost=profiler. No
    // query agent is added.
    return std::vector<Agent>{agent("tq-mongo-metrics", {{"enable-offhost", *method}, {"binding", bindings}})};
  }
  return badCapture(*method);
}

AgentList MSSQLAgents(const std::string& bindings, const StringMap& hostOptions) {
  auto method = captureMethod(hostOptions);
  if (!method) return core::Fail(method.error());
  // The only method accepted here; "sniff" and "poll" are refused.
  if (*method == "query-cache") {
    return std::vector<Agent>{agent("tq-mssql-metrics", {{"enable-offhost", "query-cache"}, {"binding", bindings}})};
  }
  return badCapture(*method);
}

AgentList ESAgents(const std::string& bindings, const StringMap& hostOptions) {
  return sniffOrPoll("es", bindings, hostOptions);
}

AgentList RedisAgents(const std::string& bindings, const StringMap& hostOptions) {
  return sniffOrPoll("redis", bindings, hostOptions);
}

AgentList VitessAgents(const std::string& bindings, const StringMap& hostOptions) {
  // Logging waits, because the HTTP-only case below requires the option to be present but ignores
  // its value.
  auto method = captureMethod(hostOptions, false);
  if (!method) return core::Fail(method.error());
  std::vector<std::string> parts = core::Split(bindings, ',');
  if (auto http = hostOptions.find("binding-http"); http != hostOptions.end() && !http->second.empty()) {
    parts.push_back(http->second);
  }
  if (parts.size() != 2) return core::Fail(fmt::format("bindings should be MySQL,HTTP and received '{}'", bindings));
  const std::string& mysql = parts[0];
  const std::string& http = parts[1];
  // A vttablet has no MySQL port of its own: its query log is read over HTTP.
  if (mysql.empty() || mysql == http) {
    return std::vector<Agent>{
        agent("tq-vitess-metrics", {{"binding", ""}, {"enable-offhost", "query-log"}, {"binding-http", http}})};
  }
  log::Debugf("query capture set to {}", *method);
  if (*method == "sniff") {
    // The query agent is the MySQL one, on the MySQL binding, and is told the name of the metrics
    // agent it accompanies.
    return std::vector<Agent>{
        agent("tq-vitess-metrics", {{"binding", mysql}, {"binding-http", http}}),
        agent("tq-mysql-query", {{"metrics-agent-name", "tq-vitess-metrics"}, {"binding", mysql}})};
  }
  if (*method == "query-log") {
    return std::vector<Agent>{
        agent("tq-vitess-metrics", {{"binding", mysql}, {"binding-http", http}, {"enable-offhost", "query-log"}})};
  }
  return badCapture(*method);
}

void LocalDriver::Discover(const Round& round) {
  // Without a configured capture method the search uses "sniff".
  StringMap attributes{{"query-capture", capture_ ? capture_->String() : "sniff"}};
  // The callback captures this driver by pointer, so it must not be called after the driver is
  // gone.
  finder_->Discover(
      [this](int, const std::string& bindings, const StringMap& options) { return agents_(bindings, options); },
      attributes, round);
}

// Returns nothing: each failure is logged and the caller is not told.
void SetUpHost(HostHandle& handle, const StringMap& credentials, const std::string& product,
               const std::string& bindings, const AgentSet& agents) {
  if (!credentials.empty()) {
    // A failure here does not end the setup; the agents are still registered.
    if (auto s = handle.SetCredentials(credentials); !s) {
      log::Warnf("error setting credentials for host {}: {}", handle.String(), s.error().Message());
    } else {
      log::Printf("credentials set for host {}", handle.String());
    }
  }
  auto options = handle.Options();
  if (!options) {
    log::Warnf("error reading options for host {}: {}", handle.String(), options.error().Message());
    return;
  }
  auto list = agents(bindings, *options);
  if (!list) {
    log::Warnf("unable to get agent set: {}", list.error().Message());
    return;
  }
  int ok = 0, failed = 0;
  for (const auto& a : *list) {
    // One refused agent does not stop the rest: with two agents and one refusal, the summary
    // reports 1 registered and "(1 failed)".
    if (auto s = handle.SetupAgent(a); !s) {
      log::Warn(s.error().Message());
      ++failed;
    } else {
      ++ok;
    }
  }
  const std::string suffix = failed > 0 ? fmt::format(" ({} failed)", failed) : "";
  log::Printf("{} agent(s) registered for {} host {}{}", ok, product, handle.String(), suffix);
}

}  // namespace tq::warden::discovery::drivers
