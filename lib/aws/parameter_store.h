#pragma once
// Options kept in the SSM parameter store: every parameter directly under
// one of the configured paths is an option named after the rest of its
// name (/prod/warden/api-token gives api-token).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/aws/config.h"
#include "lib/aws/ssm.h"
#include "lib/core/error.h"

namespace tq::aws {

using ParameterMap = std::map<std::string, std::string>;
// One page of GetParametersByPath; the SSM client's operation, or a fake.
using PageFetcher = std::function<core::Result<GetParametersByPathOutput>(const GetParametersByPathInput&)>;
// The shape of the option registry's parameter-store slot.
using ParameterStoreFunc = std::function<core::Result<ParameterMap>(const std::vector<std::string>& prefixes)>;

extern const core::Error ErrNoSsmClient;  // "failed to create ssm client"

// Pages are requested until the continuation token is empty or repeats;
// a service that keeps inventing new tokens is stopped after this many.
inline constexpr int kMaxParameterPages = 10000;

// Reads the prefixes in order (the list is joined and split at commas, so
// both {"/a,/b"} and {"/a", "/b"} work; an empty text means no prefix).
// Each prefix gets a trailing "/"; only parameters directly under it are
// read, decrypted; the first value found for a name wins.
core::Result<ParameterMap> ReadParameterStore(const std::vector<std::string>& prefixes, const PageFetcher& fetch);

// The slot for the option registry: on each call, sets up the default AWS
// configuration (its failure is the error), creates the SSM client
// (ErrNoSsmClient when that is impossible) and reads the prefixes.
ParameterStoreFunc ParameterStoreReader(LoadOptions options = {});

}  // namespace tq::aws
