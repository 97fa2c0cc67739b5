#pragma once
// The Systems Manager parameter store operations the program uses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/aws/client.h"
#include "lib/aws/config.h"
#include "lib/core/error.h"

namespace tq::aws {

struct Parameter {
  std::string Name;
  std::string Type;   // String, StringList or SecureString
  std::string Value;  // secret for SecureString: never logged
};

struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = true;
  std::string NextToken;  // "" for the first page
  int MaxResults = 0;     // 0: the service's default page size
};

struct GetParametersByPathOutput {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // "" on the last page
};

struct PutParameterInput {
  std::string Name;
  std::string Value;
  std::string Type = "String";
  bool Overwrite = false;
};

class SsmClient {
 public:
  explicit SsmClient(std::unique_ptr<ServiceClient> client) : client_(std::move(client)) {}

  core::Result<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& input);
  core::Status PutParameter(const PutParameterInput& input);

  const std::string& Endpoint() const { return client_->Endpoint(); }

 private:
  std::unique_ptr<ServiceClient> client_;
};

// Null when the configuration gives no usable SSM endpoint (see
// ServiceClient::New); `why` then says which.
std::unique_ptr<SsmClient> NewSsmClient(const Config& config, const ClientOptions& options = {},
                                        std::string* why = nullptr);

}  // namespace tq::aws
