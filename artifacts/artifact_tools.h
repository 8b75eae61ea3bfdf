// Tool handlers for the artifact store and its links.
// Each handler reads its argument object and returns a result value or an error text.
#pragma once

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

Result<Value> storeArtifact(App& app, Object& args);
Result<Value> searchArtifacts(App& app, Object& args);
Result<Value> getArtifact(App& app, Object& args);
Result<Value> updateArtifact(App& app, Object& args);
Result<Value> linkArtifact(App& app, Object& args);

}  // namespace sorrel
