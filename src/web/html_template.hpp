#pragma once
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::web {

// Markup that is inserted as it is, without escaping.
struct TrustedHtml {
  std::string html;
};

using TemplateValue = std::variant<std::string, bool, TrustedHtml>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// How substituted values are written: verbatim (plain text), or escaped for the place in the
// HTML where they land (element text, attribute value, URL attribute, script, style).
enum class Escaping { Verbatim, Contextual };

// A small template language: "{{.Field}}" substitutes a value, "{{if .Field}}" … "{{else}}" …
// "{{end}}" keeps a part when the value is true or a non-empty text. "{{-" and "-}}" trim the
// white space next to them. In contextual mode HTML comments in the template are dropped.
class Template {
 public:
  static std::expected<Template, std::string> parse(std::string name, std::string_view text,
                                                    Escaping escaping);
  std::expected<std::string, std::string> execute(const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  Escaping escaping_ = Escaping::Verbatim;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

struct Template::Node {
  enum Kind { Text, Field, If } kind = Text;
  std::string text;  // Text: the literal text; Field and If: the field name
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

}  // namespace vexo::web
