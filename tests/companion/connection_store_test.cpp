// The saved list of connections: ids that survive restarts without being derivable from a path,
// saves that either land on disk or fail loudly, and no debris from interrupted saves.
#include "companion/connection_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "companion/api_error.h"
#include "companion/ason.h"
#include "support.h"

namespace plovex::test {
namespace {

namespace fs = std::filesystem;

// Sorted, because directory_iterator gives names in no particular order and the tests compare
// whole lists.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each ConnectionStore here is a temporary that is gone at the end of its statement, so the next
// one has to start from the files in the folder, as after a restart.
TEST(ConnectionIds, StayWithTheirDataFolderAcrossRestartsButDifferBetweenFolders) {
  TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string path = "/srv/db/app.db";

  const std::string id = ConnectionStore(a).open(path);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_EQ(ConnectionStore(a).open(path), id) << "kept in the list";
  // With the list gone but the key file left, an equal id can come only from the key and the path.
  // That is why folder b, with a key of its own, gives another id for the same path.
  fs::remove(a + "/connections.json");
  EXPECT_EQ(ConnectionStore(a).open(path), id) << "derived again from the folder's key";
  EXPECT_NE(ConnectionStore(b).open(path), id) << "another folder has another key";

  struct stat st {};
  ASSERT_EQ(::stat((a + "/connection-id.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write the
  // key, nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(st.st_size, 32);
}

// An id from the saved list is used as it stands, even when it is not 12 hex digits like
// deep-link-id. The open below saves the list, and the last check reads it with a new store to
// show that the ids came through that save.
TEST(ConnectionIds, IdsSavedBeforeKeepWorkingForTheirPaths) {
  TempDir tmp;
  writeFile(tmp / "connections.json", R"({"connections":[
    {"id":"0123456789ab","path":"/srv/old.db","lastOpened":5},
    {"id":"deep-link-id","path":"/srv/other.db","lastOpened":7}]})");
  ConnectionStore store(tmp.path());
  EXPECT_EQ(store.open("/srv/old.db"), "0123456789ab");
  ASSERT_TRUE(store.find("deep-link-id"));
  EXPECT_EQ(store.find("deep-link-id")->path, "/srv/other.db");
  EXPECT_EQ(ConnectionStore(tmp.path()).find("0123456789ab")->path, "/srv/old.db");
}

TEST(ConnectionStoreFiles, TemporariesOfInterruptedSavesAreRemovedAtStart) {
  TempDir tmp;
  // A leftover is one of the store's own file names followed by .tmp. and two numbers. notes.tmp.1
  // has another name in front and connections.json.tmp. has no numbers, so both have to stay. The
  // expected connection-id.key is the one the store creates at this start.
  for (const char* name : {"connections.json.tmp.123.456", "connection-id.key.tmp.9.9",
                           "connections.json", "notes.tmp.1", "connections.json.tmp."}) {
    writeFile(tmp / name, "{}");
  }
  ConnectionStore store(tmp.path());
  EXPECT_EQ(namesIn(tmp.path()),
            (std::vector<std::string>{"connection-id.key", "connections.json",
                                      "connections.json.tmp.", "notes.tmp.1"}));
}

TEST(ConnectionStoreFiles, AChangeThatCannotBeSavedFailsAndIsNotKept) {
  TempDir tmp;
  TinyFilesystem disk(tmp / "data");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  ConnectionStore store(tmp / "data");
  // Saved while there is room, so that the failing changes below have a list on disk to be
  // measured against.
  const std::string kept = store.open("/srv/kept.db");

  disk.fill();
  const std::string added = "/srv/added.db";
  try {
    store.open(added);
    FAIL() << "a save on a full disk succeeded";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 507);
    EXPECT_STREQ(e.what(), kDiskFullMessage);
  }
  // Removing an entry also needs a save, so it has to fail and leave the entry in the list, just
  // like the failed addition.
  EXPECT_THROW(store.forget(kept), ApiError);
  ASSERT_EQ(store.list().size(), 1u) << "the list shows what is on disk";
  EXPECT_EQ(store.list()[0].id, kept);
  // ballast is the one name that is not the store's; a temporary left by a failed save would show
  // up as a further name.
  EXPECT_EQ(namesIn(tmp / "data"),
            (std::vector<std::string>{"ballast", "connection-id.key", "connections.json"}));

  disk.release();
  const std::string id = store.open(added);
  // A new store reads the folder afresh, so finding the id proves that the later save reached the
  // disk.
  EXPECT_TRUE(ConnectionStore(tmp / "data").find(id));
}

TEST(ConnectionStoreFiles, AChangeInAFolderThatWentAwayFails) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  fs::create_directories(dir);
  ConnectionStore store(dir);
  // The folder vanishes after the store has started, so the store cannot notice it until it saves.
  // It has to answer 500, not 507, and take the entry back out of its list in memory.
  fs::remove_all(dir);
  try {
    store.open("/srv/a.db");
    FAIL() << "a save into a missing folder succeeded";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_TRUE(store.list().empty());
}

TEST(ConnectionStoreFiles, OpenFileOnAFullDiskAnswers507AndListsOnlyWhatWasSaved) {
  TempDir tmp;
  TinyFilesystem disk(tmp / "data");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // The databases lie beside the small file system, not on it, so filling that one hits the saved
  // list and not the files being opened.
  for (const char* name : {"a.db", "b.db"}) execSql(tmp / name, "CREATE TABLE t (x)");
  Server server(tmp / "data");
  const std::string a = server.open(tmp / "a.db");
  // Gives the ids in the order the server lists them, which is latest opened first, as the last
  // check shows.
  auto listed = [&] {
    auto c = server.client();
    const auto res = c.Get("/api/connections");
    std::vector<std::string> ids;
    if (!res) return ids;
    const auto body = nlohmann::json::parse(res->body);
    for (const auto& e : body["connections"]) ids.push_back(e["id"]);
    return ids;
  };

  disk.fill();
  auto c = server.client();
  // Posted by hand, because the test needs the status and the error text of a request that is
  // meant to fail.
  const auto res = c.Post("/api/connections/open-file", writeAson({{"path", tmp / "b.db"}}),
                          "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 507);
  EXPECT_EQ(parseAson(res->body).fields.at("error"), kDiskFullMessage);
  EXPECT_EQ(listed(), std::vector<std::string>{a});

  disk.release();
  const std::string b = server.open(tmp / "b.db");
  EXPECT_EQ(listed(), (std::vector<std::string>{b, a}));
}

// A list the server cannot use is kept aside as it was and said, and only then is a new one
// started: never read as empty and overwritten by the next open, nor the end of the server.
TEST(ConnectionStoreFiles, AListThatCannotBeUsedIsSetAsideBeforeANewOneStarts) {
  const std::string whole =
      R"({"connections":[{"id":"0123456789ab","path":"/srv/a.db","lastOpened":5}]})";
  // The first two are not valid JSON; cutting 9 characters ends the text inside the name
  // lastOpened. The others parse but have the wrong shape, and all of them have to be treated
  // alike.
  const std::pair<const char*, std::string> cases[] = {
      {"a trailing comma",
       R"({"connections":[{"id":"0123456789ab","path":"/srv/a.db","lastOpened":5},]})"},
      {"cut short", whole.substr(0, whole.size() - 9)},
      {"a field of the wrong type",
       R"({"connections":[{"id":"0123456789ab","path":"/srv/a.db","lastOpened":"May"}]})"},
      {"an entry without its path", R"({"connections":[{"id":"0123456789ab"}]})"},
      {"not an object", "[]"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    writeFile(tmp / "connections.json", content);
    ConnectionStore store(tmp.path());
    EXPECT_TRUE(store.list().empty());
    std::vector<std::string> aside;
    for (const auto& n : namesIn(tmp.path())) {
      if (n.rfind("connections.json.unreadable-", 0) == 0) aside.push_back(n);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(connections\.json\.unreadable-\d{8}-\d{6})")))
        << aside[0];
    ASSERT_EQ(store.notices().size(), 1u);
    EXPECT_NE(store.notices()[0].find(tmp / aside[0]), std::string::npos) << store.notices()[0];

    store.open("/srv/b.db");
    EXPECT_EQ(readFile(tmp / aside[0]), content) << "kept as it was after the next save";
    // The next start finds a good list and has nothing to say: the notice belongs to the start
    // that set the file aside.
    ConnectionStore again(tmp.path());
    EXPECT_EQ(again.list().size(), 1u);
    EXPECT_TRUE(again.notices().empty());
  }
}

// The server says so in its output when it starts, and the start page is told by the list.
TEST(ConnectionStoreFiles, AListSetAsideIsSaidInTheServersOutputAndTheConnectionList) {
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data);
  writeFile(data + "/connections.json", R"({"connections":[{"id":"a","path":"/x.db"},]})");
  // The shell joins the error output to the standard output, so that child reads both from one
  // place. exec puts the server in the shell's own process, so the signal at the end reaches the
  // server itself.
  Child child({"/bin/sh", "-c", "exec \"$0\" serve --data \"$1\" 2>&1", kServerBinary, data});
  std::string said, address;
  // Reads up to the line with the address and keeps what came before it, which is where the
  // message has to be. If the server ends early the loop ends too, and the empty address fails
  // below.
  while (const auto line = child.readLine()) {
    if (line->rfind("http://", 0) == 0) {
      address = *line;
      break;
    }
    said += *line + "\n";
  }
  ASSERT_FALSE(address.empty()) << said;
  EXPECT_NE(said.find("could not be read"), std::string::npos) << said;
  EXPECT_NE(said.find(data + "/connections.json.unreadable-"), std::string::npos) << said;

  httplib::Client c(address);
  const auto res = c.Get("/api/connections");
  ASSERT_TRUE(res);
  const auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["connections"], nlohmann::json::array());
  ASSERT_EQ(body["notices"].size(), 1u) << res->body;
  EXPECT_NE(body["notices"][0].get<std::string>().find(data + "/connections.json.unreadable-"),
            std::string::npos);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace plovex::test
