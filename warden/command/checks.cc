#include <fmt/format.h>

#include <limits>

#include "lib/core/text.h"
#include "warden/command/handlers.h"

namespace tq::warden::command {

namespace {

constexpr std::string_view kSupervisorName = "tq-warden";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint64_t> ParseDecimalUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int32_t> ParseDecimalInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = ParseDecimalUint64(text);
  if (!magnitude) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (*magnitude > limit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                            : static_cast<std::int64_t>(*magnitude));
}

bool IsMetricsAgent(std::string_view name) {
  return name.starts_with("tq-") && name != kSupervisorName && name.ends_with("-metrics") &&
         name.find("-os-") == std::string_view::npos;
}

bool IsAgentName(std::string_view name) { return name.starts_with("tq-") && name != kSupervisorName; }

core::Result<provider::ps::ProcessPtr> InstanceProcess(const Context& ctx, const std::string& prefix,
                                                       std::uint64_t host, const std::string& agent,
                                                       supervisor::Supervisor& sup) {
  if (host == 0) return core::Fail(prefix + " invalid host zero");
  auto instance = sup.GetInstance(host, agent);
  if (!instance) return core::Fail(fmt::format("{} cannot find instance: {}", prefix, instance.error().Message()));
  if (*instance == nullptr) return core::Fail(prefix + " nil instance");
  auto pid = (*instance)->Pid();
  if (!pid) return core::Fail(fmt::format("{} cannot determine pid: {}", prefix, pid.error().Message()));
  if (*pid == 0) return core::Fail(prefix + " pid is zero");
  // A negative pid would signal a whole group of processes: never ours.
  if (*pid < 0) return core::Fail(prefix + " unable to find pid");
  auto proc = ctx.tables.ps.FindProcess(*pid);
  if (!proc || *proc == nullptr) return core::Fail(prefix + " unable to find pid");
  const std::string base = (*proc)->BaseName();
  if (base != agent) return core::Fail(fmt::format("{} wrong process name {}", prefix, core::Quote(base)));
  auto found = HostIDArgument((*proc)->Args());
  if (!found) return core::Fail(prefix + " host not found");
  if (*found != host) return core::Fail(fmt::format("{} bad host {}", prefix, *found));
  return *proc;
}

}  // namespace tq::warden::command
