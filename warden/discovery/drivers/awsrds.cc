/*
 * Finds the RDS databases of an AWS account and registers each as a remote host with agents that
 * poll it. A round in Discover loads the configuration, builds a client, lists the instances page
 * by page, and lists the clusters if an accepted instance belongs to one. Nothing is registered
 * until the listing ends, so a round that passes the host limit registers nothing. Two flags
 * outlast a round: disabled_ ends discovery for the driver's lifetime, and verboseErr_ lets one
 * failure through in full. The registrar must be set before Discover finds a host, since
 * addInstance dereferences it.
 */
#include "warden/discovery/drivers/awsrds.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/log/log.h"

namespace tq::warden::discovery::drivers {

namespace {

// More than this many hosts of one kind switch the driver off.
constexpr size_t kMaxHosts = 1000;

// Accepts 1 to 65534, so 65535 is refused as well as 0. An instance port of 0 fails here, which
// makes discoverInstances fall back to the endpoint's port.
bool usablePort(int port) { return port >= 1 && port <= 65534; }

std::string trimmed(std::string_view text) { return std::string(core::Trim(text)); }

// The kind of host an engine is, or "unsupported engine: ...".
core::Result<AwsRdsDriver::RdsHost> hostAttrsBase(const std::string& engine, const std::string& version) {
  struct kind {
    const char* engine;
    const char* hostType;
    const char* product;
    AgentList (*agents)(const std::string&, const StringMap&);
  };
  // AWS names today's Aurora MySQL "aurora-mysql"; "aurora" is the older
  // name of the same engine.
  static const kind kKinds[] = {
      {"mysql", "mysql", "MySQL", MySQLAgents},
      {"aurora", "mysql", "Aurora MySQL", MySQLAgents},
      {"aurora-mysql", "mysql", "Aurora MySQL", MySQLAgents},
      {"mariadb", "mysql", "MariaDB MySQL", MySQLAgents},
      {"postgres", "pgsql", "PostgreSQL", PgSQLAgents},
      {"aurora-postgresql", "pgsql", "Aurora PostgreSQL", PgSQLAgents},
  };
  const std::string v = trimmed(version);
  // The space belongs to the suffix: version "5.7" gives "MySQL 5.7", and an empty version gives
  // plain "MySQL" with no trailing space.
  const std::string suffix = v.empty() ? "" : " " + v;
  for (const auto& k : kKinds) {
    if (engine != k.engine) continue;
    // Name and bindings stay empty here; the caller fills them in before it keeps the host.
    AwsRdsDriver::RdsHost h;
    h.hostType = k.hostType;
    h.product = k.product + suffix;
    h.agents = k.agents;
    return h;
  }
  return core::Fail(fmt::format("unsupported engine: {} version {}", core::Quote(engine), core::Quote(suffix)));
}

// A colon in the address marks IPv6, which needs brackets to keep the port apart: 2001:db8::5 and
// 3306 give [2001:db8::5]:3306.
std::string bindingsOf(const std::string& address, int port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                : fmt::format("{}:{}", address, port);
}

// Missing means the file system says so; any other failure counts as there.
bool missing(const provider::file::Table& file, const std::string& path) {
  auto f = file.Open(path, O_RDONLY | O_CLOEXEC, 0, 0);
  if (f) {
    (void)(*f)->Close();
    return false;
  }
  // A file that exists but may not be read fails with another errno, so it is reported as present.
  return f.error().Errno() == ENOENT;
}

}  // namespace

// The result is never empty, because one of the three key texts always starts it; Discover uses
// emptiness to mean not examined yet. The checks run from the explicit file to the home
// directories to root's file, and the first that applies ends the line.
std::string ExamineEnvVars(const provider::env::Table& env, const provider::file::Table& file) {
  auto set = [&](const char* name) { return !env.Getenv(name).empty(); };
  std::string text;
  if (!set("AWS_ACCESS_KEY_ID") && !set("AWS_ACCESS_KEY")) {
    text = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (set("AWS_SECRET_ACCESS_KEY") || set("AWS_SECRET_KEY")) {
    text = "AWS_*_KEY set";
  } else {
    text = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  // An explicit file decides the result before web identity or a home directory is looked at, so
  // neither is mentioned then.
  if (std::string shared = env.Getenv("AWS_SHARED_CREDENTIALS_FILE"); !shared.empty()) {
    if (missing(file, shared)) return fmt::format("{}; AWS_SHARED_CREDENTIALS_FILE {} does not exist", text, shared);
    return fmt::format("{}; using AWS_SHARED_CREDENTIALS_FILE = {}", text, shared);
  }
  if (set("AWS_WEB_IDENTITY_TOKEN_FILE") && set("AWS_ROLE_ARN"))
    text += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  // The first variable that is not empty decides, even if its credentials file is missing;
  // USERPROFILE counts only when HOME is empty.
  for (const char* home : {"HOME", "USERPROFILE"}) {
    const std::string dir = env.Getenv(home);
    if (dir.empty()) continue;
    const std::string credentials = dir + (dir.ends_with('/') ? "" : "/") + ".aws/credentials";
    if (missing(file, credentials))
      return fmt::format("{}; {} is {} but {} does not exist", text, home, dir, credentials);
    return fmt::format("{}; using {} for {}", text, home, credentials);
  }
  const std::string rootCredentials = "/root/.aws/credentials";
  if (missing(file, rootCredentials)) return text + "; creds file not found";
  // This changes the environment as well as describing it, so it has to happen before the
  // configuration is loaded.
  if (auto s = env.Setenv("AWS_SHARED_CREDENTIALS_FILE", rootCredentials); !s) {
    return fmt::format("{}; could not set AWS_SHARED_CREDENTIALS_FILE to {}: {}", text, rootCredentials,
                       s.error().Message());
  }
  return fmt::format("{}; forced AWS_SHARED_CREDENTIALS_FILE to {}", text, rootCredentials);
}

// Instance, cluster and client failures share one flag: whichever comes first is logged with the
// diagnosis, and later ones go to the debug log. A success in between does not set the flag again.
void AwsRdsDriver::reportFailure(const char* what, const core::Error& err) {
  if (verboseErr_) {
    verboseErr_ = false;
    log::Printf("AWS RDS {} discovery failed: {}\n{}", what, err.Message(), envDiagnostics_);
  } else {
    log::Debugf("AWS RDS {} discovery failed: {}", what, err.Message());
  }
}

// Sets inCluster when an accepted instance names a cluster and never clears it. A failed page
// discards the hosts of the earlier pages too, but leaves inCluster as they set it.
std::vector<AwsRdsDriver::RdsHost> AwsRdsDriver::discoverInstances(aws::RdsAPI& api, bool& inCluster) {
  std::vector<RdsHost> hosts;
  std::string marker;
  while (true) {
    auto page = api.DescribeDBInstances(marker);
    if (!page) {
      reportFailure("instance", page.error());
      return {};
    }
    size_t accepted = 0;
    for (const auto& db : page->DBInstances) {
      if (db.DBInstanceStatus != "available") continue;
      // hostAttrsBase trims again, so an empty version with MultiAZ becomes "MultiAZ" and not a
      // text with two spaces.
      const std::string version = trimmed(db.EngineVersion) + (db.MultiAZ ? " MultiAZ" : "");
      auto h = hostAttrsBase(db.Engine, version);
      if (!h) {
        log::Debug(h.error().Message());
        continue;
      }
      h->name = trimmed(db.DBInstanceIdentifier);
      // The endpoint is optional and is dereferenced below, so an instance without one has to be
      // skipped here.
      if (h->name.empty() || !db.Endpoint) continue;
      const std::string address = trimmed(db.Endpoint->Address);
      // The instance's own port wins when usable: 3307 beats an endpoint port of 0, while an
      // unusable one yields to the endpoint's.
      const int port = usablePort(db.DbInstancePort) ? db.DbInstancePort : db.Endpoint->Port;
      if (address.empty() || !usablePort(port)) continue;
      h->bindings = bindingsOf(address, port);
      if (!db.DBClusterIdentifier.empty()) inCluster = true;
      hosts.push_back(std::move(*h));
      ++accepted;
    }
    // Checked after a whole page: 1000 hosts pass, 1001 disable the driver and drop them all.
    if (hosts.size() > kMaxHosts) {
      log::Warnf("found {}+ RDS instances, disabling driver", kMaxHosts);
      disabled_ = true;
      return {};
    }
    // Every page that goes on accepts a host, so the limit ends the paging.
    if (accepted == 0 || page->Marker.empty()) return hosts;
    marker = page->Marker;
  }
}

// Pages like discoverInstances, but a cluster has a single port and so no fallback. The limit
// counts clusters alone, not the instances already found.
std::vector<AwsRdsDriver::RdsHost> AwsRdsDriver::discoverClusters(aws::RdsAPI& api) {
  std::vector<RdsHost> hosts;
  std::string marker;
  while (true) {
    auto page = api.DescribeDBClusters(marker);
    if (!page) {
      reportFailure("cluster", page.error());
      return {};
    }
    size_t accepted = 0;
    for (const auto& db : page->DBClusters) {
      if (db.Status != "available") continue;
      // The word "cluster" ends up in the product, as in "Aurora MySQL 8.0 cluster", and tells the
      // cluster from its member instances in logs and descriptions.
      const std::string version = trimmed(db.EngineVersion) + (db.MultiAZ ? " MultiAZ" : "") + " cluster";
      auto h = hostAttrsBase(db.Engine, version);
      if (!h) {
        log::Debug(h.error().Message());
        continue;
      }
      h->name = trimmed(db.DBClusterIdentifier);
      const std::string address = trimmed(db.Endpoint);
      if (h->name.empty() || address.empty() || !usablePort(db.Port)) continue;
      h->bindings = bindingsOf(address, db.Port);
      hosts.push_back(std::move(*h));
      ++accepted;
    }
    if (hosts.size() > kMaxHosts) {
      log::Warnf("found {}+ RDS clusters, disabling driver", kMaxHosts);
      disabled_ = true;
      return {};
    }
    if (accepted == 0 || page->Marker.empty()) return hosts;
    marker = page->Marker;
  }
}

void AwsRdsDriver::Discover(const Round&) {
  if (disabled_) return;
  // Examined once, before loadConfig, so that a credentials file it points at is set in time. A
  // second examination would find that variable set and describe it as the user's choice.
  if (envDiagnostics_.empty()) envDiagnostics_ = ExamineEnvVars(tables_.env, tables_.file);
  auto config = tables_.loadConfig();
  // A configuration failure is final, whereas a client or request failure below leaves the driver
  // on for the next round.
  if (!config) {
    log::Warnf("AWS RDS setup failed: {}\n{}", config.error().Message(), envDiagnostics_);
    disabled_ = true;
    return;
  }
  auto api = tables_.newClient(*config);
  if (!api) {
    reportFailure("instance", api.error());
    return;
  }
  bool inCluster = false;
  std::vector<RdsHost> hosts = discoverInstances(**api, inCluster);
  // A failed cluster listing adds nothing but keeps the instances.
  if (inCluster && !disabled_) {
    auto clusters = discoverClusters(**api);
    hosts.insert(hosts.end(), std::make_move_iterator(clusters.begin()), std::make_move_iterator(clusters.end()));
  }
  // Passing the limit on clusters also drops the instances found in this round.
  if (disabled_) return;
  for (const auto& h : hosts) addInstance(h);
}

void AwsRdsDriver::addInstance(const RdsHost& h) {
  log::Debugf("AWS RDS {} bound to {}", h.product, h.bindings);
  // The uuid depends on this machine's ID and the bindings, not on the name, so the same endpoint
  // gets the same uuid in each round and can be recognised as known.
  const std::string uuid = digest::MD5Hex(fmt::format("{}/{}", registrar_->OsHostID(), h.bindings));
  Host host{uuid,
            h.name,
            h.hostType,
            fmt::format("{} on {} listening on {}", h.product, h.name, h.bindings),
            {{"query-capture", "poll"}},
            false};
  auto registration = registrar_->RegisterHost(host);
  // A known host still carries a handle, which is used here and below, so its agents are set up
  // again in later rounds. Other errors return before the handle is touched.
  if (registration.error && registration.error->Is(ErrAlreadyRegistered)) {
    log::Debugf("uuid {} is already known with id {}", uuid, registration.handle->ID());
  } else if (registration.error) {
    log::Warnf("unable to register uuid {} ({} {}): {}", uuid, h.product, h.bindings, registration.error->Message());
    return;
  } else {
    log::Printf("{} scheduled for registration as '{}' with uuid {}", h.product, h.name, uuid);
  }
  SetUpHost(*registration.handle, {}, h.product, h.bindings, h.agents);
}

AwsRdsTables AwsRdsTables::Default(provider::env::Table env, provider::file::Table file) {
  AwsRdsTables t{std::move(env), std::move(file), {}, {}};
  t.loadConfig = [] { return aws::LoadDefaultConfig(); };
  t.newClient = [](const aws::Config& config) -> core::Result<std::shared_ptr<aws::RdsAPI>> {
    // NewRdsClient signals failure with a null client and puts the reason in why; this turns it
    // into a Result.
    std::string why;
    auto client = aws::NewRdsClient(config, {}, &why);
    if (!client) return core::Fail(why);
    return std::shared_ptr<aws::RdsAPI>(std::move(client));
  };
  return t;
}

void RegisterAwsRdsDriver(Registry& registry, AwsRdsTables tables) {
  // The driver has to exist first, because the registry takes it and returns the registrar that it
  // needs.
  auto driver = std::make_shared<AwsRdsDriver>(std::move(tables));
  driver->SetRegistrar(registry.RegisterDriver("awsrds", driver, {"tq-mysql-metrics", "tq-pgsql-metrics"}, {}, true));
}

}  // namespace tq::warden::discovery::drivers
