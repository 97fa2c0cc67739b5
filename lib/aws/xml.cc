/*
 * Parses an XML answer by recursive descent into a tree of elements, then lets callers look
 * elements up by local name. One cursor moves forward over the text: the document step skips what
 * surrounds the root, and the element step consumes a start tag, its content and the matching end
 * tag, calling itself for children. Each step leaves the cursor just past what it read, which the
 * next one relies on. Any syntax it does not accept ends the parse with the same fixed error, and
 * no partial tree is returned.
 */
#include "lib/aws/xml.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tq::aws {

const core::Error ErrMalformedXml = core::Error::Fixed("malformed XML answer");

namespace {

// Answers nest a handful of levels; a bound keeps a hostile answer from
// exhausting the stack.
constexpr int kMaxDepth = 64;

const core::Error& malformed() { return ErrMalformedXml; }

bool isNameChar(char c) { return c != '>' && c != '/' && c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

// Writes one code point as one to four UTF-8 bytes: the lead byte tells the length and each
// further byte carries six bits. For example, 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
// The caller has already refused values above 0x10FFFF.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class parser {
 public:
  explicit parser(std::string_view text) : text_(text) {}

  // Exactly one root is accepted. Empty or blank input fails at the "<" test, and a second element
  // or stray text after the root fails at the final position check.
  core::Result<XmlElement> document() {
    if (auto st = skipMisc(); !st) return core::Fail(st.error());
    if (!startsWith("<")) return core::Fail(malformed());
    auto root = element(0);
    if (!root) return root;
    if (auto st = skipMisc(); !st) return core::Fail(st.error());
    if (pos_ != text_.size()) return core::Fail(malformed());
    return root;
  }

 private:
  bool startsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // Leaves the position alone when the end mark is missing; callers then give up with an error.
  bool skipPast(std::string_view end) {
    size_t at = text_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Blanks, the XML declaration, processing instructions, comments and a
  // DOCTYPE around the root element.
  core::Status skipMisc() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return core::Fail(malformed());
      } else if (startsWith("<!--")) {
        // Tested before the general "<!" case, since a comment may contain ">" and has to be read
        // up to "-->".
        if (!skipPast("-->")) return core::Fail(malformed());
      } else if (startsWith("<!")) {
        if (!skipPast(">")) return core::Fail(malformed());
      } else {
        break;
      }
    }
    return core::Ok();
  }

  core::Status entity(std::string& out) {
    size_t end = text_.find(';', pos_);
    // At "&". The distance to ";" may be 12 at most, which leaves up to 11 characters for the
    // name; a bare "&" with no ";" close behind it is an error.
    if (end == std::string_view::npos || end - pos_ > 12) return core::Fail(malformed());
    std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Both "&#65;" and "&#x41;" give "A".
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      if (digits.empty()) return core::Fail(malformed());
      char* stop = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // Leftover characters mean a malformed number; zero and values past the last Unicode code
      // point are refused too.
      if (*stop != '\0' || cp == 0 || cp > 0x10FFFF) return core::Fail(malformed());
      appendUtf8(out, cp);
    } else {
      return core::Fail(malformed());
    }
    return core::Ok();
  }

  // At "<name ...>"; reads through the matching end tag.
  core::Result<XmlElement> element(int depth) {
    // The root has depth 0, so 65 nested levels pass and the next one fails.
    if (depth > kMaxDepth) return core::Fail(malformed());
    ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    std::string qname(text_.substr(start, pos_ - start));
    if (qname.empty()) return core::Fail(malformed());
    XmlElement el;
    // Keeps the part after the last colon: "s:Body" is stored as "Body". The full qname stays at
    // hand because the end tag must repeat the prefix.
    size_t colon = qname.rfind(':');
    el.name = colon == std::string::npos ? qname : qname.substr(colon + 1);
    // "<:" and "<prefix:>" name nothing that an answer could be looked up by.
    if (el.name.empty()) return core::Fail(malformed());

    // Attributes are of no use here; quoted values may hold ">".
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (pos_ >= text_.size()) return core::Fail(malformed());
    // The character before ">" is "/" in a self-closing tag such as "<a/>", which has no content
    // and no end tag to look for.
    if (text_[pos_ - 1] == '/') {
      ++pos_;
      return el;
    }
    ++pos_;

    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '&') {
        if (auto st = entity(el.text); !st) return core::Fail(st.error());
      } else if (c != '<') {
        // Text on both sides of a child runs together in one string, blanks included:
        // "<a>x<b/>y</a>" gives "xy" for a.
        el.text += c;
        ++pos_;
      } else if (startsWith("</")) {
        pos_ += 2;
        size_t end = text_.find('>', pos_);
        if (end == std::string_view::npos) return core::Fail(malformed());
        std::string_view closing = text_.substr(pos_, end - pos_);
        while (!closing.empty() && (closing.back() == ' ' || closing.back() == '\t' || closing.back() == '\n'))
          closing.remove_suffix(1);
        if (closing != qname) return core::Fail(malformed());
        pos_ = end + 1;
        return el;
      } else if (startsWith("<![CDATA[")) {
        size_t end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return core::Fail(malformed());
        // The 9 is the length of "<![CDATA[". The content is taken as it stands, so "&lt;" in it
        // is not decoded.
        el.text += text_.substr(pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return core::Fail(malformed());
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return core::Fail(malformed());
      } else {
        auto child = element(depth + 1);
        if (!child) return child;
        el.children.push_back(std::move(*child));
      }
    }
    // The text ended before this element's end tag.
    return core::Fail(malformed());
  }

  // Only a view: the input must outlive the parser. The finished tree holds copies and does not
  // depend on it.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// The pointer leads into this element's own vector, so it is valid only while the element lives
// and its children are not changed.
const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const auto& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

std::string XmlElement::ChildText(std::string_view childName) const {
  const XmlElement* c = Child(childName);
  return c ? c->text : "";
}

std::vector<const XmlElement*> XmlElement::Children(std::string_view childName) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children)
    if (c.name == childName) out.push_back(&c);
  return out;
}

// Checks itself, then searches each child's whole subtree before the next child, so a deep match
// in an early child comes before a shallow one in a later child.
const XmlElement* XmlElement::Find(std::string_view elementName) const {
  if (name == elementName) return this;
  for (const auto& c : children)
    if (const XmlElement* found = c.Find(elementName)) return found;
  return nullptr;
}

core::Result<XmlElement> ParseXml(std::string_view text) { return parser(text).document(); }

}  // namespace tq::aws
