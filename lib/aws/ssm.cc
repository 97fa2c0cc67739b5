/*
 * Translates typed parameter store calls into JSON bodies, sends them through the ServiceClient it
 * owns and checks the shape of what comes back. Reading is one page per call: the caller passes
 * the returned NextToken into the next input until it is empty.
 */
#include "lib/aws/ssm.h"

namespace tq::aws {
namespace {

constexpr std::string_view kTargetPrefix = "AmazonSSM.";

// One shared error for every shape mismatch; its text quotes nothing from the answer, which may
// hold decrypted values.
const core::Error& malformedAnswer() {
  static const core::Error err("GetParametersByPath: malformed answer");
  return err;
}

// A member that is absent, null or not a string reads as "", so a missing NextToken ends the
// paging.
std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

core::Result<GetParametersByPathOutput> SsmClient::GetParametersByPath(const GetParametersByPathInput& input) {
  nlohmann::json body = {
      {"Path", input.Path}, {"Recursive", input.Recursive}, {"WithDecryption", input.WithDecryption}};
  // Optional members are left out of the body when unset, not sent as "" or 0.
  if (!input.NextToken.empty()) body["NextToken"] = input.NextToken;
  if (input.MaxResults > 0) body["MaxResults"] = input.MaxResults;
  auto answer = client_->CallJson(std::string(kTargetPrefix) + "GetParametersByPath", body);
  if (!answer) return core::Fail(answer.error());
  if (!answer->is_object()) return core::Fail(malformedAnswer());

  GetParametersByPathOutput out;
  out.NextToken = stringMember(*answer, "NextToken");
  // A missing or null list is an empty page, not an error.
  if (auto params = answer->find("Parameters"); params != answer->end() && !params->is_null()) {
    if (!params->is_array()) return core::Fail(malformedAnswer());
    for (const auto& p : *params) {
      // One malformed entry fails the whole page; no partial list is returned.
      if (!p.is_object()) return core::Fail(malformedAnswer());
      out.Parameters.push_back({stringMember(p, "Name"), stringMember(p, "Type"), stringMember(p, "Value")});
    }
  }
  return out;
}

core::Status SsmClient::PutParameter(const PutParameterInput& input) {
  nlohmann::json body = {
      {"Name", input.Name}, {"Value", input.Value}, {"Type", input.Type}, {"Overwrite", input.Overwrite}};
  auto answer = client_->CallJson(std::string(kTargetPrefix) + "PutParameter", body);
  if (!answer) return core::Fail(answer.error());
  return core::Ok();
}

std::unique_ptr<SsmClient> NewSsmClient(const Config& config, const ClientOptions& options, std::string* why) {
  auto client = ServiceClient::New(config, kSSM, options, why);
  if (!client) return nullptr;
  return std::make_unique<SsmClient>(std::move(client));
}

}  // namespace tq::aws
