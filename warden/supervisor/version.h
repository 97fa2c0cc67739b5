#pragma once
// Release version texts: three decimal numbers separated by dots.

#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace tq::warden::version {

// The normalised form "<major>.<minor>.<patch>" of `text` (01.2.3 gives
// 1.2.3); each part must be a number from 0 to 9999, else the error
// "invalid version string '<text>'".
core::Result<std::string> New(std::string_view text);

}  // namespace tq::warden::version
