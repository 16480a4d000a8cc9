// Every normaliser of a path that comes from a request: the cleaned path stays under its root,
// holds no empty, "." or ".." step, is stable when cleaned again, and the top directory that
// the request filter judges is the one the handler then acts in.
#include <vector>

#include "access/authority.hpp"
#include "core/request_path.hpp"
#include "core/url_text.hpp"
#include "files/new_entry.hpp"
#include "files/share_dir.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

namespace {

constexpr std::string_view kRoot = "/srv/share";

void checkSegments(const std::vector<std::string>& segments, std::string_view value) {
  for (const auto& s : segments)
    fuzz::check(!s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos,
                "segment that is not a plain name", value);
}

std::vector<std::string_view> rawSegments(std::string_view value) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos <= value.size();) {
    std::size_t end = std::min(value.find('/', pos), value.size());
    out.push_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool hasDotSegment(std::string_view value) {
  for (auto s : rawSegments(value))
    if (s == "." || s == "..") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  // The URL path cleaner of the router and the file server.
  const std::string clean = core::clampedUrlPath(value);
  fuzz::check(clean.starts_with('/'), "clean path not rooted", value);
  fuzz::check(core::clampedUrlPath(clean) == clean, "cleaning twice changes the path", value);
  const auto cleanSegments = rawSegments(std::string_view(clean).substr(1));
  for (std::size_t i = 0; i < cleanSegments.size(); ++i) {
    auto s = cleanSegments[i];
    fuzz::check(s != "." && s != ".." && (!s.empty() || i + 1 == cleanSegments.size()),
                "clean path keeps a dot or empty step", value);
  }

  // The filter's view: dot segments resolved at the root.
  const auto resolved = core::clampedSegments(value);
  checkSegments(resolved, value);
  const std::string joined = core::joinSegments(kRoot, resolved);
  fuzz::check(joined == kRoot || joined.starts_with(std::string(kRoot) + "/"), "left the root",
              value);
  const std::string filterTop = access::getTopPath(
      hasDotSegment(value) ? core::joinSegments("/", resolved) : std::string(value));
  fuzz::check(filterTop == "/" || (!filterTop.empty() && filterTop.find('/') == std::string::npos),
              "top directory is not one name", value);

  // The file server cleans "/" + the route's rest and must stay in the directory judged.
  const std::string served = core::clampedUrlPath("/" + std::string(value));
  const std::string servedTop = access::getTopPath(served);
  fuzz::check(servedTop == access::getTopPath(core::joinSegments("/", resolved)),
              "the file server serves another top directory than the one judged", value);

  // The handlers' view: a ".." above the root is refused, else the same steps as the filter's.
  const auto segments = core::containedSegments(value);
  // A NUL would end the path early at the system calls: such a value never gets a target.
  if (value.find('\0') != std::string_view::npos)
    fuzz::check(!segments && !core::targetPath(kRoot, value), "a value with NUL got a target",
                value);
  if (segments) {
    checkSegments(*segments, value);
    fuzz::check(*segments == resolved, "handler and filter resolve differently", value);
    const std::string handlerTop = segments->empty() ? "/" : segments->front();
    fuzz::check(handlerTop == filterTop, "the handler acts in another top directory", value);
    const auto target = core::targetPath(kRoot, value);
    fuzz::check(target && *target == joined, "target path differs", value);
    for (const auto& segment : *segments)
      fuzz::check(files::isPlainName(segment), "a segment that cannot be opened beneath", value);
  } else {
    fuzz::check(!core::targetPath(kRoot, value), "a climbing value got a target");
  }

  // Values of multipart bodies are decoded once more before they are judged.
  const std::string decoded = core::decodeOnce(value);
  fuzz::check(decoded.size() <= value.size(), "decoding grew the value");
  return 0;
}
