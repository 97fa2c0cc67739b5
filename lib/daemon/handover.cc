#include "lib/daemon/handover.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "lib/daemon/ops.h"

namespace tq::daemon {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

StageValue ParseStage(std::string_view value) {
  const StageValue malformed{0, std::string(value)};
  size_t colon = value.find(':');
  std::string_view head = value.substr(0, colon);
  std::string_view previous = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);

  size_t slash1 = head.find('/');
  if (slash1 == std::string_view::npos) return malformed;
  size_t slash2 = head.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return malformed;
  std::string_view stage = head.substr(0, slash1);
  std::string_view nanos = head.substr(slash1 + 1, slash2 - slash1 - 1);
  std::string_view check = head.substr(slash2 + 1);

  if (stage.size() != 1 || stage[0] < '0' || stage[0] > '2') return malformed;
  if (nanos.size() != 9 || !allDigits(nanos)) return malformed;
  std::string checked = fmt::format("{}/{}/", stage, nanos);
  std::string expected = sha1Hex(checked);
  if (expected.empty() || check != expected) return malformed;
  return StageValue{stage[0] - '0', std::string(previous)};
}

std::string StageTag(int stage, long nanos, std::string_view previous) {
  std::string base = fmt::format("{}/{:09d}/", stage, nanos);
  return fmt::format("{}{}:{}", base, sha1Hex(base), previous);
}

core::Status AdvanceStage(const StageValue& current) {
  const DaemonOps& ops = CurrentDaemonOps();
  std::string tag = StageTag(current.stage + 1, ops.NowNanos(), current.previous);
  auto set = ops.Setenv(std::string(kStageVar), tag);
  if (!set) return core::Fail(fmt::format("can't set {}: {}", kStageVar, set.error().Message()));
  return core::Ok();
}

core::Status ResetStage(const StageValue& current) { return RestoreVar(std::string(kStageVar), current.previous); }

std::string FdVar(int fd) { return fmt::format("__DAEMON_FD_{}", fd); }

std::string FdVarValue(std::string_view fileName, std::string_view previous) {
  return fmt::format("{}:{}", hexEncode(fileName), previous);
}

core::Result<FdHandover> ParseFdVar(std::string_view var, std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return core::Fail(fmt::format("bad fd var {}", var));
  FdHandover out;
  if (!hexDecode(value.substr(0, colon), out.name)) return core::Fail(fmt::format("error decoding {}", var));
  out.previous = std::string(value.substr(colon + 1));
  return out;
}

core::Status RestoreVar(const std::string& var, const std::string& value) {
  const DaemonOps& ops = CurrentDaemonOps();
  return value.empty() ? ops.Unsetenv(var) : ops.Setenv(var, value);
}

}  // namespace tq::daemon
