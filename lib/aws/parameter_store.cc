/*
 * Merges the parameters under several paths into one map of option names to values.
 * ParameterStoreReader returns a function that loads the configuration and builds a client on each
 * call, then passes the client's page operation to ReadParameterStore as its fetcher. The first
 * page that fails ends the whole read, and what was gathered until then is dropped.
 */
#include "lib/aws/parameter_store.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/log/log.h"

namespace tq::aws {

const core::Error ErrNoSsmClient = core::Error::Fixed("failed to create ssm client");

core::Result<ParameterMap> ReadParameterStore(const std::vector<std::string>& prefixes, const PageFetcher& fetch) {
  ParameterMap out;
  const std::string joined = core::Join(prefixes, ",");
  if (joined.empty()) return out;

  for (std::string prefix : core::Split(joined, ',')) {
    if (!prefix.ends_with('/')) prefix += '/';
    GetParametersByPathInput input;
    input.Path = prefix;
    input.Recursive = false;
    input.WithDecryption = true;
    for (int page = 0;; ++page) {
      // Checked before fetching, so exactly kMaxParameterPages pages are requested before giving
      // up.
      if (page == kMaxParameterPages)
        return core::Fail(fmt::format("parameter store path {}: no last page after {} pages", core::Quote(prefix),
                                      kMaxParameterPages));
      auto answer = fetch(input);
      if (!answer) return core::Fail(answer.error());
      for (const auto& p : answer->Parameters) {
        // Nothing would be left for an option name. For "/prod/warden/", 13 characters,
        // "/prod/warden/api-token" passes and is cut to "api-token".
        if (p.Name.size() <= prefix.size()) continue;
        std::string name = p.Name.starts_with(prefix) ? p.Name.substr(prefix.size()) : p.Name;
        out.try_emplace(name, p.Value);
      }
      if (answer->NextToken.empty() || answer->NextToken == input.NextToken) break;
      input.NextToken = answer->NextToken;
    }
  }
  return out;
}

ParameterStoreFunc ParameterStoreReader(LoadOptions options) {
  // The options are captured by value because the returned function outlives this call.
  return [options](const std::vector<std::string>& prefixes) -> core::Result<ParameterMap> {
    auto config = LoadDefaultConfig(options);
    if (!config) return core::Fail(config.error());
    std::string why;
    auto client = NewSsmClient(*config, {}, &why);
    if (!client) {
      // The detailed reason goes only to the log; the caller gets the fixed error.
      log::Warnf("parameter store: {}", why);
      return core::Fail(ErrNoSsmClient);
    }
    return ReadParameterStore(prefixes,
                              [&](const GetParametersByPathInput& in) { return client->GetParametersByPath(in); });
  };
}

}  // namespace tq::aws
