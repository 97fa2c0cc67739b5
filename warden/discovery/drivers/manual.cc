#include "warden/discovery/drivers/manual.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "lib/core/redact.h"
#include "lib/core/text.h"
#include "lib/digest/digest.h"
#include "lib/inventory/bindings.h"
#include "lib/log/log.h"
#include "lib/xnet/addr.h"
#include "lib/xnet/dial.h"

namespace tq::warden::discovery::drivers {

namespace {

const core::Error ErrNoName = core::Error::Fixed("no name found");
const core::Error ErrMalformedDSN = core::Error::Fixed("malformed DSN, make sure that parts are urlencoded");

const std::vector<std::string> kCaptureWords = {"sniff",    "poll",      "top",        "profiler",
                                                "slow-log", "query-log", "query-cache"};

AgentList docDBAgents(const std::string&, const StringMap&) {
  return std::vector<Agent>{Agent{"tq-docdb-control", {}}};
}

// The kind of server a schema names.
std::optional<HostAttrs> hostAttrsBase(const std::string& schema) {
  struct kind {
    const char* schema;
    const char* hostType;
    const char* product;
    AgentList (*agents)(const std::string&, const StringMap&);
  };
  static const kind kKinds[] = {
      {"mysql", "mysql", "MySQL", MySQLAgents},           {"postgres", "pgsql", "PostgreSQL", PgSQLAgents},
      {"postgresql", "pgsql", "PostgreSQL", PgSQLAgents}, {"mongo", "mongo", "MongoDB", MongoAgents},
      {"mongodb", "mongo", "MongoDB", MongoAgents},       {"mongodb+srv", "mongo", "MongoDB", MongoAgents},
      {"mssql", "mssql", "MsSQLServer", MSSQLAgents},     {"es", "es", "Elasticsearch", ESAgents},
      {"redis", "redis", "Redis", RedisAgents},           {"vitess", "vitess", "Vitess", VitessAgents},
      {"docdb", "docdb", "DocumentDB", docDBAgents},
  };
  for (const auto& k : kKinds) {
    if (schema != k.schema) continue;
    HostAttrs h;
    h.hostType = k.hostType;
    h.product = k.product;
    h.agents = k.agents;
    if (schema == "mongodb+srv") h.credentials["protocolType"] = "srv";
    return h;
  }
  return std::nullopt;
}

// Percent-decoding; none for a "%" without two hexadecimal digits.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = core::HexDigitValue(text[i + 1]), lo = core::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A URI taken apart; user, password and path percent-decoded.
struct uriParts {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string hostPort;
  std::string path;
  std::string rawQuery;
};

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

core::Result<uriParts> splitURI(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return core::Fail(ErrMalformedDSN);
  }
  uriParts u;
  std::string_view rest = text;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = text.substr(0, colon);
    bool valid = !scheme.empty();
    for (size_t i = 0; valid && i < scheme.size(); ++i) valid = schemeChar(scheme[i], i == 0);
    if (valid) {
      u.scheme = core::AsciiLower(scheme);
      rest = text.substr(colon + 1);
    } else if (text.find('/') == std::string_view::npos || text.find('/') > colon) {
      // A colon before any "/" with no scheme in front of it.
      return core::Fail(ErrMalformedDSN);
    }
  }
  rest = rest.substr(0, rest.find('#'));
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      u.hasUser = true;
      const size_t colon = userinfo.find(':');
      auto user = unescape(userinfo.substr(0, colon), false);
      if (!user) return core::Fail(ErrMalformedDSN);
      u.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), false);
        if (!password) return core::Fail(ErrMalformedDSN);
        u.hasPassword = true;
        u.password = std::move(*password);
      }
    }
    u.hostPort = authority;
    // An IPv6 zone is written "%25<zone>" inside the brackets.
    if (size_t zone = u.hostPort.find("%25"); u.hostPort.starts_with('[') && zone != std::string::npos) {
      u.hostPort.replace(zone, 3, "%");
    }
  }
  auto decodedPath = unescape(path, false);
  if (!decodedPath) return core::Fail(ErrMalformedDSN);
  u.path = std::move(*decodedPath);
  return u;
}

// Query parameters by key as written, each with its values in order; a pair
// that does not decode is left out.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> params;
  for (std::string_view pair : core::Split(rawQuery, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    params[*key].push_back(std::move(*value));
  }
  return params;
}

core::Status addURIParams(HostAttrs& h, const std::map<std::string, std::vector<std::string>>& params) {
  for (const auto& [key, values] : params) {
    const std::string value = core::Join(values, ",");
    const std::string lower = core::AsciiLower(key);
    auto ssl = [&](const char* credential) {
      h.credentials[credential] = value;
      h.credentials["sslEnabled"] = "true";
    };
    if (lower == "arn") {
      h.credentials["arn"] = value;
    } else if (lower == "ssl" || lower == "tls" || lower == "sslenabled") {
      h.credentials["sslEnabled"] = value;
    } else if (lower == "sslca" || lower == "sslcafile" || lower == "tlscafile") {
      ssl("sslCA");
    } else if (lower == "sslkey" || lower == "sslpemkeyfile" || lower == "tlscertificatekeyfile") {
      ssl("sslKey");
    } else if (lower == "sslcert") {
      ssl("sslCert");
    } else if (lower == "sslmode") {
      ssl("sslMode");
    } else if (lower == "bindings") {
      std::vector<std::string> entries;
      for (const auto& v : values) {
        for (auto& e : core::Split(v, ',')) entries.push_back(std::move(e));
      }
      auto binds = inventory::sanitizedBinds(std::move(entries), true);
      if (!binds) return core::Fail(fmt::format("invalid manual bindings: {}", core::Quote(value)));
      h.bindings = core::Join(*binds, ",");
    } else if (lower == "binding-http") {
      if (!value.empty()) h.extraArgs["binding-http"] = value;
    } else if (lower == "query-capture") {
      if (std::find(kCaptureWords.begin(), kCaptureWords.end(), value) == kCaptureWords.end()) {
        return core::Fail(fmt::format("invalid manual capture-method: {}", core::Quote(value)));
      }
      h.captureMethod = value;
    } else {
      return core::Fail(fmt::format("unsupported manual parameter: {}", core::Quote(key)));
    }
  }
  return core::Ok();
}

// Where "<scheme>://" ends in an entry of the host-uri list (after the host
// name and "=" when there is one); npos when it does not begin so.
size_t afterScheme(std::string_view uri) {
  size_t start = 0;
  if (const size_t eq = uri.find('='); eq != std::string_view::npos && eq < uri.find_first_of(":/@")) start = eq + 1;
  const size_t separator = uri.find("://", start);
  if (separator == std::string_view::npos || separator == start) return std::string_view::npos;
  for (size_t i = start; i < separator; ++i) {
    if (!schemeChar(uri[i], i == start)) return std::string_view::npos;
  }
  return separator + 3;
}

// The part of entry `i` of the host-uri list that may hold user
// information, when the entry does not hold it where a URI does (between
// "<scheme>://" and an "@" within the authority): a password with a raw
// "/", "?" or "#" spills over into the path, and one with a "," is cut in
// pieces by the list's separator. Such pieces follow the entry that starts
// the URI and end with the last one before the next URI that holds an "@".
std::optional<std::pair<size_t, size_t>> userInfoSpan(const std::vector<std::string>& uris, size_t i) {
  const auto head = [&](size_t k) { return afterScheme(uris[k]) != std::string_view::npos; };
  const std::string& uri = uris[i];
  const size_t at = uri.rfind('@');
  size_t first = i;
  while (first > 0 && !head(first)) --first;
  if (head(first)) {
    size_t last = first;
    for (size_t k = first + 1; k < uris.size() && !head(k); ++k) {
      if (uris[k].find('@') != std::string::npos) last = k;
    }
    if (last > first && i <= last) {
      if (i == first) return std::pair{afterScheme(uri), uri.size()};
      if (i < last) return std::pair{size_t{0}, uri.size()};
      return std::pair{size_t{0}, at};
    }
  }
  const size_t start = afterScheme(uri);
  if (start == std::string::npos) {
    if (at == std::string::npos) return std::nullopt;
    return std::pair{size_t{0}, at};
  }
  if (at == std::string::npos || at < start) return std::nullopt;
  if (uri.find_first_of("/?#", start) < at) return std::pair{start, at};
  return std::nullopt;
}

// Percent-decoding where it decodes; anything else as written.
std::string decodedWhereValid(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && core::HexDigitValue(text[i + 1]) >= 0 &&
        core::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(core::HexDigitValue(text[i + 1]) * 16 + core::HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// `error` with each of its words that also occurs in `hidden` (as written or
// percent-decoded, in any case) masked: the parse errors quote parts of the
// entry (a scheme, a port, a parameter), and where the user information is
// not where a URI has it, such a part may be a piece of the password.
std::string withoutHidden(std::string_view error, std::string_view hidden) {
  const std::string asWritten = core::AsciiLower(hidden), decoded = core::AsciiLower(decodedWhereValid(hidden));
  constexpr std::string_view kBetweenWords = " \t\\'\":/@?#&=,;[]{}()%";
  std::string out;
  size_t i = 0;
  while (i < error.size()) {
    if (kBetweenWords.find(error[i]) != std::string_view::npos) {
      out += error[i++];
      continue;
    }
    const size_t end = std::min(error.find_first_of(kBetweenWords, i), error.size());
    const std::string word = core::AsciiLower(error.substr(i, end - i));
    const bool secret = asWritten.find(word) != std::string::npos || decoded.find(word) != std::string::npos;
    out += secret ? std::string(core::kRedactedPassword) : std::string(error.substr(i, end - i));
    i = end;
  }
  return out;
}

// The warning about entry `i` of the host-uri list, which did not parse.
// Its password never shows: masked where the entry has it as a URI does,
// else the user information is left out whole (with the words of the error
// that come from it).
std::string parseWarning(const std::vector<std::string>& uris, size_t i, const core::Error& error) {
  const std::string& uri = uris[i];
  const std::string text = core::RedactURIPassword(error.Message());
  const auto span = userInfoSpan(uris, i);
  if (!span) return fmt::format("host-uri {}: {}", core::RedactURIPassword(uri), text);
  const auto [start, end] = *span;
  const std::string shown = uri.substr(0, start) + std::string(core::kRedactedPassword) + uri.substr(end);
  return fmt::format("host-uri {}: {}", shown, withoutHidden(text, std::string_view(uri).substr(start, end - start)));
}

}  // namespace

core::Result<std::pair<std::string, int>> GetHostPort(std::string_view text, const PortLookup& lookupPort) {
  auto split = xnet::SplitHostPort(text);
  if (!split) return core::Fail(fmt::format("unable to read host/port: {}", split.error().Message()));
  auto [host, portText] = std::move(*split);
  std::string_view address = host;
  std::optional<std::string> zone;
  if (size_t percent = host.rfind('%'); percent != std::string::npos) {
    zone = host.substr(percent + 1);
    address = address.substr(0, percent);
  }
  if (address.empty() || portText.empty()) return core::Fail("empty host or port");
  if (host.find(':') != std::string::npos) {
    if (xnet::IP ip = xnet::ParseIP(address)) host = ip.String() + (zone ? "%" + *zone : "");
  }

  int port = 0;
  const bool digits = portText.find_first_not_of("0123456789") == std::string::npos;
  long long number = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), number);
  if (digits && ec == std::errc() && end == portText.data() + portText.size()) {
    if (number < 0 || number > 65535) return core::Fail(fmt::format("invalid port number: {}", number));
    port = static_cast<int>(number);
  } else {
    auto looked = lookupPort(portText);
    if (!looked) return core::Fail(fmt::format("bad port: {}", looked.error().Message()));
    port = *looked;
  }
  return std::pair{std::move(host), port};
}

core::Result<HostAttrs> ParseURI(std::string_view text, const PortLookup& lookupPort) {
  auto u = splitURI(text);
  if (!u) return core::Fail(u.error());
  auto base = hostAttrsBase(u->scheme);
  if (!base) return core::Fail(fmt::format("unsupported schema: '{}'", u->scheme));
  HostAttrs h = std::move(*base);
  auto hostPort = GetHostPort(u->hostPort, lookupPort);
  if (!hostPort) return core::Fail(hostPort.error());
  const auto& [host, port] = *hostPort;
  h.credentials["host"] = host;
  h.credentials["port"] = std::to_string(port);
  if (u->hasUser) {
    h.credentials["user"] = u->user;
    if (u->hasPassword) h.credentials["pass"] = u->password;
  }
  if (u->path.size() > 1) h.credentials["db"] = u->path.substr(1);
  h.bindings =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (auto s = addURIParams(h, parseQuery(u->rawQuery)); !s) return core::Fail(s.error());
  return h;
}

core::Result<HostAttrs> ParseNameURI(std::string_view text, const PortLookup& lookupPort) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return core::Fail(ErrNoName);
  auto h = ParseURI(text.substr(eq + 1), lookupPort);
  if (!h) return core::Fail(ErrNoName);
  h->name = text.substr(0, eq);
  return h;
}

ManualDriver::ManualDriver(PortLookup lookupPort)
    : lookupPort_(std::move(lookupPort)),
      capture_(std::make_shared<tq::config::StringChoose>(
          "poll",
          std::vector<std::string>{"poll", "sniff", "slow-log", "top", "profiler", "query-log", "query-cache"})),
      logSource_(std::make_shared<tq::config::StringChoose>("local", std::vector<std::string>{"local", "aws"})) {}

DriverOpts ManualDriver::Options() {
  using tq::config::Option;
  return {
      {"host-uri", std::make_shared<Option>(
                       Option{"Host URIs: "
                              "[<hname>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>][?key1=value1&...]",
                              tq::config::Bind(hostURIs_), false, true})},
      {"query-capture",
       std::make_shared<Option>(Option{"Default to 'sniff', 'poll' or 'slow-log' (when available) to capture queries",
                                       capture_, true, false})},
      {"log-source", std::make_shared<Option>(
                         Option{"Slow log source can be 'local' or 'aws'. Ignored if query-capture is not 'slow-log'",
                                logSource_, true, false})},
  };
}

void ManualDriver::Discover(const Round&) {
  if (!urisParsed_) {
    const std::vector<std::string>& uris = hostURIs_.Values();
    for (size_t i = 0; i < uris.size(); ++i) {
      auto h = ParseURI(uris[i], lookupPort_);
      if (!h) {
        auto named = ParseNameURI(uris[i], lookupPort_);
        if (!named) {
          uriParseErrors_.push_back(parseWarning(uris, i, h.error()));
          continue;
        }
        h = std::move(named);
      }
      hosts_.push_back(std::move(*h));
    }
    urisParsed_ = true;
  }
  for (const auto& h : hosts_) addInstance(h);
  for (const auto& e : uriParseErrors_) log::Warn(e);
}

void ManualDriver::addInstance(const HostAttrs& h) {
  log::Debugf("manual request for {} bound to {}", h.product, h.bindings);
  const std::string uuid = digest::MD5Hex(fmt::format("{}/{}", registrar_->OsHostID(), h.bindings));
  const std::string name = h.name.empty() ? registrar_->OsHostName() : h.name;
  StringMap attributes;
  attributes["query-capture"] = h.captureMethod.empty() ? capture_->String() : h.captureMethod;
  if (attributes["query-capture"] == "slow-log") attributes["log-source"] = logSource_->String();
  for (const auto& [key, value] : h.extraArgs) attributes[key] = value;

  Host host{uuid,       name, h.hostType, fmt::format("{} on {} listening on {}", h.product, name, h.bindings),
            attributes, false};
  auto registration = registrar_->RegisterHost(host);
  if (registration.error && registration.error->Is(ErrAlreadyRegistered)) {
    auto known = registration.handle->Options();
    const std::string theirs = known ? known->contains("query-capture") ? known->at("query-capture") : "" : "";
    if (!theirs.empty() && theirs != attributes["query-capture"]) {
      log::Warnf("uuid {} is already known with id {} but a different query-capture: {} instead of {}", uuid,
                 registration.handle->ID(), core::Quote(theirs), core::Quote(attributes["query-capture"]));
    } else {
      log::Debugf("uuid {} is already known with id {}", uuid, registration.handle->ID());
    }
  } else if (registration.error) {
    log::Warnf("unable to register uuid {} ({} {}): {}", uuid, h.product, h.bindings, registration.error->Message());
    return;
  } else {
    log::Printf("{} scheduled for registration as {} with uuid {} using method {}", h.product, core::Quote(name), uuid,
                core::Quote(attributes["query-capture"]));
  }
  SetUpHost(*registration.handle, h.credentials, h.product, h.bindings, h.agents);
}

void RegisterManualDriver(Registry& registry, PortLookup lookupPort) {
  if (!lookupPort) lookupPort = [](std::string_view service) { return xnet::LookupPort(service); };
  auto driver = std::make_shared<ManualDriver>(std::move(lookupPort));
  driver->SetRegistrar(registry.RegisterDriver(
      "manual", driver,
      {"tq-docdb-control", "tq-docdb-query", "tq-docdb-metrics", "tq-es-metrics", "tq-es-query", "tq-mongo-metrics",
       "tq-mongo-query", "tq-mssql-metrics", "tq-mysql-metrics", "tq-mysql-query", "tq-vitess-metrics",
       "tq-pgsql-metrics", "tq-pgsql-query", "tq-redis-metrics", "tq-redis-query"},
      driver->Options(), false));
}

}  // namespace tq::warden::discovery::drivers
