#pragma once
// Writes the program's manual page from its option table (the JSON that
// `tq-warden --help-json` prints) and a page template, so the page never
// drifts from --help.

#include <string>

#include "lib/core/error.h"

namespace tq::manpage {

// `help` is the --help-json text; in `page`, "@NAME@", "@VERSION@",
// "@SYNOPSIS@" and "@OPTIONS@" are replaced. Each option reads
// `--name=value`, or `--name[=true|false]` when its default is "true" or
// "false" (a boolean, which may be given alone).
// Example: {"name":"foreground","default":"false"} gives
// "\fB\-\-foreground\fR[=\fBtrue\fR|\fBfalse\fR]".
core::Result<std::string> Render(const std::string& help, const std::string& page);

// Text made safe for roff: backslashes escaped, "-" as a minus sign where
// `minus`, a leading "." or "'" neutralised.
std::string RoffText(const std::string& text, bool minus = false);

}  // namespace tq::manpage
