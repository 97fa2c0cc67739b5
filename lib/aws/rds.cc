/*
 * Fetches one page of RDS instances or clusters and turns the XML answer into plain records. Each
 * client method sends its action through the ServiceClient and hands the parsed root to the
 * matching Read function, which needs no client and can be run on any parsed document. The marker
 * in the output is what a caller passes in to get the following page; there is no loop over pages
 * here. One field that cannot be read fails the whole page, so a caller never gets part of a list.
 */
#include "lib/aws/rds.h"

#include <charconv>

#include <fmt/format.h>

namespace tq::aws {
namespace {

constexpr std::string_view kVersion = "2014-10-31";

core::Error malformed(std::string_view action) { return core::Error(fmt::format("{}: malformed answer", action)); }

// An integer field; 0 when absent, none when it is not a number.
std::optional<int> number(const XmlElement& parent, std::string_view name) {
  // An element that is present but empty counts as absent.
  const XmlElement* field = parent.Child(name);
  if (field == nullptr || field->text.empty()) return 0;
  int value = 0;
  const std::string& text = field->text;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use without calling that an error: "3306x"
  // gives 3306 with `end` at the "x". The second test refuses such text, and `ec` covers text with
  // no number and values too large for an int.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the exact lower-case words count; "True" or "1" gives none, which the readers treat as
// malformed.
std::optional<bool> flag(const XmlElement& parent, std::string_view name) {
  const std::string text = parent.ChildText(name);
  if (text.empty() || text == "false") return false;
  if (text == "true") return true;
  return std::nullopt;
}

// The result element of an answer: <Action>Response/<Action>Result.
const XmlElement* result(const XmlElement& root, std::string_view action) {
  // Null when the answer belongs to another action, since the result element carries the action's
  // name.
  return root.Find(fmt::format("{}Result", action));
}

}  // namespace

core::Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(const XmlElement& root) {
  constexpr std::string_view kAction = "DescribeDBInstances";
  const XmlElement* res = result(root, kAction);
  if (res == nullptr) return core::Fail(malformed(kAction));
  DescribeDBInstancesOutput out;
  out.Marker = res->ChildText("Marker");
  const XmlElement* list = res->Child("DBInstances");
  // No list element means a page without instances, not an error. The marker has already been
  // read, so paging can go on.
  if (list == nullptr) return out;
  for (const XmlElement* e : list->Children("DBInstance")) {
    DBInstance db;
    db.DBInstanceStatus = e->ChildText("DBInstanceStatus");
    db.Engine = e->ChildText("Engine");
    db.EngineVersion = e->ChildText("EngineVersion");
    db.DBInstanceIdentifier = e->ChildText("DBInstanceIdentifier");
    db.DBClusterIdentifier = e->ChildText("DBClusterIdentifier");
    auto multiAZ = flag(*e, "MultiAZ");
    auto port = number(*e, "DbInstancePort");
    // Returning here also discards the instances already read from this page.
    if (!multiAZ || !port) return core::Fail(malformed(kAction));
    db.MultiAZ = *multiAZ;
    db.DbInstancePort = *port;
    // Without the element Endpoint stays unset; an element with an address but no port gives port
    // 0.
    if (const XmlElement* endpoint = e->Child("Endpoint")) {
      auto endpointPort = number(*endpoint, "Port");
      if (!endpointPort) return core::Fail(malformed(kAction));
      db.Endpoint = DBEndpoint{endpoint->ChildText("Address"), *endpointPort};
    }
    out.DBInstances.push_back(std::move(db));
  }
  return out;
}

// Differs from instances in shape: a cluster's Endpoint is plain text, and its Port sits directly
// in the cluster element.
core::Result<DescribeDBClustersOutput> ReadDescribeDBClusters(const XmlElement& root) {
  constexpr std::string_view kAction = "DescribeDBClusters";
  const XmlElement* res = result(root, kAction);
  if (res == nullptr) return core::Fail(malformed(kAction));
  DescribeDBClustersOutput out;
  out.Marker = res->ChildText("Marker");
  const XmlElement* list = res->Child("DBClusters");
  if (list == nullptr) return out;
  for (const XmlElement* e : list->Children("DBCluster")) {
    DBCluster db;
    db.Status = e->ChildText("Status");
    db.Engine = e->ChildText("Engine");
    db.EngineVersion = e->ChildText("EngineVersion");
    db.DBClusterIdentifier = e->ChildText("DBClusterIdentifier");
    db.Endpoint = e->ChildText("Endpoint");
    auto multiAZ = flag(*e, "MultiAZ");
    auto port = number(*e, "Port");
    if (!multiAZ || !port) return core::Fail(malformed(kAction));
    db.MultiAZ = *multiAZ;
    db.Port = *port;
    out.DBClusters.push_back(std::move(db));
  }
  return out;
}

core::Result<DescribeDBInstancesOutput> RdsClient::DescribeDBInstances(const std::string& marker) {
  QueryParams params;
  // The first page is asked for by leaving the parameter out, not by sending it empty.
  if (!marker.empty()) params.emplace_back("Marker", marker);
  auto answer = client_->CallQuery("DescribeDBInstances", kVersion, params);
  if (!answer) return core::Fail(answer.error());
  return ReadDescribeDBInstances(*answer);
}

core::Result<DescribeDBClustersOutput> RdsClient::DescribeDBClusters(const std::string& marker) {
  QueryParams params;
  if (!marker.empty()) params.emplace_back("Marker", marker);
  auto answer = client_->CallQuery("DescribeDBClusters", kVersion, params);
  if (!answer) return core::Fail(answer.error());
  return ReadDescribeDBClusters(*answer);
}

std::unique_ptr<RdsClient> NewRdsClient(const Config& config, const ClientOptions& options, std::string* why) {
  auto client = ServiceClient::New(config, kRDS, options, why);
  // RdsClient uses its client without a null check, so a failed one must not be wrapped.
  if (!client) return nullptr;
  return std::make_unique<RdsClient>(std::move(client));
}

}  // namespace tq::aws
