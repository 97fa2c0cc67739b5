/*
 * Turns STS answers into credentials. Each of the two role calls builds its own client, sends one
 * query request through it and hands the XML answer to a shared reader, so both report missing or
 * malformed fields alike, with the action's name in front. The reader takes the expiry through the
 * timestamp parser, which also stands on its own for other callers. Errors travel back as results
 * at each step, and no state is kept between calls.
 */
#include "lib/aws/sts.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/aws/client.h"
#include "lib/core/text.h"

namespace tq::aws {
namespace {

constexpr std::string_view kVersion = "2011-06-15";

// Searches the whole answer for the Credentials element, because STS nests it below a result
// element. The key id and the secret must both be non-empty. The session token may be empty, and
// an absent or empty Expiration leaves Expires at its default, while one that does not parse fails
// the call.
core::Result<Credentials> credentialsFrom(const XmlElement& answer, std::string_view action) {
  const XmlElement* creds = answer.Find("Credentials");
  if (creds == nullptr) return core::Fail(fmt::format("{}: answer without credentials", action));
  Credentials out;
  out.AccessKeyId = creds->ChildText("AccessKeyId");
  out.SecretAccessKey = creds->ChildText("SecretAccessKey");
  out.SessionToken = creds->ChildText("SessionToken");
  if (out.AccessKeyId.empty() || out.SecretAccessKey.empty())
    return core::Fail(fmt::format("{}: answer without credentials", action));
  if (std::string expiration = creds->ChildText("Expiration"); !expiration.empty()) {
    auto when = ParseTimestamp(expiration);
    if (!when) return core::Fail(when.error().Wrapped(fmt::format("{}: ", action)));
    out.Expires = *when;
  }
  return out;
}

core::Result<std::unique_ptr<ServiceClient>> stsClient(const Config& config) {
  std::string why;
  auto client = ServiceClient::New(config, kSTS, {}, &why);
  if (!client) return core::Fail(fmt::format("failed to create sts client: {}", why));
  return client;
}

// Accepts ASCII digits only and refuses an empty string, so the std::stoi calls in ParseTimestamp
// meet neither signs, blanks nor empty text, which would be misread or make them throw.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

core::Result<core::TimePoint> ParseTimestamp(std::string_view text) {
  auto fail = [&] { return core::Fail(fmt::format("malformed timestamp {}", core::Quote(text))); };
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return fail();
  // Start and length of year, month, day, hour, minute and second. The check on size 20 leaves
  // room for these 19 characters and at least one of a fraction or zone.
  constexpr std::pair<size_t, size_t> fields[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  for (auto [at, n] : fields)
    if (!digits(text.substr(at, n))) return fail();
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(text.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(text.substr(8, 2)));
  tm.tm_hour = std::stoi(std::string(text.substr(11, 2)));
  tm.tm_min = std::stoi(std::string(text.substr(14, 2)));
  tm.tm_sec = std::stoi(std::string(text.substr(17, 2)));
  std::string_view rest = text.substr(19);
  core::Duration fraction{};
  if (rest.starts_with('.')) {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::string f(rest.substr(1, n - 1));
    if (f.empty()) return fail();
    // Pads or cuts the fraction to nine digits, which makes it nanoseconds: ".5" becomes
    // "500000000", and digits past the ninth are dropped.
    f = (f + "000000000").substr(0, 9);
    fraction = core::Duration(std::stoll(f));
    rest = rest.substr(n);
  }
  std::chrono::seconds offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2))) {
    offset = std::chrono::hours(std::stoi(std::string(rest.substr(1, 2)))) +
             std::chrono::minutes(std::stoi(std::string(rest.substr(4, 2))));
    if (rest[0] == '-') offset = -offset;
  } else {
    return fail();
  }
  std::time_t secs = timegm(&tm);
  // timegm reads the fields as UTC whatever the host's zone is, so the offset has to be
  // subtracted: 03:04:05+02:00 is 01:04:05 UTC.
  return core::TimePoint(std::chrono::seconds(secs) - offset) + fraction;
}

core::Result<Credentials> AssumeRoleWithWebIdentity(const Config& config, const std::string& roleArn,
                                                    const std::string& sessionName, const std::string& token) {
  auto client = stsClient(config);
  if (!client) return core::Fail(client.error());
  // The web identity token proves who is calling, so this works without AWS credentials in the
  // config; AssumeRole passes true here instead.
  auto answer = (*client)->CallQuery(
      "AssumeRoleWithWebIdentity", kVersion,
      {{"RoleArn", roleArn}, {"RoleSessionName", sessionName}, {"WebIdentityToken", token}}, false);
  if (!answer) return core::Fail(answer.error());
  return credentialsFrom(*answer, "AssumeRoleWithWebIdentity");
}

core::Result<Credentials> AssumeRole(const Config& config, const AssumeRoleInput& input) {
  auto client = stsClient(config);
  if (!client) return core::Fail(client.error());
  QueryParams params = {{"RoleArn", input.RoleArn}, {"RoleSessionName", input.RoleSessionName}};
  // Optional parameters are sent only when given; a zero or negative duration is left out, so the
  // role's default applies.
  if (!input.ExternalId.empty()) params.emplace_back("ExternalId", input.ExternalId);
  if (input.DurationSeconds > 0) params.emplace_back("DurationSeconds", std::to_string(input.DurationSeconds));
  auto answer = (*client)->CallQuery("AssumeRole", kVersion, params, true);
  if (!answer) return core::Fail(answer.error());
  return credentialsFrom(*answer, "AssumeRole");
}

}  // namespace tq::aws
