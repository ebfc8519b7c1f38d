/*
 * Turns a data folder into an application id by normalising its path to one text and comparing or
 * hashing that text, so "data" and "./data/" give the same id.
 */
#include "app/instance_id.h"

#include <glib.h>

#include <filesystem>
#include <memory>

namespace plovex {

namespace {

std::string absoluteFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path path = fs::weakly_canonical(fs::absolute(folder, error), error);
  // When links cannot be resolved, the path is only tidied as text, so "a/../b" still becomes "b".
  if (error) path = fs::absolute(folder, error).lexically_normal();
  // A trailing slash would change the hash; the length test below keeps "/" itself.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string applicationIdFor(const std::string& dataDir, const std::string& defaultDataDir) {
  const std::string folder = absoluteFolder(dataDir);
  if (folder == absoluteFolder(defaultDataDir)) return kDefaultApplicationId;
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                  reinterpret_cast<const guchar*>(folder.data()), folder.size()),
      &g_free);
  // A bus name element may not begin with a digit; 64 bits of the hash tell folders apart.
  return std::string(kDefaultApplicationId) + ".Data_" + std::string(digest.get(), 16);
}

}  // namespace plovex
