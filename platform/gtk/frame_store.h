#pragma once

#include <optional>
#include <string>

namespace plovex {

// A window frame saved under an autosave name: position and size, in
// $XDG_STATE_HOME/plovex/<name>.frame (default ~/.local/state).
struct SavedFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SavedFrame&) const = default;
};

std::string frameFilePath(const std::string& autosaveName);
std::optional<SavedFrame> loadFrame(const std::string& autosaveName);
void saveFrame(const std::string& autosaveName, const SavedFrame& frame);

}  // namespace plovex
