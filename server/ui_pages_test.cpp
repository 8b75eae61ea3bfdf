/*
 * Checks the browser's answers as plain values, with no server running: each test passes a method
 * and path to uiResponse and inspects the status, headers and body it returns. Expected bodies
 * come from uiAssets(), the same list uiResponse serves from, so the tests follow the built-in
 * files as they change. The last test also reads the text of those files, using plain substring
 * scans rather than an HTML parser.
 */
#include "server/ui_pages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "server/ui_assets.h"

namespace sorrel {
namespace {

// Gives the first value under exactly this name, case included. A missing header reads as "",
// which is why the status 0 rows below can expect an empty content type.
std::string header(const UiResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

std::string asset(std::string_view name) {
  for (const UiAsset& file : uiAssets()) {
    if (file.name == name) return std::string(file.bytes);
  }
  return "";
}

TEST(UiPages, AnswersByMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    int status;  // 0: not a page; the gateway answers 404
    const char* contentType;
  } cases[] = {
      {"GET", "/ui/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/ui/", 200, "text/html; charset=utf-8"},
      {"GET", "/ui/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/ui/style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/ui/icon.svg", 200, "image/svg+xml"},
      {"GET", "/ui", 301, "text/plain; charset=utf-8"},
      {"HEAD", "/ui", 301, "text/plain; charset=utf-8"},
      {"POST", "/ui/", 405, "text/plain; charset=utf-8"},
      {"POST", "/ui", 405, "text/plain; charset=utf-8"},
      {"DELETE", "/ui/app.js", 405, "text/plain; charset=utf-8"},
      {"PUT", "/ui/nothing", 405, "text/plain; charset=utf-8"},
      {"get", "/ui/", 405, "text/plain; charset=utf-8"},
      {"GET", "/ui/nothing", 0, ""},
      {"GET", "/ui/index.html", 0, ""},
      {"GET", "/ui/app.js/", 0, ""},
      {"GET", "/ui//app.js", 0, ""},
      {"GET", "/uix", 0, ""},
      {"POST", "/uix/", 0, ""},
      {"GET", "/", 0, ""},
      {"POST", "/call", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    UiResponse response = uiResponse(c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Type"), c.contentType);
    // A status 0 answer carries no headers at all, so the header checks below would fail on it.
    if (c.status == 0) continue;
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(response, "Cache-Control"), "no-store");
  }
  EXPECT_EQ(header(uiResponse("GET", "/ui"), "Location"), "/ui/");
  UiResponse refused = uiResponse("POST", "/ui/");
  EXPECT_EQ(refused.body, "GET or HEAD required\n");
  EXPECT_EQ(header(refused, "Allow"), "GET, HEAD");
  // The start page is reached only through "/ui/"; asking for index.html by name gives status 0,
  // as the table shows.
  EXPECT_EQ(uiResponse("GET", "/ui/").body, asset("index.html"));
}

TEST(UiPages, EveryFileIsServedWithAStrictPolicy) {
  ASSERT_FALSE(uiAssets().empty());
  for (const UiAsset& file : uiAssets()) {
    SCOPED_TRACE(std::string(file.name));
    // index.html has no address under its own name, so it is asked for as "/ui/".
    std::string path = file.name == "index.html" ? "/ui/" : "/ui/" + std::string(file.name);
    UiResponse response = uiResponse("GET", path);
    ASSERT_EQ(response.status, 200);
    // This type is the fallback for an extension that kContentTypes lacks. Since nosniff stops a
    // browser from guessing, a script or stylesheet sent that way would not be used, so an asset
    // with a new extension needs an entry there.
    EXPECT_NE(header(response, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(response.body, std::string(file.bytes));
    std::string policy = header(response, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    // The semicolon is part of the match: it holds only when 'self' ends the source list, so a
    // further source added after it fails here.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos);
    // Catches source keywords such as 'unsafe-inline' and 'unsafe-eval' in any directive.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(header(response, "X-Frame-Options"), "DENY");
  }
}

// Every text between `open` and the next `close` in `text`.
std::vector<std::string> between(const std::string& text, const std::string& open, char close) {
  std::vector<std::string> found;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t start = at + open.size();
    size_t end = text.find(close, start);
    // With no closing character after this opening there is none after a later one either, so
    // stopping loses no match.
    if (end == std::string::npos) break;
    found.push_back(text.substr(start, end - start));
  }
  return found;
}

// Whether an HTML text has an attribute " on<letters>=" (an inline handler).
bool hasInlineHandler(const std::string& html) {
  for (size_t at = html.find(" on"); at != std::string::npos; at = html.find(" on", at + 1)) {
    // Skips the three characters of " on". For " onclick=" the scan then passes "click" and stops
    // at '=', which counts; " one two" stops at a space and " on=" has no letters, so neither
    // does.
    size_t end = at + 3;
    while (end < html.size() && std::islower(static_cast<unsigned char>(html[end]))) ++end;
    if (end > at + 3 && end < html.size() && html[end] == '=') return true;
  }
  return false;
}

// The page's own files: everything they load is built in, no script is
// inline, stored data never goes through an HTML parser, and no tool that
// starts a process is named.
TEST(UiPages, TheFilesKeepToTheirRules) {
  std::string index = asset("index.html");
  std::vector<std::string> loaded = between(index, "src=\"", '"');
  for (const std::string& href : between(index, "href=\"", '"')) {
    // A link starting with "#" points inside the page and loads nothing.
    if (!href.starts_with("#")) loaded.push_back(href);
  }
  // Without a minimum, a scan that found nothing would let the loop below pass without checking a
  // single file.
  EXPECT_GE(loaded.size(), 3u);
  for (const std::string& name : loaded) {
    // Names are taken as relative to "/ui/". A reference written as "/ui/app.js" would be asked
    // for as "/ui//ui/app.js" and fail.
    EXPECT_EQ(uiResponse("GET", "/ui/" + name).status, 200) << name;
  }
  // For <script src="app.js"> the text found is that between "<script" and ">", leading space
  // included, which the search for " src=" relies on.
  for (const std::string& tag : between(index, "<script", '>')) {
    EXPECT_NE(tag.find(" src="), std::string::npos) << "inline script: <script" << tag << ">";
  }
  EXPECT_FALSE(hasInlineHandler(index));
  // The policy's style-src 'self' makes browsers ignore style attributes, so one in the page would
  // have no effect.
  EXPECT_EQ(index.find(" style="), std::string::npos);
  for (const UiAsset& file : uiAssets()) {
    std::string text(file.bytes);
    SCOPED_TRACE(std::string(file.name));
    for (const char* forbidden :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
          "run_action", "run_capability", "run_trigger", "http://", "https://"}) {
      if (file.name.ends_with(".svg") && std::string(forbidden) == "http://") continue;
      EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
    }
    // An import from './x.js' yields "x.js", which must be served beside the page or the importing
    // module fails to load.
    for (const std::string& module : between(text, "from './", '\'')) {
      EXPECT_EQ(uiResponse("GET", "/ui/" + module).status, 200) << module;
    }
  }
}

}  // namespace
}  // namespace sorrel
