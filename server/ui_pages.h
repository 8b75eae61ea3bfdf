// The workspace browser: the page for people, served by the gateway under /ui/.
// It is a static page built into the binary; everything it shows or changes it
// reads and writes through POST /call like any other client, so the gateway's
// origin and host refusals apply to it unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Response;
}

namespace sorrel {

// One answer of the workspace browser.
struct UiResponse {
  int status = 0;
  // Every header but Content-Length, Content-Type included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Whether `path` is the browser's: "/ui" or anything under "/ui/".
bool isUiPath(std::string_view path);

// The answer to `method` (exact, case-sensitive) on a browser path, or nothing
// (status 0) when the path names no page, so the caller answers its 404:
// - GET and HEAD of "/ui/" give the page, of "/ui/<file>" that file, each
//   with its content type, a strict Content-Security-Policy (scripts, styles,
//   images and connections of this origin only, no inline script, no framing),
//   nosniff and no caching;
// - GET and HEAD of "/ui" redirect (301) to "/ui/";
// - any other method anywhere under "/ui" gives 405 "GET or HEAD required".
UiResponse uiResponse(std::string_view method, std::string_view path);

// Answers a browser path into `res` and returns true; returns false and leaves
// `res` alone for any other path, and for a browser path that names no page.
bool answerUiPage(const std::string& method, const std::string& path, httplib::Response& res);

}  // namespace sorrel
