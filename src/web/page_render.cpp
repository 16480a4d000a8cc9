#include "web/page_render.hpp"

#include <stdexcept>

#include "core/latest_version.hpp"
#include "core/settings.hpp"
#include "web/asset_store.hpp"
#include "web/html_template.hpp"

namespace vexo::web {

namespace {

http::asio::awaitable<void> servePage(std::shared_ptr<const std::string> content,
                                      http::Exchange& ex) {
  auto frame = Asset("asset/index.html");
  if (!frame) throw std::runtime_error("unreachable");
  bool hasNewer = core::compareVer(*core::latestVersion(), kProgramVersion) == 1;
  auto page = renderFrame(*frame, *content, hasNewer, settings().websiteAddress);
  // The frame is ours and fixed: a failure here is a defect, not a request's fault.
  if (!page) throw std::runtime_error(page.error());
  ex.response().setBody(std::move(*page));
  ex.response().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  co_return;
}

// The content of page `page` ("asset/<page>.html"), the contact page filled in with the maker's
// addresses. Empty when it cannot be read, a case no route meets: the three pages are embedded.
std::string pageContent(std::string_view page) {
  auto bytes = Asset("asset/" + std::string(page) + ".html");
  if (!bytes) return {};
  if (page != "contact") return std::move(*bytes);
  auto tmpl = Template::parse("contactpage", *bytes, Escaping::Verbatim);
  if (!tmpl) return *bytes;
  TemplateData data{
      {"OfficeWebsite", settings().websiteAddress},
      {"Author", settings().makerContact},
  };
  auto text = tmpl->execute(data);
  return text ? std::move(*text) : *bytes;
}

}  // namespace

std::expected<std::string, std::string> renderFrame(std::string_view frame, std::string content,
                                                    bool hasNewer, std::string officeWebsite) {
  auto tmpl = Template::parse("index", frame, Escaping::Contextual);
  if (!tmpl) return std::unexpected(tmpl.error());
  TemplateData data{
      {"Content", TrustedHtml{std::move(content)}},
      {"Version", std::string(kProgramVersion)},
      {"HasNewer", hasNewer},
      {"OfficeWebsite", std::move(officeWebsite)},
  };
  return tmpl->execute(data);
}

http::Handler myRender(std::string_view page) {
  auto content = std::make_shared<const std::string>(pageContent(page));
  // The coroutine takes its state by value: it runs after this lambda has returned.
  return [content](http::Exchange& ex) { return servePage(content, ex); };
}

}  // namespace vexo::web
