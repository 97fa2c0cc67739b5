// Feeds arbitrary bytes to the XML reader of AWS's query-protocol answers
// (STS, RDS), then reads the document as each answer the program takes
// from it and as an error answer. Any crash, hang, leak or sanitizer
// report is a fault, and so is a document the reader accepts with an
// unnamed element or nested deeper than it allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/aws/client.h"
#include "lib/aws/rds.h"
#include "lib/aws/xml.h"

namespace aws = tq::aws;

namespace {

// The reader refuses documents nested past 64 levels below the root.
constexpr int kDeepest = 65;

void check(const aws::XmlElement& element, int depth) {
  if (element.name.empty() || depth > kDeepest) std::abort();
  for (const auto& child : element.children) check(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto doc = aws::ParseXml(text)) {
    check(*doc, 1);
    (void)aws::ReadDescribeDBInstances(*doc);
    (void)aws::ReadDescribeDBClusters(*doc);
    (void)doc->Find("Credentials");
  }
  tq::xnet::HttpResponse answer;
  answer.status = 400;
  answer.statusText = "400 Bad Request";
  answer.body = text;
  (void)aws::ErrorText(answer);
  return 0;
}
