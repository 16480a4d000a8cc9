/*
 * Parses templates with fields and conditions into a tree of nodes and renders the tree with given
 * data. Parser::parseList() calls itself for the branches of a condition. Template::execute() then
 * walks the nodes, either verbatim or with contextual escaping. In the second mode a Context
 * follows the HTML written so far: advanceContext() moves it over literal text, and escapeFor()
 * picks the escaping for a value from it. Nodes must therefore be visited in output order, with
 * the same Context handed from one to the next.
 */
#include "web/html_template.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/text.hpp"

namespace vexo::web {

namespace {

using Node = Template::Node;

// What a value in an unsafe place becomes, as the well-known contextual engines write it.
constexpr std::string_view kFiltered = "ZgotmplZ";

// HTML's blanks: unlike core::kBlanks no vertical tab, which HTML treats as text.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ---- parsing ----

struct Parser {
  // Both are views, so the strings behind them must stay alive and unmoved while the parser is
  // used.
  std::string_view name;
  std::string_view text;
  std::size_t pos = 0;
  bool trimNext = false;  // the previous action ended with "-}}"

  std::string error(std::string_view what) const {
    std::size_t line =
        1 + std::size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(pos), '\n'));
    return "template: " + std::string(name) + ":" + std::to_string(line) + ": " + std::string(what);
  }

  // Parses nodes until the end of the text or an "else"/"end" action, which is returned in `stop`.
  std::expected<std::vector<Node>, std::string> parseList(std::string& stop) {
    std::vector<Node> nodes;
    while (pos < text.size()) {
      std::size_t open = text.find("{{", pos);
      std::string_view literal =
          text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // The dash trims only with a blank after it. In "a {{- .X -}} b" the literals become "a" and
      // "b", and the action is cut down to ".X".
      bool trimBefore = open != std::string_view::npos && text.substr(open + 2).starts_with("- ");
      if (trimNext)
        while (!literal.empty() && isSpace(literal.front())) literal.remove_prefix(1);
      if (trimBefore)
        while (!literal.empty() && isSpace(literal.back())) literal.remove_suffix(1);
      // Cleared once the literal has been trimmed. As a member the flag outlives a recursive call,
      // so an "if" ending in "-}}" trims the start of its branch, and an "end" trims what follows
      // the condition.
      trimNext = false;
      if (!literal.empty()) nodes.push_back(Node{Node::Text, std::string(literal), {}, {}});
      if (open == std::string_view::npos) {
        pos = text.size();
        break;
      }
      // Makes an unclosed action be reported on the line where it opens, not where the literal
      // before it began.
      pos = open;
      std::size_t close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return std::unexpected(error("unclosed action"));
      std::string_view action = text.substr(open + 2, close - open - 2);
      if (trimBefore) action.remove_prefix(1);
      if (action.size() >= 2 && action.ends_with(" -")) {
        action.remove_suffix(1);
        trimNext = true;
      }
      action = trimSpace(action);
      // `pos` moves past the action before any branch is parsed; the start is kept so that errors
      // can go back to it.
      std::size_t actionStart = pos;
      pos = close + 2;

      // Whether the action is allowed here is for the caller to decide: the "if" code accepts it,
      // Template::parse() refuses it.
      if (action == "end" || action == "else") {
        stop = std::string(action);
        return nodes;
      }
      if (action.starts_with("if ")) {
        auto field = trimSpace(action.substr(3));
        if (!field.starts_with('.') || field.size() < 2) {
          pos = actionStart;
          return std::unexpected(error("unsupported condition \"" + std::string(field) + "\""));
        }
        // The node keeps the field name without its dot; `inner` tells which action ended the
        // branch.
        Node node{Node::If, std::string(field.substr(1)), {}, {}};
        std::string inner;
        auto then = parseList(inner);
        if (!then) return then;
        node.then = std::move(*then);
        if (inner == "else") {
          auto otherwise = parseList(inner);
          if (!otherwise) return otherwise;
          node.otherwise = std::move(*otherwise);
        }
        // An empty `inner` means the text ran out before the "end". A second "else" is refused
        // here too.
        if (inner != "end") return std::unexpected(error("unexpected EOF"));
        nodes.push_back(std::move(node));
        continue;
      }
      // Only one plain name is a field: ".Title" passes, ".A.B" falls through to the error below.
      if (action.starts_with('.') && action.size() >= 2 &&
          std::all_of(action.begin() + 1, action.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
          })) {
        nodes.push_back(Node{Node::Field, std::string(action.substr(1)), {}, {}});
        continue;
      }
      pos = actionStart;
      return std::unexpected(error("unsupported action \"" + std::string(action) + "\""));
    }
    // The "if" code passes the same string for both branches, so an "else" left from the first
    // must not survive when the text ends in the second.
    stop.clear();
    return nodes;
  }
};

// ---- escaping ----

// Not core::htmlEscape: text placed in a page also escapes '+' and NUL, and in an unquoted
// attribute (`noSpace`) every byte that would end the value.
std::string htmlEscape(std::string_view text, bool noSpace) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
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
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '\0':
        // NUL is replaced by U+FFFD, the replacement character, written as UTF-8.
        out += "\xEF\xBF\xBD";
        break;
      default:
        // The vertical tab is named apart because isSpace() leaves it out. These are all ASCII, so
        // the number is positive: a blank becomes "&#32;".
        if (noSpace && (isSpace(c) || c == '\v' || c == '=' || c == '`')) {
          out += "&#" + std::to_string(int(c)) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Percent-encodes what cannot stand in a URL; with `normalize`, characters that already have a
// meaning in URLs (and existing escapes) are kept, so a whole address stays an address.
std::string urlEncode(std::string_view text, bool normalize) {
  static constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]";
  std::string out;
  for (unsigned char c : text) {
    // "a b&c" becomes "a%20b&c" with `normalize` and "a%20b%26c" without. Keeping "%" is what
    // saves existing escapes from being encoded twice.
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                (normalize && (c == '%' || kReserved.find(char(c)) != std::string_view::npos));
    // isalnum() depends on the locale and may accept high bytes; the range test makes sure that
    // each byte of a UTF-8 character is encoded.
    if (keep && c < 0x80) {
      out += char(c);
    } else {
      // Just enough for "%", two digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

// Only web and mail addresses may be followed; "javascript:" and the like are not.
bool hasSafeScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  auto scheme = url.substr(0, colon);
  // A slash before the colon puts the colon in a path, as in "/a:b", so the address is relative
  // and has no scheme.
  if (scheme.find('/') != std::string_view::npos) return true;
  auto name = core::lowerAscii(scheme);
  return name == "http" || name == "https" || name == "mailto";
}

// A JavaScript string that may stand inside a <script> element: unlike the quoted names of error
// texts, it escapes '<', '>', '&' and '\'' so that no markup can end the script.
std::string jsValue(const TemplateValue& value) {
  // The blanks keep the word from joining a neighbouring token: "return" directly before the field
  // still gives "return true".
  if (auto flag = std::get_if<bool>(&value)) return *flag ? " true " : " false ";
  // TrustedHtml has no privilege here, since markup that suits a page means nothing in a script;
  // it is quoted like other text. The last get() throws if the variant holds a further type.
  const std::string& text = std::holds_alternative<TrustedHtml>(value)
                                ? std::get<TrustedHtml>(value).html
                                : std::get<std::string>(value);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// One character outside the set replaces the whole value: "#fff" stays, "url(x)" does not. Without
// colons, semicolons, quotes or brackets a value cannot begin another declaration or a function
// call. The empty text passes.
std::string cssValue(std::string_view text) {
  bool safe = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(" #%.,-_").find(c) != std::string_view::npos;
  });
  return safe ? std::string(text) : std::string(kFiltered);
}

// Gives trusted markup and ordinary text alike without escaping, so the caller has to escape the
// result for its place.
std::string plainText(const TemplateValue& value) {
  if (auto flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (auto trusted = std::get_if<TrustedHtml>(&value)) return trusted->html;
  return std::get<std::string>(value);
}

// Where in an HTML document the output stands.
struct Context {
  // A tag goes from Tag through AfterName, BeforeValue and AttrValue back to Tag for each
  // attribute with a value, and leaves at ">" for Text or RawText.
  enum State { Text, Tag, AfterName, BeforeValue, AttrValue, RawText, Comment } state = Text;
  // Set when an attribute name is read and meaningful until its value ends; it selects the
  // escaping inside the value.
  enum AttrKind { Plain, Url, Js, Css } attr = Plain;
  enum Delim { Double, Single, Unquoted } delim = Double;
  // How far an address has been written. At UrlStart a value could supply the scheme, in PreQuery
  // it is part of the path, and in QueryOrFrag it must not add separators.
  enum UrlPart { UrlStart, PreQuery, QueryOrFrag } urlPart = UrlStart;
  std::string element;  // a raw-text element (script, style, textarea, title) being read

  bool operator==(const Context&) const = default;
};

// A namespace prefix is dropped first, so "xlink:href" is judged as "href". Unknown names that
// contain "src", "uri" or "url" count as addresses, so "data-url" gets the stricter treatment.
Context::AttrKind attrKind(std::string_view name) {
  auto attr = core::lowerAscii(name);
  if (auto colon = attr.find(':'); colon != std::string::npos) attr.erase(0, colon + 1);
  if (attr.starts_with("on")) return Context::Js;
  if (attr == "style") return Context::Css;
  static constexpr std::string_view kUrlAttrs[] = {
      "href",   "src",  "action",     "cite",     "data",    "formaction", "longdesc", "manifest",
      "poster", "icon", "background", "codebase", "profile", "usemap",     "classid",  "archive"};
  if (std::find(std::begin(kUrlAttrs), std::end(kUrlAttrs), attr) != std::end(kUrlAttrs) ||
      attr.find("src") != std::string::npos || attr.find("uri") != std::string::npos ||
      attr.find("url") != std::string::npos)
    return Context::Url;
  return Context::Plain;
}

// Inside these elements a browser looks for nothing but the matching end tag, so "<" there opens
// no tag.
bool isRawTextElement(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title";
}

// Moves the context over literal template text and returns the part of it that is written
// (comments are left out).
std::string advanceContext(Context& ctx, std::string_view text) {
  // The context may come in and go out in the middle of a tag or value, because a field can split
  // the markup anywhere. Each turn either consumes text or changes the state, which is what ends
  // the loop.
  std::string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    switch (ctx.state) {
      case Context::Text: {
        auto lt = text.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(text.substr(i));
          return out;
        }
        out.append(text.substr(i, lt - i));
        i = lt;
        if (text.substr(i).starts_with("<!--")) {
          ctx.state = Context::Comment;
          i += 4;
          break;
        }
        std::size_t j = i + 1;
        bool endTag = j < n && text[j] == '/';
        if (endTag) ++j;
        // Only a letter after "<" or "</" starts a tag; in "a < b" the sign is plain text.
        if (j < n && std::isalpha(static_cast<unsigned char>(text[j]))) {
          std::size_t k = j;
          while (k < n && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '-'))
            ++k;
          std::string name = core::lowerAscii(text.substr(j, k - j));
          ctx.state = Context::Tag;
          // Remembered until the tag closes, when it decides between Text and RawText. An end tag
          // clears it, so what follows is ordinary text again.
          ctx.element = !endTag && isRawTextElement(name) ? name : std::string();
          out.append(text.substr(i, k - i));
          i = k;
        } else {
          out += '<';
          ++i;
        }
        break;
      }
      case Context::Tag: {
        char c = text[i];
        if (isSpace(c) || c == '/') {
          out += c;
          ++i;
        } else if (c == '>') {
          out += c;
          ++i;
          ctx.state = ctx.element.empty() ? Context::Text : Context::RawText;
        } else {
          // A stray "=" gives an empty name here and consumes nothing; the AfterName state then
          // takes the sign, so the loop still moves on.
          std::size_t k = i;
          while (k < n && !isSpace(text[k]) && text[k] != '=' && text[k] != '>' && text[k] != '/')
            ++k;
          ctx.attr = attrKind(text.substr(i, k - i));
          ctx.state = Context::AfterName;
          out.append(text.substr(i, k - i));
          i = k;
        }
        break;
      }
      case Context::AfterName: {
        char c = text[i];
        if (isSpace(c)) {
          out += c;
          ++i;
        } else if (c == '=') {
          out += c;
          ++i;
          ctx.state = Context::BeforeValue;
        } else {
          // An attribute without a value, such as "disabled", ends here. The character is not
          // consumed but read again as part of the tag.
          ctx.state = Context::Tag;
        }
        break;
      }
      case Context::BeforeValue: {
        char c = text[i];
        if (isSpace(c)) {
          out += c;
          ++i;
          break;
        }
        ctx.state = Context::AttrValue;
        ctx.urlPart = Context::UrlStart;
        // An opening quote is consumed, while the first character of an unquoted value is left for
        // the next state. If that is ">", the value is empty and the tag closes.
        if (c == '"' || c == '\'') {
          ctx.delim = c == '"' ? Context::Double : Context::Single;
          out += c;
          ++i;
        } else {
          ctx.delim = Context::Unquoted;
        }
        break;
      }
      case Context::AttrValue: {
        std::size_t end = i;
        if (ctx.delim == Context::Unquoted) {
          while (end < n && !isSpace(text[end]) && text[end] != '>') ++end;
        } else {
          end = text.find(ctx.delim == Context::Double ? '"' : '\'', i);
          // The closing quote is not in this literal, so the value goes on after the next field
          // and the state stays as it is.
          if (end == std::string_view::npos) end = n;
        }
        auto value = text.substr(i, end - i);
        // For an address, "/p/" leads to PreQuery and "/p?id=" to QueryOrFrag. Blanks alone leave
        // UrlStart in place, so a value after them still has its scheme checked.
        if (value.find_first_of("?#") != std::string_view::npos)
          ctx.urlPart = Context::QueryOrFrag;
        else if (!trimSpace(value).empty() && ctx.urlPart == Context::UrlStart)
          ctx.urlPart = Context::PreQuery;
        out.append(value);
        i = end;
        if (end < n) {
          // A closing quote belongs to the value and is written here; the blank or ">" after an
          // unquoted one is left for the Tag state.
          if (ctx.delim != Context::Unquoted) {
            out += text[end];
            ++i;
          }
          ctx.state = Context::Tag;
          ctx.attr = Context::Plain;
        }
        break;
      }
      case Context::RawText: {
        // The search ignores case by using a lowered copy, whose offsets are applied to the
        // original text. That holds only while lowering keeps the length.
        std::string rest = core::lowerAscii(text.substr(i));
        auto close = rest.find("</" + ctx.element);
        if (close == std::string::npos) {
          out.append(text.substr(i));
          return out;
        }
        // The 2 stands for "</". With "var a;</script>" the match is at 6 and the element name has
        // 6 letters, so the text up to 14 is written and the Tag state reads the ">".
        std::size_t after = i + close + 2 + ctx.element.size();
        out.append(text.substr(i, after - i));
        i = after;
        ctx.state = Context::Tag;
        ctx.element.clear();
        break;
      }
      case Context::Comment: {
        auto end = text.find("-->", i);
        // The comment may go on in the next literal, so the state is kept and nothing more is
        // written.
        if (end == std::string_view::npos) return out;
        i = end + 3;
        ctx.state = Context::Text;
        break;
      }
    }
  }
  return out;
}

std::string escapeFor(Context& ctx, const TemplateValue& value) {
  switch (ctx.state) {
    case Context::Text:
      // The only place where contextual escaping lets trusted markup through as it is; elsewhere
      // it is treated as text.
      if (auto trusted = std::get_if<TrustedHtml>(&value)) return trusted->html;
      return htmlEscape(plainText(value), false);
    case Context::RawText:
      if (ctx.element == "script") return jsValue(value);
      if (ctx.element == "style") return cssValue(plainText(value));
      // A textarea or title decodes character references but holds no elements, so trusted markup
      // is escaped as well.
      return htmlEscape(plainText(value), false);
    case Context::Comment:
      return {};
    case Context::Tag:
    case Context::AfterName: {
      auto text = plainText(value);
      // Letters, digits and dashes cannot end the name, open a value or close the tag. An empty
      // value is refused too.
      bool name = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
      });
      // An attribute name may not open a script, style or address attribute.
      return name && attrKind(text) == Context::Plain ? text : std::string(kFiltered);
    }
    // A field directly after "=" starts an unquoted value. The change is stored in the context, so
    // literal text behind the field continues that value.
    case Context::BeforeValue:
      ctx.state = Context::AttrValue;
      ctx.delim = Context::Unquoted;
      ctx.urlPart = Context::UrlStart;
      [[fallthrough]];
    case Context::AttrValue: {
      std::string text;
      switch (ctx.attr) {
        case Context::Url:
          text = plainText(value);
          // Only a value at the very start can choose the scheme: "javascript:x" becomes
          // "#ZgotmplZ", a harmless fragment, while after "/p/" the same text is part of the path.
          if (ctx.urlPart == Context::UrlStart && !hasSafeScheme(text))
            text = "#" + std::string(kFiltered);
          // In a query "a&b" becomes "a%26b", so it stays one parameter. Before the query the
          // reserved characters are kept, so that a whole address can be given.
          text = urlEncode(text, ctx.urlPart != Context::QueryOrFrag);
          break;
        case Context::Js:
          text = jsValue(value);
          break;
        case Context::Css:
          text = cssValue(plainText(value));
          break;
        case Context::Plain:
          text = plainText(value);
          break;
      }
      // HTML escaping comes last because a browser undoes it first: the quotes of a script string
      // travel as "&#34;" and are back when the script is read. An unquoted value must not be
      // empty, or the browser would take the next attribute for it.
      if (ctx.delim == Context::Unquoted)
        return text.empty() ? std::string(kFiltered) : htmlEscape(text, true);
      return htmlEscape(text, false);
    }
  }
  return {};
}

// A missing field, false and the empty text are false. All other text is true, even "0" or
// "false".
bool truthy(const TemplateValue* value) {
  if (!value) return false;
  if (auto flag = std::get_if<bool>(value)) return *flag;
  return !plainText(*value).empty();
}

// Points into `data`, so the result is valid only as long as the data stays unchanged.
const TemplateValue* lookup(const TemplateData& data, std::string_view field) {
  auto found = data.find(field);
  return found == data.end() ? nullptr : &found->second;
}

// Values are written without escaping, and a missing field writes nothing.
void executeVerbatim(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Text:
        out += node.text;
        break;
      case Node::Field:
        if (auto value = lookup(data, node.text)) out += plainText(*value);
        break;
      case Node::If:
        executeVerbatim(truthy(lookup(data, node.text)) ? node.then : node.otherwise, data, out);
        break;
    }
  }
}

// Both branches of a condition are followed from the same context, so the escaping of what
// comes after does not depend on the data.
void executeContextual(const std::vector<Node>& nodes, const TemplateData& data, Context& ctx,
                       std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Text:
        out += advanceContext(ctx, node.text);
        break;
      case Node::Field: {
        // A missing field is still escaped for its place, because some places need a value: in a
        // script it becomes a pair of quotes, where nothing at all could break the statement.
        static const TemplateValue kEmpty = std::string();
        auto value = lookup(data, node.text);
        out += escapeFor(ctx, value ? *value : kEmpty);
        break;
      }
      case Node::If: {
        Context thenCtx = ctx, elseCtx = ctx;
        std::string thenOut, elseOut;
        executeContextual(node.then, data, thenCtx, thenOut);
        executeContextual(node.otherwise, data, elseCtx, elseOut);
        bool taken = truthy(lookup(data, node.text));
        out += taken ? thenOut : elseOut;
        ctx = taken ? thenCtx : elseCtx;
        break;
      }
    }
  }
}

}  // namespace

std::expected<Template, std::string> Template::parse(std::string name, std::string_view text,
                                                     Escaping escaping) {
  Parser parser{name, text};
  std::string stop;
  auto nodes = parser.parseList(stop);
  if (!nodes) return std::unexpected(nodes.error());
  // At the top level no "if" is open, so an "else" or "end" has nothing to belong to.
  if (!stop.empty()) return std::unexpected(parser.error("unexpected {{" + stop + "}}"));
  Template result;
  // Moved only now, because the parser's name is a view of this string and its error texts need
  // it.
  result.name_ = std::move(name);
  result.escaping_ = escaping;
  // The nodes are shared and const, so copies of a template are cheap and can be rendered without
  // changing each other.
  result.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return result;
}

std::expected<std::string, std::string> Template::execute(const TemplateData& data) const {
  std::string out;
  // A template that did not come from parse() has no nodes and renders as the empty text.
  if (!nodes_) return out;
  if (escaping_ == Escaping::Verbatim) {
    executeVerbatim(*nodes_, data, out);
  } else {
    // Each run starts afresh in the Text state, so a template is taken to begin outside any tag
    // and nothing carries over from an earlier run.
    Context ctx;
    executeContextual(*nodes_, data, ctx, out);
  }
  return out;
}

}  // namespace vexo::web
