#pragma once
// AWS Signature Version 4 for the requests this program sends to AWS
// (SSM, STS, later RDS): canonical request, string to sign, derived signing
// key and the Authorization header.
//
// The canonical request contains every signed header, the session token
// included: it is as secret as the credentials and is never logged.

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "lib/xnet/http.h"

namespace tq::aws {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When the credentials stop working; unset when they do not expire.
  std::optional<core::TimePoint> Expires;
  // The provider that found them ("environment", "shared profile \"x\"",
  // ...): for log lines and errors, never secret.
  std::string Source;
};

// The intermediate texts of one signature, for tests and diagnosis.
struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // lower-case hexadecimal
};

// Signs `request` for `service` in `region` at `now`. Sets the Host header
// (the URL's host and port, so that what is signed is what is sent),
// X-Amz-Date, X-Amz-Security-Token for session credentials, and
// Authorization; every other header already present is signed as well,
// except a few that proxies and the transport may rewrite.
core::Result<Signature> SignRequest(xnet::HttpRequest& request, const Credentials& credentials, std::string_view region,
                                    std::string_view service, core::TimePoint now);

// The pieces, exposed for the table tests.

// "20150830T123600Z" (UTC).
std::string AmzDate(core::TimePoint t);
// Percent-encoding of everything but A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash), upper-case hex digits.
std::string UriEncode(std::string_view text, bool keepSlash);
std::string HexSha256(std::string_view data);
// Raw 32-byte MAC.
std::string HmacSha256(std::string_view key, std::string_view data);
// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

}  // namespace tq::aws
