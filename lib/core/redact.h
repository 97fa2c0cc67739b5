#pragma once
// Passwords in URIs the program shows: option values, errors, logs and the
// configuration report name a proxy or a server as
// "http://user:password@host:3128"; the password is a secret like the
// token, and the rest stays readable.

#include <string>
#include <string_view>

namespace tq::core {

// What a password is shown as.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// `text` with the password of every URI in it replaced by "xxxxx":
// "http://user:xxxxx@host:3128". Works on the text alone, so it also
// covers what no parser accepts: a list of URIs ("a://u:p@h,b://u:p@h"), a
// URI inside an error message, "user:password@host:3128" without a scheme
// (as proxy settings are often written), and a password holding a raw "@",
// "/", "?" or "#" ("http://u:pa/ss@host"). A text without a password comes
// back unchanged; an empty password stays empty.
std::string RedactURIPassword(std::string_view text);

}  // namespace tq::core
