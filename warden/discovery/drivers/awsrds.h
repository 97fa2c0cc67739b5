#pragma once
// The AWS RDS driver: the MySQL-family and PostgreSQL-family instances and
// clusters of the AWS account the program's AWS credentials reach, for the
// polling agents that monitor them over the network. Hidden: off unless
// enabled (use-drv-awsrds or use-drivers). Credentials and region come from
// the standard AWS sources; the endpoint may be overridden the standard way
// (AWS_ENDPOINT_URL_RDS, AWS_ENDPOINT_URL). The first AWS failure is logged
// in full with a one-line diagnosis of the AWS environment.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/aws/config.h"
#include "lib/aws/rds.h"
#include "warden/discovery/drivers/drivers.h"
#include "warden/discovery/registry.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"

namespace tq::warden::discovery::drivers {

struct AwsRdsTables {
  provider::env::Table env;
  provider::file::Table file;
  // The AWS configuration of the environment (shared files, credential
  // chain); a failure switches the driver off.
  std::function<core::Result<aws::Config>()> loadConfig;
  // The RDS client on it; a failure counts as a failed request.
  std::function<core::Result<std::shared_ptr<aws::RdsAPI>>(const aws::Config&)> newClient;

  static AwsRdsTables Default(provider::env::Table env, provider::file::Table file);
};

// One line on the AWS-related environment, to make setup failures
// understandable. Without a home directory it points the AWS client at
// /root/.aws/credentials when that exists (AWS_SHARED_CREDENTIALS_FILE).
std::string ExamineEnvVars(const provider::env::Table& env, const provider::file::Table& file);

class AwsRdsDriver final : public Driver {
 public:
  explicit AwsRdsDriver(AwsRdsTables tables) : tables_(std::move(tables)) {}
  void SetRegistrar(std::shared_ptr<DriverRegistrar> registrar) { registrar_ = std::move(registrar); }
  // Its requests have limits of their own; the round does not cut them.
  void Discover(const Round& round) override;

  struct RdsHost {
    std::string hostType;
    std::string product;
    std::string name;
    std::string bindings;
    AgentSet agents;
  };

 private:
  std::vector<RdsHost> discoverInstances(aws::RdsAPI& api, bool& inCluster);
  std::vector<RdsHost> discoverClusters(aws::RdsAPI& api);
  void reportFailure(const char* what, const core::Error& err);
  void addInstance(const RdsHost& host);

  AwsRdsTables tables_;
  std::shared_ptr<DriverRegistrar> registrar_;
  std::string envDiagnostics_;
  bool verboseErr_ = true;
  bool disabled_ = false;
};

void RegisterAwsRdsDriver(Registry& registry, AwsRdsTables tables);

}  // namespace tq::warden::discovery::drivers
