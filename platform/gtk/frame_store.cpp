/*
 * Keeps each window frame as one line of four integers, such as "10 20 800 600", in a file named
 * after its autosave name. Loading and saving share frameFilePath, so they agree on the place, and
 * a failed save is not reported.
 */
#include "platform/gtk/frame_store.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>

#include "platform/gtk/gobject_ptr.h"

namespace plovex {
namespace {

std::string stateDirectory() {
  // Read afresh rather than through g_get_user_state_dir, which caches the first answer.
  const char* state = g_getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored, as the base directory specification asks.
  if (state != nullptr && g_path_is_absolute(state)) return state;
  return std::string(g_get_home_dir()) + "/.local/state";
}

}  // namespace

std::string frameFilePath(const std::string& autosaveName) {
  return stateDirectory() + "/plovex/" + autosaveName + ".frame";
}

std::optional<SavedFrame> loadFrame(const std::string& autosaveName) {
  gchar* contents = nullptr;
  if (!g_file_get_contents(frameFilePath(autosaveName).c_str(), &contents, nullptr, nullptr)) {
    return std::nullopt;
  }
  GCharPtr owned(contents);
  SavedFrame frame;
  // "10 20 800" yields three numbers and "10 20 0 600" a zero width; both count as no saved frame.
  // Negative positions are accepted.
  if (std::sscanf(contents, "%d %d %d %d", &frame.x, &frame.y, &frame.width, &frame.height) != 4 ||
      frame.width <= 0 || frame.height <= 0) {
    return std::nullopt;
  }
  return frame;
}

void saveFrame(const std::string& autosaveName, const SavedFrame& frame) {
  const std::string path = frameFilePath(autosaveName);
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  g_mkdir_with_parents(folder.get(), 0700);
  GCharPtr text(g_strdup_printf("%d %d %d %d\n", frame.x, frame.y, frame.width, frame.height));
  g_file_set_contents(path.c_str(), text.get(), -1, nullptr);  // atomic replace
}

}  // namespace plovex
