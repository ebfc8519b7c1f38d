/*
 * Pins how a command line and a package's info keys become the data folder, the arguments passed
 * on, the files to open, the application id and the launch settings. The argument functions are
 * driven by tables of plain strings. The package tests put a server file into a temporary package
 * and compute settings from it. The process-wide settings can be fixed just once, so those tests
 * run in death-test child processes and leave this process untouched.
 */
#include "app/launch_settings.h"
#include "app/instance_id.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace plovex {
namespace {

using Args = std::vector<std::string>;

// The name goes into the test's own name, so it must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
struct DataCase {
  const char* name;
  Args arguments;
  std::optional<std::string> folder;  // absent: the default folder, no arguments passed on
};

class DataArgument : public ::testing::TestWithParam<DataCase> {};

// Both functions must agree on one folder: whatever dataDir() picks, dataArgs() passes on as
// exactly one "--data" pair. For "-x --data /d y" that is {"--data", "/d"}; the other words are
// not passed on.
TEST_P(DataArgument, FolderAndArgumentsFollowTheFirstDataOption) {
  const DataCase& c = GetParam();
  const std::string home = "/home/u";
  if (c.folder) {
    EXPECT_EQ(dataDir(c.arguments, home), *c.folder);
    EXPECT_EQ(dataArgs(c.arguments), (Args{"--data", *c.folder}));
  } else {
    EXPECT_EQ(dataDir(c.arguments, home), "/home/u/.plovex/data");
    EXPECT_EQ(dataArgs(c.arguments), Args{});
  }
}

// The word after the first "--data" is taken as it stands, even if it is empty, starts with a dash
// or is "--data" again. The scan begins at element 0, so {"--data", "/d"} gives "/d". A "--data"
// with nothing behind it counts as absent, which gives the default folder and no arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataArgument,
    ::testing::Values(
        DataCase{"no_option", {"/app/Plovex"}, std::nullopt},
        DataCase{"no_arguments_at_all", {}, std::nullopt},
        DataCase{"option_first", {"/app/Plovex", "--data", "/d"}, "/d"},
        DataCase{"option_among_others", {"/app/Plovex", "-x", "--data", "/d", "y"}, "/d"},
        DataCase{"option_last", {"/app/Plovex", "a", "--data"}, std::nullopt},
        DataCase{"given_twice_first_wins", {"/app/Plovex", "--data", "/1", "--data", "/2"}, "/1"},
        DataCase{"followed_by_option_itself", {"/app/Plovex", "--data", "--data", "/2"}, "--data"},
        DataCase{"joined_with_equals_not_recognised", {"/app/Plovex", "--data=/d"}, std::nullopt},
        DataCase{"case_matters", {"/app/Plovex", "--DATA", "/d"}, std::nullopt},
        DataCase{"empty_folder", {"/app/Plovex", "--data", ""}, ""},
        DataCase{"relative_folder", {"/app/Plovex", "--data", "rel/dir"}, "rel/dir"},
        DataCase{"folder_beginning_with_dash", {"/app/Plovex", "--data", "-x"}, "-x"},
        DataCase{"program_path_itself", {"--data", "/d"}, "/d"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ahead of a "--", each "--data" takes the next word with it and other words with a dash are
// dropped, except a lone "-", which is a file. The first "--" is dropped and makes the rest files,
// dashes included. The exception is the first "--data" pair of the whole line: it names the folder
// even behind "--", so it is left out of the files there too.
TEST(FileArguments, AreTheArgumentsThatAreNeitherOptionsNorTheDataFolder) {
  struct Case {
    Args arguments;
    Args files;
  } cases[] = {
      {{"/app/Plovex"}, {}},
      {{"/app/Plovex", "a.db", "b.db"}, {"a.db", "b.db"}},
      {{"/app/Plovex", "--data", "/d", "a.db"}, {"a.db"}},
      {{"/app/Plovex", "a.db", "--data"}, {"a.db"}},  // a trailing --data: no folder, no file
      {{"/app/Plovex", "--data", "/1", "--data", "/2", "a.db"}, {"a.db"}},
      {{"/app/Plovex", "--data", "--data", "a.db"}, {"a.db"}},  // the folder is "--data"
      {{"/app/Plovex", "--verbose", "-x", "a.db", "--data=/d"}, {"a.db"}},
      {{"/app/Plovex", "-", "a.db"}, {"-", "a.db"}},
      {{"/app/Plovex", "--", "-x.db", "--", "--verbose"}, {"-x.db", "--", "--verbose"}},
      {{"/app/Plovex", "--", "--data", "/d", "a.db"}, {"a.db"}},  // the scan takes /d
      {{"/app/Plovex", "--data", "/d", "--", "--data", "x"}, {"--data", "x"}},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the trace is what tells which argument list failed.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(fileArguments(c.arguments), c.files);
  }
}

// The id must depend on the folder, not on its spelling, since two ids for one folder would count
// as two applications. Nothing in this test creates the default folder, so its spellings have to
// match without it being on disk.
TEST(InstanceId, OneFolderOneIdAndTheDefaultFolderKeepsTheDesktopId) {
  testing::TempFolder root;
  const std::string home = root.path();
  const std::string byDefault = home + "/.plovex/data";
  std::filesystem::create_directories(root / "other");
  std::filesystem::create_directory_symlink(root / "other", root / "link");

  // A trailing slash, a "." step and a ".." step through a folder this test never makes all lead
  // to the same default folder.
  for (const std::string& folder : {byDefault, byDefault + "/", home + "/.plovex/./data",
                                    home + "/x/../.plovex/data"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(applicationIdFor(folder, byDefault), "io.plovex.Plovex");
  }

  const std::string other = applicationIdFor(root / "other", byDefault);
  // rfind() with position 0 can match only at the start, so this is a prefix test: the desktop id,
  // a dot, then a part belonging to the folder.
  EXPECT_EQ(other.rfind("io.plovex.Plovex.", 0), 0u) << other;
  EXPECT_NE(other, "io.plovex.Plovex");
  // GApplication uses its id as a D-Bus name, so the part derived from the folder has to keep to
  // the rules of both.
  EXPECT_TRUE(g_application_id_is_valid(other.c_str())) << other;
  EXPECT_TRUE(g_dbus_is_name(other.c_str())) << other;
  EXPECT_EQ(applicationIdFor(root / "link", byDefault), other);  // the same folder
  EXPECT_EQ(applicationIdFor(root / "other/", byDefault), other);
  EXPECT_NE(applicationIdFor(root / "other2", byDefault), other);  // not there yet: its own

  // A relative folder is the folder it names from the current folder.
  const auto cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process. It is put back below, or later tests would
  // resolve relative paths from here; the checks in between are EXPECTs, so a failed one still
  // reaches that line.
  std::filesystem::current_path(root.path());
  EXPECT_EQ(applicationIdFor("other", byDefault), other);
  EXPECT_EQ(applicationIdFor(".plovex/data", byDefault), "io.plovex.Plovex");
  std::filesystem::current_path(cwd);
}

// LaunchSettings holds a function that yields the arguments, not a copy of them, so a change made
// after the settings were built shows in the next call.
TEST(LaunchSettingsData, ReadsTheArgumentsAfreshOnEveryCall) {
  LaunchSettings settings;
  settings.home = "/home/u";
  Args arguments = {"/app/Plovex"};
  // Captured by reference, so the assignment below changes what the settings see.
  settings.arguments = [&] { return arguments; };
  EXPECT_EQ(settings.dataDir(), "/home/u/.plovex/data");
  EXPECT_EQ(settings.dataArgs(), Args{});
  arguments = {"/app/Plovex", "--data", "/x"};
  EXPECT_EQ(settings.dataDir(), "/x");
  EXPECT_EQ(settings.dataArgs(), (Args{"--data", "/x"}));
}

// GoogleTest builds a new fixture object for each test, so a server written by one test goes into
// that test's own package member.
class ComputeLaunchSettings : public ::testing::Test {
 protected:
  testing::TempFolder package;
  const std::string home = "/home/u";

  // Only describes the package by its paths; a test that wants a server must write it before it
  // computes the settings. Passing nullopt stands for a package without an info dictionary.
  Package packageWith(std::optional<InfoDictionary> info) const {
    return Package{package.path(), std::move(info), package.path() + "/Contents/Resources"};
  }
};

TEST_F(ComputeLaunchSettings, WithoutPackagedServerOrKeysIsDevelopmentWithDefaults) {
  const LaunchSettings s = computeLaunchSettings(packageWith(std::nullopt), home);
  // An absent dictionary turns into an empty one, so readers of the settings have no second
  // "missing" case to handle.
  EXPECT_TRUE(s.info.empty());
  EXPECT_EQ(s.bundledServer, std::nullopt);
  EXPECT_EQ(s.checkout, "/home/u/.plovex");
  EXPECT_EQ(s.bun, "/home/u/.bun/bin/bun");
  EXPECT_EQ(s.startWait, 15.0);
  EXPECT_EQ(s.packagePath, package.path());
  EXPECT_EQ(s.resourcePath, package.path() + "/Contents/Resources");
  EXPECT_EQ(s.home, home);
}

// The file on disk alone decides for production. Mode 0755 matters here, as the next test shows
// with the same file at 0644.
TEST_F(ComputeLaunchSettings, ExecutablePackagedServerMeansProductionEvenWithDevelopmentKeys) {
  const std::string server = package.write("Contents/MacOS/plovex-server", "#!/bin/sh\n", 0755);
  const InfoDictionary info = {{"PlovexCheckout", std::string("/src/plovex")},
                               {"PlovexBun", std::string("/opt/bun")}};
  const LaunchSettings s = computeLaunchSettings(packageWith(info), home);
  // The full path of the server, not just a flag that one was found.
  EXPECT_EQ(s.bundledServer, server);
  EXPECT_EQ(s.info, info);
  // The keys are read all the same; the server command ignores them in production.
  EXPECT_EQ(s.checkout, "/src/plovex");
  EXPECT_EQ(s.bun, "/opt/bun");
}

TEST_F(ComputeLaunchSettings, ServerThatIsNotExecutableMeansDevelopment) {
  package.write("Contents/MacOS/plovex-server", "#!/bin/sh\n", 0644);
  EXPECT_EQ(computeLaunchSettings(packageWith(std::nullopt), home).bundledServer, std::nullopt);
}

// Folders usually carry the execute bit as well, so a check of permissions alone would take this
// one for a server.
TEST_F(ComputeLaunchSettings, ServerThatIsAFolderMeansDevelopment) {
  package.makeFolder("Contents/MacOS/plovex-server");
  EXPECT_EQ(computeLaunchSettings(packageWith(std::nullopt), home).bundledServer, std::nullopt);
}

// The number and the boolean are not turned into text such as "42"; each key falls back to its
// default.
TEST_F(ComputeLaunchSettings, KeysOfAnotherTypeThanStringCountAsMissing) {
  const InfoDictionary info = {{"PlovexCheckout", std::int64_t{42}}, {"PlovexBun", true}};
  const LaunchSettings s = computeLaunchSettings(packageWith(info), home);
  EXPECT_EQ(s.checkout, "/home/u/.plovex");
  EXPECT_EQ(s.bun, "/home/u/.bun/bin/bun");
}

// The tilde, the ".." and the trailing slash all stay in the path. An empty string is a value too:
// it does not bring back the default under the home folder.
TEST_F(ComputeLaunchSettings, StringKeysAreUsedUnchanged) {
  const InfoDictionary info = {{"PlovexCheckout", std::string("~/src/../plovex/")},
                               {"PlovexBun", std::string("")}};
  const LaunchSettings s = computeLaunchSettings(packageWith(info), home);
  EXPECT_EQ(s.checkout, "~/src/../plovex/");
  EXPECT_EQ(s.bun, "");
}

using LaunchSettingsDeathTest = ::testing::Test;

// Only the second call may end the process, and the text on stderr must match, so dying for some
// other reason does not pass.
TEST_F(LaunchSettingsDeathTest, FixingTwiceIsAProgrammingError) {
  // In this style the child starts the test program anew and runs just this test, instead of going
  // on from a fork that may have copied locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fixLaunchSettings(LaunchSettings{});
        fixLaunchSettings(LaunchSettings{});
      },
      "fixed twice");
}

// There is no fallback to default settings: reading too early ends the process with a message.
TEST_F(LaunchSettingsDeathTest, ReadingBeforeFixingIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(launchSettings(), "before they were fixed");
}

// Exit code 7 differs from both a normal exit and the failure code 1, so only a read-back of the
// same checkout can produce it.
TEST_F(LaunchSettingsDeathTest, FixedSettingsAreReadBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so the settings of this test process stay unfixed.
  EXPECT_EXIT(
      {
        LaunchSettings settings;
        settings.checkout = "/fixed/checkout";
        fixLaunchSettings(settings);
        std::exit(launchSettings().checkout == "/fixed/checkout" ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace plovex
