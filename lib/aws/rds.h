#pragma once
// The RDS operations discovery uses: the account's database instances and
// clusters, a page at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/aws/client.h"
#include "lib/aws/config.h"
#include "lib/aws/xml.h"
#include "lib/core/error.h"

namespace tq::aws {

struct DBEndpoint {
  std::string Address;
  int Port = 0;
};

struct DBInstance {
  std::string DBInstanceStatus;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::string DBInstanceIdentifier;
  std::string DBClusterIdentifier;
  int DbInstancePort = 0;  // 0 when absent
  std::optional<DBEndpoint> Endpoint;
};

struct DBCluster {
  std::string Status;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::string DBClusterIdentifier;
  std::string Endpoint;
  int Port = 0;
};

struct DescribeDBInstancesOutput {
  std::vector<DBInstance> DBInstances;
  std::string Marker;  // "" on the last page
};

struct DescribeDBClustersOutput {
  std::vector<DBCluster> DBClusters;
  std::string Marker;
};

// What discovery asks of RDS; `marker` "" for the first page.
class RdsAPI {
 public:
  virtual ~RdsAPI() = default;
  virtual core::Result<DescribeDBInstancesOutput> DescribeDBInstances(const std::string& marker) = 0;
  virtual core::Result<DescribeDBClustersOutput> DescribeDBClusters(const std::string& marker) = 0;
};

class RdsClient final : public RdsAPI {
 public:
  explicit RdsClient(std::unique_ptr<ServiceClient> client) : client_(std::move(client)) {}
  core::Result<DescribeDBInstancesOutput> DescribeDBInstances(const std::string& marker) override;
  core::Result<DescribeDBClustersOutput> DescribeDBClusters(const std::string& marker) override;
  const std::string& Endpoint() const { return client_->Endpoint(); }

 private:
  std::unique_ptr<ServiceClient> client_;
};

// Null when the configuration gives no usable RDS endpoint (see
// ServiceClient::New); `why` then says which.
std::unique_ptr<RdsClient> NewRdsClient(const Config& config, const ClientOptions& options = {},
                                        std::string* why = nullptr);

// The answers' root elements read into their records. Missing fields stay
// empty; a number or flag that is not one is "<action>: malformed answer".
core::Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(const XmlElement& root);
core::Result<DescribeDBClustersOutput> ReadDescribeDBClusters(const XmlElement& root);

}  // namespace tq::aws
