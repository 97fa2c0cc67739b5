/*
 * Gives access to the process environment and builds separate in-memory copies from NAME=value
 * texts. Getenv and Setenv act on the process itself; Read and ReadOs fill a map, and later
 * changes to that map do not reach the process.
 */
#include "warden/provider/env/env.h"

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace tq::warden::provider::env {
namespace {

class environ_ final : public Environ {
 public:
  std::vector<std::string> Entries() const override {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }
  // An unset name and one set to an empty value both read as empty.
  std::string Get(const std::string& name) const override {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  void Set(const std::string& name, const std::string& value) override { vars_[name] = value; }
  void SetMultiple(const std::map<std::string, std::string>& values) override {
    for (const auto& [k, v] : values) vars_[k] = v;
  }

 private:
  std::map<std::string, std::string> vars_;
};

EnvironPtr read(const std::vector<std::string>& entries) {
  auto env = std::make_shared<environ_>();
  for (const auto& e : entries) {
    // The first "=" splits, so "A=b=c" gives A the value "b=c", while "A" and "=b" are skipped.
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env->Set(e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

}  // namespace

Table Table::Default() {
  Table t;
  t.Getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  t.Setenv = [](const std::string& name, const std::string& value) -> core::Status {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
      return core::Fail(core::Error::FromErrno("setenv " + name, errno));
    return core::Ok();
  };
  t.Read = read;
  t.ReadOs = [] {
    std::vector<std::string> entries;
    // The list ends with a null pointer, and environ itself can be null.
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return read(entries);
  };
  return t;
}

}  // namespace tq::warden::provider::env
