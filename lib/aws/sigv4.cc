/*
 * Signs an HTTP request in place by reducing it to one fixed text, hashing that text and
 * authenticating the hash with a key derived from the secret. SignRequest first replaces the
 * headers it owns, then collects the headers to sign, builds the canonical request and the string
 * to sign, and adds Authorization last. The helpers above it bring query and header values into
 * the one form that both sides must compute alike, where a single differing byte changes the
 * signature. No state is kept between calls; the caller supplies the time.
 */
#include "lib/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/xnet/url.h"

namespace tq::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Headers that a proxy, the transport or a tracing layer may add or rewrite
// on the way: signing them would make a correct request fail verification.
const std::set<std::string> kUnsignedHeaders = {"authorization",       "connection",        "expect",
                                                "proxy-authorization", "transfer-encoding", "user-agent",
                                                "x-amzn-trace-id"};

// %XX sequences decoded; anything else (a stray "%" included) kept.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = core::HexDigitValue(text[i + 1]), lo = core::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Each name and value decoded from the URL and encoded the way the
// signature wants it, sorted by name and then value.
std::string canonicalQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& piece : core::Split(rawQuery, '&')) {
    if (piece.empty()) continue;
    // Without "=" the position is npos and substr(0, npos) takes the whole piece, so "empty" ends
    // up as "empty=".
    size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
    // Decoding first keeps existing escapes from being encoded twice: "a%2Fb" becomes "a/b" and
    // then "a%2Fb" again, while "%7E" ends as a plain "~". A "+" is not read as a blank and comes
    // out as "%2B".
    params.emplace_back(UriEncode(percentDecode(name), false), UriEncode(percentDecode(value), false));
  }
  // Compares the encoded bytes, so "Z" sorts before "a", and "a=1" before "a=x%20y".
  std::sort(params.begin(), params.end());
  std::vector<std::string> parts;
  for (const auto& [name, value] : params) parts.push_back(name + "=" + value);
  return core::Join(parts, "&");
}

// Surrounding blanks trimmed, inner runs of blanks reduced to one space.
std::string canonicalValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks find `out` empty and trailing ones have no successor, so "  a    b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string AmzDate(core::TimePoint t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Bytes above 127 could be negative as plain char and would then index `digits` out of range.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  auto hash = digest::NewSHA256();
  hash->Update(data);
  return digest::Hex(hash->Sum());
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  // The MAC may contain zero bytes, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Each result is the raw key of the next step, so the order is fixed and the final key fits just
  // one date, region and service.
  std::string key = HmacSha256("AWS4" + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  return HmacSha256(key, "aws4_request");
}

core::Result<Signature> SignRequest(xnet::HttpRequest& request, const Credentials& credentials, std::string_view region,
                                    std::string_view service, core::TimePoint now) {
  auto url = xnet::ParseURL(request.url);
  if (!url) return core::Fail(url.error());
  if (url->host.empty()) return core::Fail(fmt::format("no host in request URL {}", core::Quote(request.url)));

  // Formatted once, so that the header, the string to sign and the day in the scope agree even
  // around midnight.
  const std::string amzDate = AmzDate(now);
  const std::string date = amzDate.substr(0, 8);
  // emplace does not replace an existing entry; erasing first lets a request be signed again
  // without stale or doubled headers.
  request.headers.erase("Host");
  request.headers.emplace("Host", core::AsciiLower(url->host));
  request.headers.erase("X-Amz-Date");
  request.headers.emplace("X-Amz-Date", amzDate);
  // Erased even when there is no new token, or a token from an earlier signing would stay and be
  // signed.
  request.headers.erase("X-Amz-Security-Token");
  if (!credentials.SessionToken.empty()) request.headers.emplace("X-Amz-Security-Token", credentials.SessionToken);
  request.headers.erase("Authorization");

  // The map sorts by lower-case name, which gives the canonical headers and the signed header list
  // the same required order.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = core::AsciiLower(name);
    if (kUnsignedHeaders.contains(key)) continue;
    auto [it, added] = headers.emplace(key, canonicalValue(value));
    // Values of a repeated header are joined in iteration order: "1" and "2" give "1,2".
    if (!added) it->second += "," + canonicalValue(value);
  }
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ";";
    signedHeaders += name;
  }

  // The path goes out percent-encoded already; services other than S3 want
  // it encoded once more in the canonical form.
  std::string path = url->path.empty() ? "/" : url->path;
  Signature sig;
  // canonicalHeaders ends with a newline of its own, so the one after it in the format yields the
  // blank line before the signed header list. A path "/a%20b" appears here as "/a%2520b". Without
  // a body, the hash is that of an empty text.
  sig.canonicalRequest =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, UriEncode(path, true), canonicalQuery(url->rawQuery),
                  canonicalHeaders, signedHeaders, HexSha256(request.hasBody ? request.body : ""));
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  sig.stringToSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate, scope, HexSha256(sig.canonicalRequest));
  // The derived key goes in as raw bytes; only the final MAC is turned into hexadecimal.
  sig.signature =
      core::HexEncode(HmacSha256(SigningKey(credentials.SecretAccessKey, date, region, service), sig.stringToSign));
  request.headers.emplace("Authorization",
                          fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                      credentials.AccessKeyId, scope, signedHeaders, sig.signature));
  return sig;
}

}  // namespace tq::aws
