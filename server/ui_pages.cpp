#include "server/ui_pages.h"

#include <httplib.h>

#include "server/ui_assets.h"

namespace sorrel {

namespace {

// The page loads only its own files and talks only to its own origin; nothing
// inline runs, so stored text that looks like markup can never execute.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ContentType {
  std::string_view extension;
  const char* type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

const char* contentTypeOf(std::string_view name) {
  for (const ContentType& known : kContentTypes) {
    if (name.ends_with(known.extension)) return known.type;
  }
  return "application/octet-stream";
}

const UiAsset* findAsset(std::string_view name) {
  for (const UiAsset& asset : uiAssets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

// Headers of every browser answer. The page changes with the binary, so
// nothing is cached; other sites may neither frame nor embed its files.
UiResponse withCommonHeaders(int status, std::string contentType, std::string body) {
  return {status,
          {{"Content-Type", std::move(contentType)},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "no-store"},
           {"Referrer-Policy", "no-referrer"},
           {"Cross-Origin-Resource-Policy", "same-origin"}},
          std::move(body)};
}

}  // namespace

bool isUiPath(std::string_view path) { return path == "/ui" || path.starts_with("/ui/"); }

UiResponse uiResponse(std::string_view method, std::string_view path) {
  if (!isUiPath(path)) return {};
  if (method != "GET" && method != "HEAD") {
    UiResponse refused =
        withCommonHeaders(405, "text/plain; charset=utf-8", "GET or HEAD required\n");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  if (path == "/ui") {
    UiResponse moved = withCommonHeaders(301, "text/plain; charset=utf-8", "/ui/\n");
    moved.headers.emplace_back("Location", "/ui/");
    return moved;
  }
  std::string_view name = path.substr(4);
  // The page has one address, /ui/; its files sit beside it.
  if (name.empty()) {
    name = "index.html";
  } else if (name == "index.html") {
    return {};
  }
  const UiAsset* asset = findAsset(name);
  if (asset == nullptr) return {};
  UiResponse page = withCommonHeaders(200, contentTypeOf(name), std::string(asset->bytes));
  page.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  page.headers.emplace_back("X-Frame-Options", "DENY");
  return page;
}

bool answerUiPage(const std::string& method, const std::string& path, httplib::Response& res) {
  UiResponse answer = uiResponse(method, path);
  if (answer.status == 0) return false;
  res.status = answer.status;
  std::string contentType;
  for (auto& [name, value] : answer.headers) {
    if (name == "Content-Type") {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  res.set_content(std::move(answer.body), contentType);
  return true;
}

}  // namespace sorrel
