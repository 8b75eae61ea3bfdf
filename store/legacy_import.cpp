#include "store/legacy_import.h"

#include "store/app.h"

namespace sorrel {

Status importLegacyJSON(App& app) {
  (void)app;
  return Status::OK();
}

}  // namespace sorrel
