#include "cmd/sorrel/flag_set.h"

#include "format/quote.h"

namespace sorrel {

namespace {

// The accepted spellings of a boolean flag value.
bool parseBool(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : kTrue) {
    if (text == word) return out = true, true;
  }
  for (const char* word : kFalse) {
    if (text == word) return out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::addString(const std::string& name, std::string* target,
                        const std::string& defaultValue, const std::string& help) {
  *target = defaultValue;
  flags_[name] = Flag{false, target, nullptr, defaultValue, help};
}

void FlagSet::addBool(const std::string& name, bool* target, bool defaultValue,
                      const std::string& help) {
  *target = defaultValue;
  flags_[name] = Flag{true, nullptr, target, defaultValue ? "true" : "false", help};
}

void FlagSet::showDefaultAs(const std::string& name, const std::string& shown) {
  auto it = flags_.find(name);
  if (it != flags_.end() && !it->second.isBool) it->second.defaultText = shown;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.isBool) out += " string";
    out += "\n    \t" + flag.help;
    if (!flag.isBool && !flag.defaultText.empty()) {
      out += " (default " + quoteText(flag.defaultText) + ")";
    } else if (flag.isBool && flag.defaultText == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

Status FlagSet::failWith(const std::string& message) {
  output_ << message << "\n" << usage();
  return fail(message);
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') return Status::OK();
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) return Status::OK();  // "--" ends the flags
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + word);
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        output_ << usage();
        return fail(kHelpRequested);
      }
      return failWith("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      if (!hasValue) {
        *flag.flag = true;
      } else if (!parseBool(value, *flag.flag)) {
        return failWith("invalid boolean value " + quoteText(value) + " for -" + name +
                        ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    *flag.text = value;
  }
  return Status::OK();
}

}  // namespace sorrel
