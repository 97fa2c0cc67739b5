#pragma once
// Just enough XML for the answers of AWS's query-protocol services (STS,
// RDS): elements, character data, entities and CDATA. Attributes, comments,
// processing instructions and declarations are read past; namespace
// prefixes are dropped from element names.

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"

namespace tq::aws {

struct XmlElement {
  std::string name;  // local name
  std::string text;  // character data directly inside, entities decoded
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* Child(std::string_view childName) const;
  // The text of the first child of that name, or "".
  std::string ChildText(std::string_view childName) const;
  // Every child of that name, in document order.
  std::vector<const XmlElement*> Children(std::string_view childName) const;
  // The first element of that name in this subtree (depth first, this
  // element included), or null.
  const XmlElement* Find(std::string_view elementName) const;
};

extern const core::Error ErrMalformedXml;  // "malformed XML answer"

// The document's root element.
core::Result<XmlElement> ParseXml(std::string_view text);

}  // namespace tq::aws
