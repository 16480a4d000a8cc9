/*
 * Turns an XML body into a tree of XmlElement through expat callbacks, and writes an element's
 * content back as XML. parseXml gives the callbacks one Builder as user data: a start pushes onto
 * its stack of open elements, text goes to the innermost, an end pops. A callback that refuses the
 * body sets a flag and stops the parser, and parseXml turns that flag into an error. For output,
 * innerXml and appendElement call each other down the tree, and appendXmlEscaped escapes text and
 * attribute values.
 */
#include "dav/xml_tree.hpp"

#include <expat.h>

#include <array>
#include <memory>

#include "core/utf8.hpp"

namespace vexo::dav {

namespace {

// Expat reports a namespaced name as "URI NAME": the separator cannot occur in a URI.
constexpr char kSeparator = '\n';

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void splitName(const XML_Char* full, std::string& ns, std::string& name) {
  std::string_view text(full);
  // "DAV:\nprop" is cut at index 4 into ns "DAV:" and name "prop". A name without a separator is
  // in no namespace.
  auto cut = text.rfind(kSeparator);
  if (cut == std::string_view::npos) {
    ns.clear();
    name = std::string(text);
  } else {
    ns = std::string(text.substr(0, cut));
    name = std::string(text.substr(cut + 1));
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlElement root;
  // The pointers stay valid while the tree grows: only the innermost open element gains children,
  // so a reallocation moves closed siblings, to which nothing here points. The first one points at
  // root, so a Builder must stay in place during the parse.
  std::vector<XmlElement*> open;  // the elements not yet ended, innermost last
  std::size_t elements = 0;
  bool haveRoot = false;
  bool forbidden = false;
  bool tooLarge = false;

  void stop() { XML_StopParser(parser, XML_FALSE); }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& b = *static_cast<Builder*>(data);
  if (b.open.size() >= kMaxXmlDepth || ++b.elements > kMaxXmlElements) {
    b.tooLarge = true;
    b.stop();
    return;
  }
  XmlElement* element;
  if (b.open.empty()) {
    b.haveRoot = true;
    element = &b.root;
  } else {
    element = &b.open.back()->children.emplace_back();
  }
  splitName(name, element->ns, element->name);
  for (const XML_Char** a = attributes; a && a[0]; a += 2) {
    XmlAttribute& attribute = element->attributes.emplace_back();
    splitName(a[0], attribute.ns, attribute.name);
    attribute.value = a[1];
  }
  b.open.push_back(element);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.open.empty()) b.open.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& b = *static_cast<Builder*>(data);
  // Expat may deliver one stretch of text in several calls, and without a terminating null, so
  // pieces are appended by length.
  if (!b.open.empty()) b.open.back()->text.append(text, static_cast<std::size_t>(length));
}

// Any document type declaration ends the parse: no internal subset, no entities, no external
// anything.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& b = *static_cast<Builder*>(data);
  b.forbidden = true;
  b.stop();
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  b.forbidden = true;
  b.stop();
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

void appendElement(std::string& out, const XmlElement& e) {
  out += '<';
  out += e.name;
  out += " xmlns=\"";
  out += xmlAttributeEscape(e.ns);
  out += '"';
  std::size_t prefixes = 0;
  for (const auto& a : e.attributes) {
    std::string prefix;
    if (a.ns == kXmlNamespace) {
      prefix = "xml:";  // bound by XML itself, and never to be declared
    } else if (!a.ns.empty()) {
      // The default namespace does not apply to attributes, so a namespaced one needs a prefix.
      // The counter gives each its own, even for a repeated namespace: ns "urn:x", name "k", value
      // "1" becomes xmlns:a0="urn:x" a0:k="1".
      prefix = "a" + std::to_string(prefixes++);
      out += " xmlns:" + prefix + "=\"" + xmlAttributeEscape(a.ns) + '"';
      prefix += ':';
    }
    out += ' ' + prefix + a.name + "=\"" + xmlAttributeEscape(a.value) + '"';
  }
  std::string inner = innerXml(e);
  if (inner.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += inner;
  out += "</";
  out += e.name;
  out += '>';
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view wantNs, std::string_view wantName) const {
  for (const auto& c : children)
    if (c.is(wantNs, wantName)) return &c;
  return nullptr;
}

std::expected<XmlElement, XmlError> parseXml(std::string_view body) {
  // This limit also keeps the size within the int that XML_Parse takes below.
  if (body.size() > kMaxXmlBytes) return std::unexpected(XmlError::TooLarge);
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) return std::unexpected(XmlError::TooLarge);
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(b.parser, onText);
  XML_SetStartDoctypeDeclHandler(b.parser, onDoctype);
  XML_SetEntityDeclHandler(b.parser, onEntity);
  // External entities are never loaded, whatever a declaration says.
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks the body as the last piece, so a document that breaks off with elements open is
  // an error.
  auto status = XML_Parse(b.parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  // The flags come before the status: a stopped parse also returns an error status, and would
  // otherwise be reported as Malformed.
  if (b.forbidden) return std::unexpected(XmlError::Forbidden);
  if (b.tooLarge) return std::unexpected(XmlError::TooLarge);
  if (status != XML_STATUS_OK || !b.haveRoot) return std::unexpected(XmlError::Malformed);
  return std::move(b.root);
}

std::string innerXml(const XmlElement& element) {
  std::string out;
  // Only an element without children yields its text; beside children it is dropped, such as the
  // indentation between them.
  if (element.children.empty()) return xmlEscape(element.text);
  for (const auto& c : element.children) appendElement(out, c);
  return out;
}

void appendXmlEscaped(std::string& out, std::string_view text) {
  // Bytes that stand for themselves go out in runs: names are mostly plain.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte)
      plain[byte] = byte != '&' && byte != '<' && byte != '>' && byte != '"';
    return plain;
  }();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Names on disk need not be UTF-8; an XML document must be.
      std::size_t length = core::utf8Length(text.substr(i));
      // U+FFFE and U+FFFF are UTF-8 but no XML characters.
      if (length == 3 && byte == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
          static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
        out += kReplacement;
        i += 3;
        continue;
      }
      if (length == 0) {
        // Only one byte is skipped, so reading resumes at the very next one: the bytes 61 FF 62
        // come out as "a", U+FFFD, "b".
        out += kReplacement;
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        // A parser turns a raw carriage return into a line feed; as a character reference it
        // survives being read again.
        out += "&#13;";
        break;
      case '\t':
      case '\n':
        out += static_cast<char>(byte);
        break;
      default:
        // Other control characters cannot appear in XML 1.0 at all.
        if (byte < 0x20) {
          out += kReplacement;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendXmlEscaped(out, text);
  return out;
}

std::string xmlAttributeEscape(std::string_view text) {
  // Escaping has to come first, or the '&' of the references added below would itself be escaped.
  // Carriage returns are already references by then, so only line feeds and tabs are left: "a\n&"
  // becomes "a&#10;&amp;".
  std::string escaped = xmlEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') {
      out += "&#10;";
    } else if (c == '\t') {
      out += "&#9;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vexo::dav
