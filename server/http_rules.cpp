#include "server/http_rules.h"

#include "format/json_text.h"
#include "format/unicode.h"

namespace sorrel {

namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The member `name` of an object, matched exactly or else ignoring case.
const Value* member(const Value& object, std::string_view name) {
  if (const Value* exact = lookup(object, name)) return exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string authorityHost(std::string_view authority) {
  authority = trimBlanks(authority);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return asciiLower(authority.substr(0, close + 1));
  }
  return asciiLower(authority.substr(0, authority.find(':')));
}

bool isLocalOrigin(std::string_view origin) {
  origin = trimBlanks(origin);
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Origins carry no user part; one that does is not taken apart further.
  if (authority.find('@') != std::string_view::npos) return false;
  return isLoopbackName(authorityHost(authority));
}

bool isLocalHost(std::string_view host, std::string_view listenHost) {
  std::string name = authorityHost(host);
  return isLoopbackName(name) || (!listenHost.empty() && name == listenHost);
}

std::string_view firstJSONValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return text;
  char first = text[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return text.substr(0, i + 1);
      }
    }
    return text;
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return text.substr(0, i + 1);
      }
    }
    return text;
  }
  // A number or a literal ends at the first character that cannot be part of it.
  while (i < text.size() && !isJSONSpace(text[i]) &&
         std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return text.substr(0, i);
}

Result<CallRequest> readCallRequest(std::string_view body) {
  auto parsed = parseJSON(firstJSONValue(body));
  if (!parsed.ok()) return Error{parsed.message()};
  CallRequest request;
  // A null body decodes to an empty request, whose empty name no tool has.
  if (parsed->is_null()) return request;
  if (!parsed->is_object()) return fail("cannot read call request: not an object");
  const Value* name = member(*parsed, "name");
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) return fail("cannot read name: not a string");
    request.name = name->get<std::string>();
  }
  const Value* arguments = member(*parsed, "arguments");
  if (arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) return fail("cannot read arguments: not an object");
    request.arguments = *arguments;
  }
  return request;
}

}  // namespace sorrel
