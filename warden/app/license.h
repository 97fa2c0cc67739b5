#pragma once

namespace tq::warden::app {

// Printed by --license.
inline constexpr const char* kLicenseText =
    "tq-warden is part of the Quillfern database-monitoring service.\n"
    "\n"
    "You may install and run this program only on machines that you monitor with a\n"
    "Quillfern account, and only while that account is active. You may not modify,\n"
    "redistribute or reverse engineer it except where the law allows it regardless\n"
    "of this notice. It is provided \"as is\", without warranty of any kind; to the\n"
    "extent the law permits, Quillfern is not liable for any damage arising from\n"
    "its use. The full terms of service of your Quillfern account apply.";

}  // namespace tq::warden::app
