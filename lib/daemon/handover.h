#pragma once
// The environment variables through which one stage hands over to the next:
// __DAEMON_STAGE, "<stage>/<nanoseconds, 9 digits>/<check>:<previous value>",
// and one __DAEMON_FD_<n> per handed-on descriptor n, "<hex of the file's
// name>:<previous value>". Both keep the value they replaced, so the daemon
// can put it back and the programs it starts never see the hand-over.

#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/daemon/ops.h"

namespace tq::daemon {

inline constexpr std::string_view kStageVar = "__DAEMON_STAGE";

struct StageValue {
  int stage = 0;  // 0, 1 or 2
  std::string previous;
  bool operator==(const StageValue&) const = default;
};

// Reads a value of __DAEMON_STAGE (an unset variable reads as empty). The
// check is the lower-case hex SHA-1 of "<stage>/<nanoseconds>/". Anything
// else than a well-formed value with a matching check and a stage of 0, 1 or
// 2 is stage 0 whose previous value is the whole text.
StageValue ParseStage(std::string_view value);

// The value that names `stage`.
std::string StageTag(int stage, long nanos, std::string_view previous);

// Writes the value for the stage after `current`, stamped with the installed
// NowNanos. Error: "can't set __DAEMON_STAGE: <error>".
core::Status AdvanceStage(const DaemonOps& ops, const StageValue& current);

// Puts the previous value back; an empty previous value removes the variable,
// which is what it was before stage 0 in the usual case.
core::Status ResetStage(const DaemonOps& ops, const StageValue& current);

// "__DAEMON_FD_<fd>".
std::string FdVar(int fd);

struct FdHandover {
  std::string name;  // the file's name
  std::string previous;
  bool operator==(const FdHandover&) const = default;
};

std::string FdVarValue(std::string_view fileName, std::string_view previous);

// Reads the value of the variable `var`. Errors: "bad fd var <var>" when the
// value has no ":", "error decoding <var>" when the name is not hexadecimal.
core::Result<FdHandover> ParseFdVar(std::string_view var, std::string_view value);

// Sets `var` to `value`, or removes it when `value` is empty.
core::Status RestoreVar(const DaemonOps& ops, const std::string& var, const std::string& value);

}  // namespace tq::daemon
