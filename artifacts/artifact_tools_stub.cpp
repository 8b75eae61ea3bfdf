/*
 * Defines the five artifact handlers so that each fails at once with a text naming the handler,
 * leaving both the app and the argument object unread.
 */
#include "artifacts/artifact_tools.h"

namespace sorrel {

Result<Value> storeArtifact(App&, Object&) { return fail("not implemented yet: storeArtifact"); }
Result<Value> searchArtifacts(App&, Object&) { return fail("not implemented yet: searchArtifacts"); }
Result<Value> getArtifact(App&, Object&) { return fail("not implemented yet: getArtifact"); }
Result<Value> updateArtifact(App&, Object&) { return fail("not implemented yet: updateArtifact"); }
Result<Value> linkArtifact(App&, Object&) { return fail("not implemented yet: linkArtifact"); }

}  // namespace sorrel
