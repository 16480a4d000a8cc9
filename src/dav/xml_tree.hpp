#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Request bodies of WebDAV clients, read as a small tree of namespaced elements. The bodies come
// from the network: expat reads them with namespaces resolved, and a document type declaration
// (the door to entity expansion and external entities) refuses the body outright.
namespace vexo::dav {

// The largest body read as XML: a PROPPATCH of many properties stays far below it.
inline constexpr std::size_t kMaxXmlBytes = 1 << 20;
// Elements nested deeper than this refuse the body; clients send a handful of levels.
inline constexpr std::size_t kMaxXmlDepth = 64;
// Elements in one body, whatever their nesting.
inline constexpr std::size_t kMaxXmlElements = 20000;

struct XmlAttribute {
  std::string ns;
  std::string name;
  std::string value;
};

struct XmlElement {
  std::string ns;    // the namespace name; "" for none
  std::string name;  // the local name
  std::vector<XmlAttribute> attributes;
  std::vector<XmlElement> children;
  std::string text;  // character data directly inside, all pieces joined

  bool is(std::string_view wantNs, std::string_view wantName) const {
    return ns == wantNs && name == wantName;
  }
  // The first child of that name, or nullptr.
  const XmlElement* child(std::string_view wantNs, std::string_view wantName) const;
};

enum class XmlError {
  Malformed,  // not well-formed, or namespaces misused
  Forbidden,  // a document type declaration
  TooLarge,   // past kMaxXmlBytes, kMaxXmlDepth or kMaxXmlElements
};

// The document element of `body`.
std::expected<XmlElement, XmlError> parseXml(std::string_view body);

// The content of `element` (its text and children, not itself) written back as XML that stands
// on its own: every element declares the namespaces it uses, so the text may be placed inside any
// other document. Text is escaped; element order and text pieces between children are not kept
// apart (a property value is either text or elements).
std::string innerXml(const XmlElement& element);

// `text` escaped for XML character data and attribute values.
std::string xmlEscape(std::string_view text);
// The same, appended to `out`.
void appendXmlEscaped(std::string& out, std::string_view text);
// The same for attribute values, whose line breaks and tabs a parser would turn into blanks.
std::string xmlAttributeEscape(std::string_view text);

}  // namespace vexo::dav
