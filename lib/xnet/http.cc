#include "lib/xnet/http.h"

#include <strings.h>

#include <mutex>

#include "lib/core/text.h"
#include "lib/xnet/transport.h"

namespace tq::xnet {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper) c = core::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {
std::mutex& clientMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<HttpClient>& clientSlot() {
  static std::shared_ptr<HttpClient> client;
  return client;
}
}  // namespace

std::shared_ptr<HttpClient> DefaultClient() {
  std::lock_guard lock(clientMu());
  // Until NetSetup runs: direct connections with the fixed limits.
  if (!clientSlot()) clientSlot() = std::make_shared<Transport>();
  return clientSlot();
}

void SetDefaultClient(std::shared_ptr<HttpClient> client) {
  std::lock_guard lock(clientMu());
  clientSlot() = std::move(client);
}

}  // namespace tq::xnet
