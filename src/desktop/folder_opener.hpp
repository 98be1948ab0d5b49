#pragma once

// Showing a folder in the system's file manager. One backend per platform (folder_opener_xdg.cpp here: `gio
// open`, or `xdg-open` where gio is missing).

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vessiq::desktop {

/// The program that shows a folder, and the arguments before the folder's path.
struct FolderOpener {
  std::filesystem::path program;
  std::vector<std::string> args;

  /// `gio open` when gio is installed, else `xdg-open`; an empty program when neither is.
  static FolderOpener system_default();
};

/// Runs the opener on the folder and waits for it; an error carries its exit status and its error output.
/// Blocks.
Result<void> open_folder(const FolderOpener& opener, const std::filesystem::path& folder);

}  // namespace vessiq::desktop
