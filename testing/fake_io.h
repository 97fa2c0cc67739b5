#pragma once
// A process as the option registry sees it: arguments, environment, files
// and standard output held in memory. Exit throws ExitCalled, so a test
// sees where parsing would have ended the process.

#include <map>
#include <string>
#include <vector>

#include "lib/config/config.h"

namespace tq::testing {

struct ExitCalled {
  int status;
};

struct FakeProcess {
  explicit FakeProcess(std::vector<std::string> arguments = {}, std::vector<std::string> environment = {})
      : args(std::move(arguments)), env(std::move(environment)) {}

  std::vector<std::string> args;
  std::vector<std::string> env;
  std::map<std::string, std::string> files;  // path -> content; others are missing
  // path -> owner and mode; a file not listed is this account's, mode 0600
  std::map<std::string, config::FileOwnership> owners;
  std::string out;
  std::string err;  // what was said on standard error
  std::string startDir = "/srv/start";

  // Refers to this record, which must outlive the registry using it.
  config::Io Io() {
    config::Io io;
    io.Args = [this] { return args; };
    io.Environ = [this] { return env; };
    io.ReadFile = [this](const std::string& path) -> core::Result<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return core::Fail("open " + path + ": No such file or directory");
      return it->second;
    };
    io.Stdout = [this](std::string_view text) { out += text; };
    io.Stderr = [this](std::string_view text) { err += text; };
    io.Ownership = [this](const std::string& path) -> core::Result<config::FileOwnership> {
      if (auto it = owners.find(path); it != owners.end()) return it->second;
      return config::FileOwnership{1000, 0600, 1000};
    };
    io.Exit = [](int status) { throw ExitCalled{status}; };
    io.StartDir = [this] { return startDir; };
    return io;
  }
};

}  // namespace tq::testing
