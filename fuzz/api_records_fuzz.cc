// Plays arbitrary bytes as the body of the service API's answers. The first
// byte chooses the call whose answer it is (the client reads the records
// of each call from its answer through a fake transport); then the body is
// read as each of the API's records, as a reader of them (the development
// API's server among them) does: the first value, nesting refused past
// the bound, only JSON's own errors expected. Any crash, hang, leak or
// sanitizer report is a fault, and so is an exception of another kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/apiclient/client.h"
#include "lib/core/json_scan.h"

namespace api = tq::apiclient;
using nlohmann::json;

namespace {

class playback final : public tq::xnet::HttpClient {
 public:
  explicit playback(tq::xnet::HttpResponse answer) : answer_(std::move(answer)) {}
  tq::core::Result<tq::xnet::HttpResponse> Do(const tq::xnet::HttpRequest&) override { return answer_; }

 private:
  tq::xnet::HttpResponse answer_;
};

void call(api::Client& client, std::uint8_t which) {
  switch (which % 11) {
    case 0: (void)client.Agents().GetConfig(7, "mysql"); break;
    case 1: (void)client.Agents().GetCurrentConfig(7, "mysql"); break;
    case 2: (void)client.Agents().List(7, ""); break;
    case 3: (void)client.Agents().ListCommands(7, "mysql"); break;
    case 4: (void)client.Agents().Put(7, {api::Agent{.Agent = "mysql"}}); break;
    case 5: (void)client.Agents().ReportConfig(7, "mysql", {}); break;
    case 6: (void)client.Hosts().Create(api::Host{.Name = "db1"}); break;
    case 7: (void)client.Hosts().GetConfig(7); break;
    case 8: (void)client.Hosts().List({{{"parent", std::uint64_t{7}}}}); break;
    case 9: (void)client.Hosts().RegisterMultiple({}); break;
    case 10: (void)client.Tokens().GetHostID(); break;
  }
}

template <class T>
void readAs(const json& value) {
  try {
    (void)value.get<T>();
  } catch (const json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  tq::xnet::HttpResponse answer;
  answer.status = 200;
  answer.statusText = "200 OK";
  answer.body = body;
  answer.contentLength = (data[0] & 0x80) != 0 ? -1 : static_cast<std::int64_t>(body.size());
  api::Client client("http://127.0.0.1:9/api", "tok3n", std::make_shared<playback>(answer));
  client.SetLogger([](const std::string&) {});
  call(client, data[0] & 0x7f);

  const tq::core::JSONScan scan = tq::core::ScanJSON(body);
  if (scan.maxDepth > tq::core::kMaxJSONDepth) return 0;
  const json value = json::parse(scan.firstValue, nullptr, false);
  if (value.is_discarded()) return 0;
#define TQ_READ_AS(Type) readAs<api::Type>(value);
  TQ_API_RECORDS(TQ_READ_AS)
#undef TQ_READ_AS
  readAs<api::StringMap>(value);
  return 0;
}
