#include <iostream>

#include "cmd/sorrel/commands.h"

namespace sorrel {

Status runInit(const Words& args) {
  CommonFlags values;
  auto flags = commonFlags("init", values, std::cerr);
  Status s = flags->parse(args);
  if (!s.ok()) return s;
  auto app = appFromFlags(values);
  if (!app.ok()) return app.status();
  return fail("init is not implemented yet");
}

}  // namespace sorrel
