/*
 * Writes and reads the text of the hand-over variables. StageTag and FdVarValue build values that
 * ParseStage and ParseFdVar take apart, so each pair must change together. Both formats end with
 * the replaced value after the first colon, which lets that value hold colons of its own.
 * AdvanceStage carries it unchanged from stage to stage until ResetStage puts it back through
 * RestoreVar.
 */
#include "lib/daemon/handover.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/daemon/ops.h"
#include "lib/digest/digest.h"

namespace tq::daemon {

namespace {

// True for empty text too, so the caller has to check the length itself.
bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

StageValue ParseStage(std::string_view value) {
  // Every refusal returns the whole text as the previous value, so a value set by someone else is
  // later restored intact.
  const StageValue malformed{0, std::string(value)};
  size_t colon = value.find(':');
  // Without a colon this takes the whole value, and a tag with a matching check still counts, with
  // nothing before it.
  std::string_view head = value.substr(0, colon);
  std::string_view previous = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);

  size_t slash1 = head.find('/');
  if (slash1 == std::string_view::npos) return malformed;
  size_t slash2 = head.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return malformed;
  std::string_view stage = head.substr(0, slash1);
  std::string_view nanos = head.substr(slash1 + 1, slash2 - slash1 - 1);
  // A third slash stays in the check and makes the comparison fail.
  std::string_view check = head.substr(slash2 + 1);

  if (stage.size() != 1 || stage[0] < '0' || stage[0] > '2') return malformed;
  if (nanos.size() != 9 || !allDigits(nanos)) return malformed;
  std::string checked = fmt::format("{}/{}/", stage, nanos);
  std::string expected = digest::SHA1Hex(checked);
  // An empty digest must be refused first, or an empty check would match it.
  if (expected.empty() || check != expected) return malformed;
  return StageValue{stage[0] - '0', std::string(previous)};
}

std::string StageTag(int stage, long nanos, std::string_view previous) {
  // Pads 5 to 000000005. More than 999999999 would give ten digits, which ParseStage refuses.
  std::string base = fmt::format("{}/{:09d}/", stage, nanos);
  return fmt::format("{}{}:{}", base, digest::SHA1Hex(base), previous);
}

core::Status AdvanceStage(const DaemonOps& ops, const StageValue& current) {
  std::string tag = StageTag(current.stage + 1, ops.NowNanos(), current.previous);
  auto set = ops.Setenv(std::string(kStageVar), tag);
  if (!set) return core::Fail(fmt::format("can't set {}: {}", kStageVar, set.error().Message()));
  return core::Ok();
}

core::Status ResetStage(const DaemonOps& ops, const StageValue& current) {
  return RestoreVar(ops, std::string(kStageVar), current.previous);
}

std::string FdVar(int fd) { return fmt::format("__DAEMON_FD_{}", fd); }

std::string FdVarValue(std::string_view fileName, std::string_view previous) {
  // Hexadecimal holds no colon, so a colon in the file name can't be mistaken for the separator.
  return fmt::format("{}:{}", core::HexEncode(fileName), previous);
}

core::Result<FdHandover> ParseFdVar(std::string_view var, std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return core::Fail(fmt::format("bad fd var {}", var));
  auto name = core::HexDecode(value.substr(0, colon));
  if (!name) return core::Fail(fmt::format("error decoding {}", var));
  FdHandover out;
  out.name = std::move(*name);
  out.previous = std::string(value.substr(colon + 1));
  return out;
}

core::Status RestoreVar(const DaemonOps& ops, const std::string& var, const std::string& value) {
  return value.empty() ? ops.Unsetenv(var) : ops.Setenv(var, value);
}

}  // namespace tq::daemon
