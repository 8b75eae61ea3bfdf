// The files of the workspace browser (server/ui/), built into the binary by
// server/embed_ui.cmake so the page needs nothing from the disk or the network.
#pragma once

#include <span>
#include <string_view>

namespace sorrel {

struct UiAsset {
  // The file's name in server/ui/, such as "app.js".
  std::string_view name;
  std::string_view bytes;
};

// Every file of server/ui/, in name order.
std::span<const UiAsset> uiAssets();

}  // namespace sorrel
