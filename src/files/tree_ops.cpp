#include "files/tree_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "files/log_line.hpp"
#include "files/target_path.hpp"
#include "http/form_reader.hpp"
#include "http/response_error.hpp"
#include "http/unique_fd.hpp"
#include "server/settings.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

void invalidParameter(http::Response& res) {
  http::responseError(res, bhttp::status::bad_request, "invalid parameter");
}

void internalError(http::Response& res) {
  http::responseError(res, bhttp::status::internal_server_error, "internal server error");
}

asio::awaitable<std::shared_ptr<http::Form>> formOf(http::Exchange& ex) {
  // File parts spill onto the shared directory's file system, as the filter reads the form.
  const http::FormOptions options{.spillDir = settings().sharedDir};
  co_return co_await http::readForm(ex, options);
}

}  // namespace

std::string newTextName(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char name[64];
  std::snprintf(name, sizeof name, "text-%04d%02d%02d-%02d%02d%02d.txt", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

asio::awaitable<void> deletefile(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  std::string value = decodeOnce(form->value("filepath"));
  auto target = targetPath(settings().sharedDir, value);
  // The shared directory itself ("x/..") is never removed: only entries inside it.
  if (!target || form->value("dowhat") != "delete" || value.empty() ||
      *target == settings().sharedDir || !nameTaken(*target)) {
    invalidParameter(res);
    co_return;
  }
  std::error_code error;
  fs::remove_all(*target, error);
  if (error) {
    writeLog("removeAll(" + *target + ")fail: " + error.message());
    internalError(res);
    co_return;
  }
  res.status = bhttp::status::no_content;
}

asio::awaitable<void> createDir(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  std::string value = decodeOnce(form->value("filepath"));
  auto target = targetPath(settings().sharedDir, value);
  if (!target || form->value("dowhat") != "create_dir" || value.empty() || nameTaken(*target)) {
    invalidParameter(res);
    co_return;
  }
  std::error_code error;
  fs::create_directories(*target, error);  // 0777 less the file-creation mask
  if (error) {
    writeLog("mkdirAll(" + *target + ")fail: " + error.message());
    internalError(res);
    co_return;
  }
  res.status = bhttp::status::created;
}

asio::awaitable<void> newtext(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  std::string text = form->value("text");
  auto dir = targetPath(settings().sharedDir, decodeOnce(form->value("filepath")));
  if (!dir || text.empty()) {
    invalidParameter(res);
    co_return;
  }
  std::string path = *dir;
  if (!path.ends_with('/')) path += '/';
  path += newTextName(std::time(nullptr));
  // Appending, never truncating: two saves within one second end up in one file.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file) {
    writeLog("openFile(" + path + ") fail: " + std::generic_category().message(errno));
    internalError(res);
    co_return;
  }
  // Once the file is open the text is answered as saved; a failed write is not reported.
  [[maybe_unused]] auto written = ::write(file.get(), text.data(), text.size());
  res.status = bhttp::status::created;
}

asio::awaitable<void> isexist(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await formOf(ex);
  auto target = targetPath(settings().sharedDir, form->value("file"));
  if (!target) {
    invalidParameter(res);
    co_return;
  }
  res.status = nameTaken(*target) ? bhttp::status::created : bhttp::status::not_found;
}

}  // namespace vexo::files
