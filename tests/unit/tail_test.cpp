/*
 * Checks that a Tail keeps only the newest Tail::kLimit bytes, decodes them to valid UTF-8 when
 * read, and collects the output of child processes. The first tests append bytes directly and
 * compare text() with an expected string. The process tests attach a Tail to a shell task before
 * launching it, then use runUntil to wait for the expected text. Where timing matters, the child
 * loops until a "go" file exists, so the test decides when the late output is written.
 */
#include "server/tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;

// Bytes that differ from their neighbours, so a wrong cut shows.
std::string pattern(std::size_t size, std::size_t offset = 0) {
  std::string out(size, '\0');
  // The offset continues the alphabet across chunks: pattern(3, 25) gives "zab".
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
  return out;
}

struct BoundCase {
  const char* name;
  std::vector<std::size_t> chunks;  // sizes of successive appends of one running pattern
};

// The leading :: is needed because plovex::testing, from temp_folder.h, would otherwise be found
// first.
class TailBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(TailBound, KeepsTheLast16384BytesInOrder) {
  auto tail = Tail::create();
  // Unbounded copy of everything appended, from which the expected tail is cut.
  std::string all;
  for (std::size_t size : GetParam().chunks) {
    const std::string chunk = pattern(size, all.size());
    tail->append(chunk);
    all += chunk;
  }
  // Taking the smaller size keeps the subtraction below from wrapping on short input. For chunks
  // 16384 and 1, all holds 16385 bytes, so the expected text starts at index 1.
  const std::size_t kept = std::min(all.size(), Tail::kLimit);
  EXPECT_EQ(tail->text(), all.substr(all.size() - kept));
}

// The sizes sit on both sides of the limit. In many_small_chunks, 21003 bytes arrive and 4619 must
// go, so the cut lands inside the first chunk; small includes an empty append.
INSTANTIATE_TEST_SUITE_P(Cases, TailBound,
                         ::testing::Values(BoundCase{"exactly_16384", {16384}},
                                           BoundCase{"16385_in_one_chunk", {16385}},
                                           BoundCase{"16384_then_one_more", {16384, 1}},
                                           BoundCase{"one_chunk_of_20000", {20000}},
                                           BoundCase{"many_small_chunks", {7000, 7000, 7000, 3}},
                                           BoundCase{"small", {5, 0, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tail, NewAndClearedTailsAreEmpty) {
  auto tail = Tail::create();
  EXPECT_EQ(tail->text(), "");
  tail->append("some output\n");
  tail->clear();
  EXPECT_EQ(tail->text(), "");
  tail->append("after");
  EXPECT_EQ(tail->text(), "after");
}

TEST(Tail, CutInsideAMultiByteCharacterShowsReplacementThenTheRest) {
  auto tail = Tail::create();
  std::string euros;
  // The limit is 16384, so two bytes must go, leaving 1 + 5461 * 3 bytes.
  for (int i = 0; i < 5462; ++i) euros += "\u20AC";  // 3 bytes each: 16386 bytes
  tail->append(euros);
  // Two bytes of the first character are cut off; its last byte stands alone.
  std::string expected = "\uFFFD";
  for (int i = 0; i < 5461; ++i) expected += "\u20AC";
  EXPECT_EQ(tail->text(), expected);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class TailDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TailDecoding, InvalidSequencesBecomeReplacementCharacters) {
  auto tail = Tail::create();
  tail->append(GetParam().bytes);
  EXPECT_EQ(tail->text(), GetParam().text);
}

// A cut-off but so far valid prefix such as E2 82 gives one replacement, while bytes that can't
// begin or continue a character give one each: ED can't be followed by A0, so that case yields
// three. Literals are split after \xFF and \xAF because a following hex digit would join the
// escape. The NUL case passes a length, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TailDecoding,
    ::testing::Values(
        DecodeCase{"valid_multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\u00E9 \U0001F600"},
        DecodeCase{"invalid_byte_between_text",
                   "ab\xFF"
                   "cd",
                   "ab\uFFFDcd"},
        DecodeCase{"two_invalid_bytes",
                   "a\xC0\xAF"
                   "b",
                   "a\uFFFD\uFFFDb"},
        DecodeCase{"stray_continuation_byte", "x\x80y", "x\uFFFDy"},
        DecodeCase{"truncated_at_the_end", "ok\xE2\x82", "ok\uFFFD"},
        DecodeCase{"truncated_before_ascii", "\xE2\x82z", "\uFFFDz"},
        DecodeCase{"surrogate_encoding", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"above_unicode_range", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"nul_is_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

class TailFromProcess : public ::testing::Test {
 protected:
  void SetUp() override { mainQueue().bindToCurrentThread(); }

  static std::shared_ptr<Process> shell(const std::string& script) {
    auto task = Process::create();
    task->setExecutable("/bin/sh");
    task->setArguments({"-c", script});
    return task;
  }
};

TEST_F(TailFromProcess, StdoutAndStderrInterleaveInArrivalOrder) {
  auto tail = Tail::create();
  auto task = shell("printf o1; printf e1 >&2; printf o2; printf e2 >&2; printf o3");
  tail->attach(*task);
  ASSERT_EQ(task->launch(), std::nullopt);
  // The wait ends as soon as the text matches; on timeout the text received so far is printed.
  EXPECT_TRUE(runUntil([&] { return tail->text() == "o1e1o2e2o3"; }, 10s)) << tail->text();
  task->waitUntilExit();
}

TEST_F(TailFromProcess, AnEarlierPipeKeepsFeedingAfterClearUntilItsEnd) {
  testing::TempFolder folder;
  const std::string go = folder / "go";
  auto tail = Tail::create();
  auto earlier =
      shell("printf first; while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf late");
  tail->attach(*earlier);
  ASSERT_EQ(earlier->launch(), std::nullopt);
  // "first" must have arrived before the clear, or it could land afterwards and the text would
  // never equal just "late".
  ASSERT_TRUE(runUntil([&] { return tail->text() == "first"; }, 10s));

  // A new launch clears the buffer and forgets the earlier task.
  tail->clear();
  // Drops the test's own handle while the child is still looping, so "late" has to arrive without
  // it.
  earlier.reset();
  folder.write("go", "");
  EXPECT_TRUE(runUntil([&] { return tail->text() == "late"; }, 10s)) << tail->text();
}

TEST_F(TailFromProcess, OutputAfterTheTailIsGoneIsDropped) {
  testing::TempFolder folder;
  const std::string go = folder / "go";
  auto tail = Tail::create();
  auto task = shell("while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf late");
  tail->attach(*task);
  ASSERT_EQ(task->launch(), std::nullopt);
  // The pipe's handler holds the Tail weakly: once the last owner lets go it is gone, and
  // what the child writes afterwards has nowhere to go.
  const std::weak_ptr<Tail> weak = tail;
  // Must come before the go file is written, so that the child prints only once the Tail is gone.
  tail.reset();
  EXPECT_TRUE(weak.expired());
  folder.write("go", "");
  EXPECT_TRUE(task->waitUntilExit(10.0));
  // The script's status is that of its last command, so zero also means the final printf
  // succeeded.
  EXPECT_EQ(task->terminationStatus(), 0);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace plovex
