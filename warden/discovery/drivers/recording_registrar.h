#pragma once
// For the tests of drivers that are told about their hosts (configured,
// or listed by a cloud API): a registrar that remembers every host by uuid,
// as the service does, and handles that record what is set up on them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "warden/discovery/registry.h"

namespace tq::warden::discovery::drivers::testing {

struct RecordingHandle final : HostHandle {
  RecordingHandle(std::uint64_t id, StringMap options) : id_(id), options_(std::move(options)) {}
  std::uint64_t ID() override { return id_; }
  core::Result<StringMap> Options() override { return options_; }
  core::Status SetCredentials(const StringMap& c) override {
    credentials = c;
    return core::Ok();
  }
  core::Status SetupAgent(const Agent& agent) override {
    agents.push_back(agent.Name + " " + core::MapText(agent.Options));
    return core::Ok();
  }
  std::string String() override { return fmt::format("host{}", id_); }
  std::uint64_t id_;
  StringMap options_;  // what the service holds: those of the first registration
  StringMap credentials;
  std::vector<std::string> agents;  // "<name> map[<options>]"
};

// OS host 1234 "db1"; handles numbered from 100.
struct RecordingRegistrar final : DriverRegistrar {
  explicit RecordingRegistrar(std::string driver) : driver_(std::move(driver)) {}
  std::string DriverName() override { return driver_; }
  std::vector<std::string> IgnoredBindings() override { return {}; }
  int MaxAvailableSlots() override { return -1; }
  std::uint64_t OsHostID() override { return 1234; }
  std::string OsHostName() override { return "db1"; }
  Registration RegisterHost(const Host& host) override {
    hosts.push_back(host);
    if (auto k = known.find(host.UUID); k != known.end()) return {k->second, ErrAlreadyRegistered};
    auto h = std::make_shared<RecordingHandle>(100 + known.size(), host.Options);
    known[host.UUID] = h;
    return {h, std::nullopt};
  }
  std::string driver_;
  std::map<std::string, std::shared_ptr<RecordingHandle>> known;
  std::vector<Host> hosts;  // every registration, in order
};

}  // namespace tq::warden::discovery::drivers::testing
