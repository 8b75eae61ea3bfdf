#include "store/connection_url.h"

#include <algorithm>
#include <cctype>

namespace sorrel {

namespace {

constexpr std::string_view kURIPrefixes[] = {"postgresql://", "postgres://"};
constexpr char kRemoved[] = "[password removed]";

bool isSecretSetting(std::string_view name) { return name == "password" || name == "sslpassword"; }

// libpq splits key=value strings at the C locale's white space.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded as libpq decodes URI parts; a malformed escape is kept as
// written (libpq refuses it, and the text is then cleaned as written).
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

size_t uriPrefixLength(std::string_view text) {
  for (std::string_view prefix : kURIPrefixes) {
    if (text.substr(0, prefix.size()) == prefix) return prefix.size();
  }
  return 0;
}

void addSecret(std::vector<std::string>& secrets, std::string_view written, std::string read) {
  if (!written.empty()) secrets.emplace_back(written);
  if (!read.empty() && read != written) secrets.push_back(std::move(read));
}

// A URI: the user information ends at the first '@' that comes before any
// '/', and its password starts at its first ':'; the query parameters follow
// the first '?' after it, separated by '&'.
std::string cleanURI(std::string_view text, size_t prefix, std::vector<std::string>& secrets) {
  std::string out(text.substr(0, prefix));
  size_t at = prefix;
  while (at < text.size() && text[at] != '@' && text[at] != '/') ++at;
  size_t rest = prefix;
  if (at < text.size() && text[at] == '@') {
    std::string_view user = text.substr(prefix, at - prefix);
    size_t colon = user.find(':');
    std::string_view password = colon == std::string_view::npos ? "" : user.substr(colon + 1);
    addSecret(secrets, password, percentDecoded(password));
    out += user.substr(0, colon);
    rest = at;
  }
  size_t question = text.find('?', rest);
  out +=
      text.substr(rest, question == std::string_view::npos ? text.size() - rest : question - rest);
  if (question == std::string_view::npos) return out;
  std::vector<std::string_view> kept;
  size_t start = question + 1;
  for (;;) {
    size_t end = std::min(text.find('&', start), text.size());
    std::string_view parameter = text.substr(start, end - start);
    size_t equals = parameter.find('=');
    if (isSecretSetting(percentDecoded(parameter.substr(0, equals)))) {
      std::string_view value = equals == std::string_view::npos ? "" : parameter.substr(equals + 1);
      addSecret(secrets, value, percentDecoded(value));
    } else {
      kept.push_back(parameter);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += kept[i];
  }
  return out;
}

// A key=value string: pairs separated by white space, blanks allowed around
// '='; a value is a word or a single-quoted text, and a backslash takes the
// next character literally in both. A secret pair is left out together with
// the white space that follows it (or, for the last pair, precedes it).
std::string cleanSettings(std::string_view text, std::vector<std::string>& secrets) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    size_t pairStart = i;
    while (i < text.size() && text[i] != '=' && !isSpace(text[i])) ++i;
    std::string_view name = text.substr(pairStart, i - pairStart);
    while (i < text.size() && isSpace(text[i])) ++i;
    // A name without '=' is malformed (libpq refuses the text); the scan goes on.
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool quoted = i < text.size() && text[i] == '\'';
    size_t valueStart = quoted ? i + 1 : i;
    std::string value;
    i = valueStart;
    while (i < text.size()) {
      if (text[i] == '\\') {
        if (i + 1 < text.size()) value += text[i + 1];
        i += 2;
        continue;
      }
      if (quoted ? text[i] == '\'' : isSpace(text[i])) break;
      value += text[i++];
    }
    size_t valueEnd = std::min(i, text.size());
    if (quoted && i < text.size()) ++i;  // the closing quote
    if (!isSecretSetting(name)) continue;
    addSecret(secrets, text.substr(valueStart, valueEnd - valueStart), std::move(value));
    size_t next = i;
    while (next < text.size() && isSpace(text[next])) ++next;
    out += text.substr(copied, pairStart - copied);
    if (next == text.size()) {
      while (!out.empty() && isSpace(out.back())) out.pop_back();
    }
    copied = next;
    i = next;
  }
  out += text.substr(std::min(copied, text.size()));
  return out;
}

std::string clean(std::string_view conninfo, std::vector<std::string>& secrets) {
  size_t prefix = uriPrefixLength(conninfo);
  return prefix > 0 ? cleanURI(conninfo, prefix, secrets) : cleanSettings(conninfo, secrets);
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string removePassword(std::string_view conninfo) {
  std::vector<std::string> secrets;
  return clean(conninfo, secrets);
}

std::vector<std::string> passwordsIn(std::string_view conninfo) {
  std::vector<std::string> secrets;
  (void)clean(conninfo, secrets);
  return secrets;
}

std::string withoutSecrets(std::string message, std::string_view conninfo) {
  std::vector<std::string> secrets;
  std::string cleaned = clean(conninfo, secrets);
  if (!secrets.empty()) replaceAll(message, conninfo, cleaned);
  // Longer secrets first: one may contain another (a password and its
  // decoded form).
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) replaceAll(message, secret, kRemoved);
  return message;
}

}  // namespace sorrel
