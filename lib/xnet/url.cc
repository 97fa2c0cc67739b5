#include "lib/xnet/url.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"

namespace tq::xnet {

namespace {

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed URL, or "" when it is absent.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags, bool* present = nullptr) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, flags);
  if (present) *present = rc == CURLUE_OK;
  std::string out = rc == CURLUE_OK && value ? value : "";
  curl_free(value);
  return out;
}

std::string escape(std::string_view text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return "";
  }
  std::string_view port = h.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return "";
  return std::string(port);
}

std::string Url::RequestURI() const {
  std::string uri = opaque.empty() ? path : opaque;
  if (uri.empty()) uri = "/";
  if (!rawQuery.empty()) uri += "?" + rawQuery;
  return uri;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) return out + opaque;
  if (!scheme.empty() || !host.empty() || hasUser) {
    out += "//";
    if (hasUser) {
      out += escape(username);
      if (hasPassword) out += ":" + escape(password);
      out += "@";
    }
    out += host;
  }
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

core::Result<Url> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail(fmt::format("parse {}: {}", core::Quote(core::RedactURIPassword(text)), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  // The scheme rule of RFC 3986: a letter, then letters, digits, "+", "-"
  // or "."; anything else before the first ":" means there is no scheme.
  Url url;
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = core::AsciiLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (url.scheme.empty() || !rest.starts_with("//")) {
    size_t q = rest.find('?');
    std::string_view body = rest.substr(0, q);
    if (q != std::string_view::npos) url.rawQuery = std::string(rest.substr(q + 1));
    if (!url.scheme.empty() && !body.starts_with("/")) {
      url.opaque = std::string(body);
    } else {
      url.path = std::string(body);
    }
    return url;
  }

  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return url;  // "scheme://": the users of the URL reject the empty host
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  url.username = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE, &url.hasUser);
  url.password = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &url.hasPassword);
  if (url.hasPassword) url.hasUser = true;
  url.host = urlPart(u.get(), CURLUPART_HOST, 0);
  std::string zone = urlPart(u.get(), CURLUPART_ZONEID, 0);
  if (!zone.empty() && url.host.size() > 1 && url.host.back() == ']') {
    url.host.insert(url.host.size() - 1, "%" + zone);
  }
  bool hasPort = false;
  std::string port = urlPart(u.get(), CURLUPART_PORT, 0, &hasPort);
  if (hasPort && !port.empty()) url.host += ":" + port;
  url.path = urlPart(u.get(), CURLUPART_PATH, 0);
  url.rawQuery = urlPart(u.get(), CURLUPART_QUERY, 0);
  return url;
}

}  // namespace tq::xnet
