#pragma once
// The `env` table and the environment holder handed to child processes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"

namespace tq::warden::provider::env {

class Environ {
 public:
  virtual ~Environ() = default;
  // One NAME=value text per variable, in no fixed order.
  virtual std::vector<std::string> Entries() const = 0;
  virtual std::string Get(const std::string& name) const = 0;
  virtual void Set(const std::string& name, const std::string& value) = 0;
  virtual void SetMultiple(const std::map<std::string, std::string>& values) = 0;
};
using EnvironPtr = std::shared_ptr<Environ>;

struct Table {
  std::function<std::string(const std::string&)> Getenv;
  std::function<core::Status(const std::string&, const std::string&)> Setenv;
  // NAME=value texts; entries without "=" or with an empty name are skipped,
  // a later duplicate replaces an earlier one.
  std::function<EnvironPtr(const std::vector<std::string>&)> Read;
  std::function<EnvironPtr()> ReadOs;

  static Table Default();
};

}  // namespace tq::warden::provider::env
