/*
 * Pins how templates escape values, which syntax they accept and how the site's page frame is
 * filled. The table tests parse a small template, execute it with one value and compare the exact
 * output, so the HTML around the value decides its form. The last tests pass the embedded index
 * page through renderFrame with ordinary and hostile addresses and examine mainly the footer.
 */
#include <gtest/gtest.h>

#include "web/asset_store.hpp"
#include "web/html_template.hpp"
#include "web/page_render.hpp"

namespace vexo::web {
namespace {

// A template that does not parse records a failure and gives an empty string, so a table loop goes
// on to its next case.
std::string render(std::string_view text, const TemplateData& data,
                   Escaping escaping = Escaping::Contextual) {
  auto tmpl = Template::parse("t", text, escaping);
  EXPECT_TRUE(tmpl.has_value()) << (tmpl ? "" : tmpl.error());
  return tmpl ? tmpl->execute(data).value() : std::string();
}

// ZgotmplZ stands in for a value that has no acceptable form where it lands. Position matters as
// much as content: javascript:x is refused at the start of an href but kept after /x/, where it
// can no longer set the scheme. A whole URL keeps its ampersand as a separator, while a single
// query value has it encoded as %26.
TEST(WebTemplate, EscapesEachValueForWhereItLands) {
  struct Case {
    const char* tmpl;
    const char* value;
    const char* out;
  } cases[] = {
      {"<p>{{.V}}</p>", "<b>&'\"+", "<p>&lt;b&gt;&amp;&#39;&#34;&#43;</p>"},
      {"<p title=\"{{.V}}\">", "a\"b<c", "<p title=\"a&#34;b&lt;c\">"},
      {"<p title='{{.V}}'>", "it's", "<p title='it&#39;s'>"},
      {"<p title={{.V}}>", "a b=c", "<p title=a&#32;b&#61;c>"},
      {"<p title={{.V}}>", "", "<p title=ZgotmplZ>"},
      {"<a href=\"{{.V}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", " JavaScript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "VBScript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
      {"<a href=\"{{.V}}\">", "http://a.test/x y?q=1&r=2",
       "<a href=\"http://a.test/x%20y?q=1&amp;r=2\">"},
      {"<a href=\"{{.V}}\">", "http://a.test/\"><script>",
       "<a href=\"http://a.test/%22%3e%3cscript%3e\">"},
      {"<a href=\"/x?q={{.V}}\">", "a b&c/d", "<a href=\"/x?q=a%20b%26c%2fd\">"},
      {"<a href=\"/x/{{.V}}\">", "javascript:x", "<a href=\"/x/javascript:x\">"},
      {"<img src={{.V}}>", "data:x", "<img src=#ZgotmplZ>"},
      {"<script>var v = {{.V}};</script>", "</script>\"",
       "<script>var v = \"\\u003c/script\\u003e\\\"\";</script>"},
      {"<button onclick=\"f({{.V}})\">", "a'b", "<button onclick=\"f(&#34;a\\u0027b&#34;)\">"},
      {"<title>{{.V}}</title>", "<i>", "<title>&lt;i&gt;</title>"},
      {"<div style=\"color: {{.V}}\">", "red;background:url(x)", "<div style=\"color: ZgotmplZ\">"},
      {"<!-- {{.V}} -->x", "<b>", "x"},
      {"<p {{.V}}=1>", "title", "<p title=1>"},
      {"<p {{.V}}=1>", "onclick", "<p ZgotmplZ=1>"},
      {"<p {{.V}}>", "a\" onload=\"x", "<p ZgotmplZ>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(c.tmpl, {{"V", std::string(c.value)}}), c.out)
        << c.tmpl << " with " << c.value;
}

TEST(WebTemplate, TrustedHtmlConditionsAndVerbatimMode) {
  // C and S both hold markup; only the TrustedHtml type lets C through unescaped.
  TemplateData data{
      {"C", TrustedHtml{"<b>x</b>"}}, {"Yes", true}, {"No", false}, {"S", std::string("<s>")}};
  EXPECT_EQ(render("<div>{{.C}}</div>", data), "<div><b>x</b></div>");
  // A non-empty string counts as true, and a name absent from the data counts as false without an
  // error, so nothing follows the last bar.
  EXPECT_EQ(render("{{ if .Yes }}y{{ end }}|{{if .No}}n{{else}}e{{end}}|{{if .S}}s{{end}}|{{if "
                   ".Missing}}m{{end}}",
                   data),
            "y|e|s|");
  // The dashes trim the spaces on both sides of the action.
  EXPECT_EQ(render("a {{- .S -}} b", data, Escaping::Verbatim), "a<s>b");
  EXPECT_EQ(render("<a href=\"{{.S}}\">{{.S}}</a>", data, Escaping::Verbatim),
            "<a href=\"<s>\"><s></a>");
  // A branch not taken still moves no context: the text after it is escaped as text.
  EXPECT_EQ(render("<p{{if .No}} title=\"{{end}}>{{.S}}", data), "<p>&lt;s&gt;");
}

// In order: an if without an end, an end without an if, an unclosed action, an unsupported range,
// a condition without its dot, and a nested field.
TEST(WebTemplate, RejectsMalformedTemplates) {
  for (const char* text :
       {"{{if .A}}x", "x{{end}}", "{{.A", "{{range .A}}{{end}}", "{{if A}}{{end}}", "{{.A.B}}"})
    EXPECT_FALSE(Template::parse("t", text, Escaping::Contextual).has_value()) << text;
  EXPECT_EQ(Template::parse("index", "a\n{{oops}}", Escaping::Contextual).error(),
            "template: index:2: unsupported action \"oops\"");
}

class WebFrame : public ::testing::Test {
 protected:
  std::string frame = Asset("asset/index.html").value();

  // Returns an empty string when either tag is missing, so the searches fail as ordinary checks
  // instead of substr throwing.
  std::string footer(const std::string& page) {
    auto start = page.find("<footer");
    auto end = page.find("</footer>");
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : page.substr(start, end - start);
  }
};

TEST_F(WebFrame, FooterShowsTheDownloadNoteOnlyWhenNewer) {
  // With the flag false the address is still passed in, but no download link may appear.
  auto older = renderFrame(frame, "<main>files</main>", false, "http://maker.test/vexo").value();
  EXPECT_NE(older.find("<main>files</main>"), std::string::npos);
  EXPECT_EQ(older.find("{{"), std::string::npos);
  EXPECT_NE(footer(older).find("<p>v1.0</p>"), std::string::npos);
  EXPECT_EQ(older.find("去下载"), std::string::npos);
  // The old-browser comment block never reaches the page.
  EXPECT_EQ(older.find("<!--"), std::string::npos);

  auto newer = renderFrame(frame, "", true, "http://maker.test/vexo").value();
  EXPECT_NE(footer(newer).find("<p>v1.0（已有新版本，<a href=\"http://maker.test/vexo\" "
                               "target=\"_blank\">去下载</a>)</p>"),
            std::string::npos)
      << footer(newer);
}

TEST_F(WebFrame, HostileWebsiteAddressCannotBreakOut) {
  // The link is compared from its href through its target, so an attribute slipped in between
  // would fail too.
  struct Case {
    const char* website;
    const char* link;
  } cases[] = {
      {"javascript:alert(document.cookie)", "<a href=\"#ZgotmplZ\" target=\"_blank\">"},
      {"http://x.test/\" onmouseover=\"alert(1)",
       "<a href=\"http://x.test/%22%20onmouseover=%22alert%281%29\" target=\"_blank\">"},
      {"http://x.test/'><script>alert(1)</script>",
       "<a href=\"http://x.test/%27%3e%3cscript%3ealert%281%29%3c/script%3e\" target=\"_blank\">"},
      {"http://x.test/?a=1&b=<2>",
       "<a href=\"http://x.test/?a=1&amp;b=%3c2%3e\" target=\"_blank\">"},
  };
  for (const auto& c : cases) {
    auto page = renderFrame(frame, "", true, c.website).value();
    EXPECT_NE(footer(page).find(c.link), std::string::npos) << c.website << "\n" << footer(page);
    // Searches the whole page, because the address must not produce a script element outside the
    // footer either.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexo::web
