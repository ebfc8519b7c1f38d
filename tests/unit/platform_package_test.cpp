/*
 * Checks how the path of an executable leads to its package folder, information dictionary and
 * resources, and how property list files are read. It also covers the home folder, the test for
 * executable files and the process arguments. Most inputs are files laid out in a temporary folder
 * that lasts for one test. The others come from the running process itself: its HOME variable, its
 * own executable and its argument list.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/package.h"
#include "temp_folder.h"

namespace plovex {
namespace {

using testing::TempFolder;

// Holds one key for each kind of value to be told apart: string, positive and negative integer,
// real, boolean and array.
const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key><string>Plovex</string>
  <key>PlovexCheckout</key><string>/home/u/src/plovex</string>
  <key>PlovexBun</key><integer>7</integer>
  <key>Negative</key><integer>-3</integer>
  <key>Ratio</key><real>0.5</real>
  <key>Flag</key><true/>
  <key>List</key><array><string>a</string></array>
</dict>
</plist>
)";

TEST(PackageTest, PackageLayoutGivesInformationAndResources) {
  TempFolder folder;
  const std::string exe = folder.write("Plovex.app/Contents/MacOS/Plovex", "", 0755);
  folder.write("Plovex.app/Contents/Info.plist", kInfoPlist);
  folder.makeFolder("Plovex.app/Contents/Resources");

  Package package = packageForExecutable(exe);
  EXPECT_EQ(package.path, folder / "Plovex.app");
  EXPECT_EQ(package.resourcePath, folder / "Plovex.app/Contents/Resources");
  ASSERT_TRUE(package.info);
  // Comparing the whole dictionary also catches surplus keys. The array is expected as a plain
  // PlistOther{}, which says nothing about its elements.
  const InfoDictionary expected = {
      {"CFBundleName", std::string("Plovex")},
      {"PlovexCheckout", std::string("/home/u/src/plovex")},
      {"PlovexBun", std::int64_t{7}},
      {"Negative", std::int64_t{-3}},
      {"Ratio", 0.5},
      {"Flag", true},
      {"List", PlistOther{}},
  };
  EXPECT_EQ(*package.info, expected);
}

TEST(PackageTest, MissingPiecesAreAbsent) {
  TempFolder folder;
  // The folder layout alone decides the package path; the missing Info.plist and Resources only
  // leave their own fields empty.
  const std::string bare = folder.write("Bare.app/Contents/MacOS/Plovex", "", 0755);
  Package package = packageForExecutable(bare);
  EXPECT_EQ(package.path, folder / "Bare.app");
  EXPECT_FALSE(package.info);
  EXPECT_FALSE(package.resourcePath);

  // Not inside Contents/MacOS: the executable's own folder, with nothing else.
  const std::string loose = folder.write("build/Plovex", "", 0755);
  // A decoy: the executable is not in Contents/MacOS, so an Info.plist under a neighbouring
  // Contents folder must not be picked up.
  folder.write("build/Contents/Info.plist", kInfoPlist);
  package = packageForExecutable(loose);
  EXPECT_EQ(package.path, folder / "build");
  EXPECT_FALSE(package.info);
  EXPECT_FALSE(package.resourcePath);
}

TEST(PackageTest, ReadsBinaryPropertyListsAndRejectsOthers) {
  TempFolder folder;
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the string node, so freeing the dictionary below frees both.
  plist_dict_set_item(dict, "PlovexBun", plist_new_string("/opt/bun"));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  plist_free(dict);
  // The length is passed because binary property lists contain zero bytes, at which a plain C
  // string would end.
  folder.write("binary.plist", std::string(data, length));
  std::free(data);

  auto binary = readPlistDictionary(folder / "binary.plist");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->at("PlovexBun"), PlistValue(std::string("/opt/bun")));

  // A valid property list whose root is an array is refused just like garbage, since the caller
  // needs a dictionary.
  folder.write("array.plist", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)");
  folder.write("garbage.plist", "not a property list");
  EXPECT_FALSE(readPlistDictionary(folder / "array.plist"));
  EXPECT_FALSE(readPlistDictionary(folder / "garbage.plist"));
  EXPECT_FALSE(readPlistDictionary(folder / "missing.plist"));
}

TEST(PackageTest, MainPackageIsTheTestExecutablesFolder) {
  Package package = mainPackage();
  // The test program does not sit in a Contents/MacOS folder, so its package is simply the folder
  // that holds it.
  EXPECT_EQ(package.path, std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(HomeDirectoryTest, ComesFromHomeWithoutATrailingSlashElseFromThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied, because the pointer from getenv() may no longer be valid once setenv() changes the
  // variable.
  const std::string original = saved ? saved : "";
  ::setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(homeDirectory(), "/home/someone");
  ::setenv("HOME", "/", 1);
  // The root folder keeps its slash; stripping it would leave an empty path.
  EXPECT_EQ(homeDirectory(), "/");
  ::unsetenv("HOME");
  const std::string fromPasswd = homeDirectory();
  // Put back before the checks, so later tests see the original HOME whatever the outcome here.
  if (saved) ::setenv("HOME", original.c_str(), 1);
  EXPECT_FALSE(fromPasswd.empty());
  EXPECT_EQ(fromPasswd.front(), '/');
}

TEST(ExecutableFileTest, OnlyExecutableRegularFilesCount) {
  TempFolder folder;
  EXPECT_TRUE(isExecutableFile(folder.write("tool", "#!/bin/sh\n", 0755)));
  EXPECT_FALSE(isExecutableFile(folder.write("data", "", 0644)));
  // Folders usually carry execute bits too, so looking at the permission alone would wrongly
  // accept one.
  EXPECT_FALSE(isExecutableFile(folder.makeFolder("folder")));
  EXPECT_FALSE(isExecutableFile(folder / "missing"));
}

TEST(ProcessArgumentsTest, StartWithTheProgramPath) {
  auto args = processArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("plovex_unit_tests"), std::string::npos);
}

}  // namespace
}  // namespace plovex
