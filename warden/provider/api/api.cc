#include "warden/provider/api/api.h"

#include "warden/provider/table.h"

namespace tq::warden::provider::api {
namespace {
std::unique_ptr<apiclient::Client>& client() {
  static std::unique_ptr<apiclient::Client> c;
  return c;
}
// Fired once, when the program stops: the process-wide client's requests
// are cancelled from then on.
core::Notification& stopping() {
  static core::Notification s;
  return s;
}
}  // namespace

void CancelRequests() { stopping().Fire(); }

void InitClient(const std::string& uri, const std::string& token, std::shared_ptr<xnet::HttpClient> http) {
  // The client lives until the process ends; a second call (the self-test)
  // replaces it before any task uses it.
  client() = std::make_unique<apiclient::Client>(uri, token, std::move(http));
  client()->CancelOn(stopping());
  Table t = API();
  t.Agents = &client()->Agents();
  t.Events = &client()->Events();
  t.Hosts = &client()->Hosts();
  t.Ping = &client()->Ping();
  t.Tokens = &client()->Tokens();
  (void)Installed<Table>::Install(std::move(t));
}

Table Table::Default() {
  Table t;
  t.InitClient = [](const std::string& uri, const std::string& token) { api::InitClient(uri, token); };
  return t;
}

const Table& API() { return Installed<Table>::Get(); }

apiclient::Client* ProcessClient() { return client().get(); }

void SetLogger(apiclient::Logger log) {
  if (client()) client()->SetLogger(std::move(log));
}

}  // namespace tq::warden::provider::api
