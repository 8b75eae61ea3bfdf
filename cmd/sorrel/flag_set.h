// Command-line flags in the conventional single-dash syntax: "-name value",
// "-name=value", "--name", booleans set by bare name or "-name=true". Parsing
// stops at the first word that is not a flag, or after "--".
//
// Written by hand because the usage listing and the messages are part of the
// command's interface and must read exactly so.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "format/result.h"

namespace sorrel {

inline constexpr char kHelpRequested[] = "flag: help requested";

class FlagSet {
 public:
  // `output` receives the problem messages and the usage listing.
  FlagSet(std::string name, std::ostream& output);

  void addString(const std::string& name, std::string* target, const std::string& defaultValue,
                 const std::string& help);
  void addBool(const std::string& name, bool* target, bool defaultValue, const std::string& help);
  // Shows `shown` as the default of the text flag `name` in the usage
  // listing, in place of its value: for a default that may hold a secret.
  void showDefaultAs(const std::string& name, const std::string& shown);

  // Sets the flags named in `args`. A problem is written to the output with the
  // usage listing and returned; -h and -help return kHelpRequested.
  Status parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and every flag in name order with its help and default.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool;
    std::string* text;
    bool* flag;
    std::string defaultText;
    std::string help;
  };

  Status failWith(const std::string& message);

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag> flags_;
};

}  // namespace sorrel
