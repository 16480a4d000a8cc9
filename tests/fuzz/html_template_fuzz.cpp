// The template engine: any template text parses or is refused, and runs without harm; and in
// every place of a page a value lands (element text, quoted and unquoted attributes, URLs,
// scripts, styles, raw-text elements) it cannot add markup, close the attribute or leave the
// script it stands in.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz_input.hpp"
#include "web/html_template.hpp"

using namespace vexo;

namespace {

struct Place {
  const char* text;
  const char* fixed;  // characters a value may not add to the output
};

constexpr Place kPlaces[] = {
    {"<p title=\"{{.V}}\" class='{{.V}}'>{{.V}}</p>", "<>\"'"},
    {"<a href=\"{{.V}}\">x</a><img src={{.V}} alt=x><a href='/p?q={{.V}}#{{.V}}'>y</a>", "<>\"' "},
    {"<input value={{.V}} name=x>", "<>\"'` ="},
    {"<script>var v = {{.V}}; var w = '{{.V}}';</script>", "<>"},
    {"<div onclick=\"f({{.V}})\" style=\"color: {{.V}}\">z</div>", "<>\"'"},
    {"<style>p { color: {{.V}}; }</style><textarea>{{.V}}</textarea><title>{{.V}}</title>", "<>"},
    {"{{if .V}}<b>{{.V}}</b>{{else}}<i>none</i>{{end}}<!-- {{.V}} -->", "\"'"},
};

std::size_t count(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view templateText = in.field();
  const std::string value(in.rest());

  const web::Escaping escaping = mode & 1 ? web::Escaping::Verbatim : web::Escaping::Contextual;
  web::TemplateData data_ = {{"V", value},
                             {"Flag", mode & 2 ? true : false},
                             {"Html", web::TrustedHtml{"<b>trusted</b>"}}};
  if (auto own = web::Template::parse("fuzz", templateText, escaping)) (void)own->execute(data_);

  const Place& place = kPlaces[mode % std::size(kPlaces)];
  auto parsed = web::Template::parse("place", place.text, web::Escaping::Contextual);
  fuzz::check(parsed.has_value(), "fixed template does not parse", place.text);
  const auto empty = parsed->execute({{"V", std::string()}});
  const auto filled = parsed->execute({{"V", value}});
  fuzz::check(empty.has_value() && filled.has_value(), "fixed template does not run");
  for (const char* c = place.fixed; *c; ++c)
    fuzz::check(count(*filled, *c) == count(*empty, *c), "a value added markup", *filled);
  fuzz::check(occurrences(lower(*filled), "</script") == occurrences(lower(*empty), "</script"),
              "a value left its script", *filled);
  return 0;
}
