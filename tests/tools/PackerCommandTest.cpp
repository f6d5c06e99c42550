// packer's refusals of a built-in command line the program could not run as
// written: one longer than the program takes (every run would end "31 -
// Error: Unable to read contents from specified file."), one with a control
// character (a newline that echo added would end every run with "Unknown
// command or option : /n") and one that gives an empty word (every run would
// end "Unknown command or option : "). A refused line writes no program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

// packer copies the program as it is: any bytes serve.
constexpr char kProgram[] = "a program";

// Words separated by single blanks, exactly length characters long.
std::string WordsOfLength(size_t length) {
  std::string words;
  while (words.size() < length) {
    words += "/b ";
  }
  words.resize(length);
  if (words.back() == ' ') {
    words.back() = 'b';
  }
  return words;
}

TEST(PackerCommand, CommandLineTheProgramCannotRunIsRefused) {
  const std::string kCompressed = std::string(KIV_FIXTURE_DIR) + "/efi-compress/";
  const struct {
    const char* Name;
    std::string Text;        // the @CMD file (plain)
    const char* Compressed;  // or a compressed stream of the fixtures
    const char* Fault;       // the refusal's reason; null: packed
  } cases[] = {
      {"at the limit", WordsOfLength(254), nullptr, nullptr},
      {"one over the limit", WordsOfLength(255), nullptr, "255 bytes, longer than the 254 a program takes"},
      {"a newline at the end", "/p /b /n\n", nullptr, "a newline (0x0a) at offset 8"},
      {"a tab in the middle", "/p\t/b", nullptr, "a tab (0x09) at offset 2"},
      {"a line ended by CR LF", "/p /b\r\n", nullptr, "a carriage return (0x0d) at offset 5"},
      {"an escape", "/p \x1b/b", nullptr, "a control character (0x1b) at offset 3"},
      {"a DEL", "/p\x7f", nullptr, "a DEL (0x7f) at offset 2"},
      {"a stored terminator", std::string("/p /b\0\0", 7), nullptr, nullptr},
      {"a zero with words behind it", std::string("/p\0/b", 5), nullptr, "a NUL (0x00) at offset 2"},
      {"a terminator past the limit", WordsOfLength(254) + std::string(1, '\0'), nullptr,
       "255 bytes, longer than the 254 a program takes"},
      // The program cuts its words at every blank: each of these gives an
      // empty word, which every run refuses.
      {"an empty file", "", nullptr, "no words"},
      {"a lone NUL", std::string(1, '\0'), nullptr, "no words"},
      {"a lone blank", " ", nullptr, "a blank at the start (offset 0)"},
      {"a leading blank", " /p /b", nullptr, "a blank at the start (offset 0)"},
      {"a trailing blank", "/p /b ", nullptr, "a blank at the end (offset 5)"},
      {"a trailing blank before the terminator", std::string("/p \0", 4), nullptr, "a blank at the end (offset 2)"},
      {"a doubled blank", "/p  /b", nullptr, "two blanks together (offset 2)"},
      {"compressed, short", "", "one-byte.efi", nullptr},
      {"compressed, too long unpacked", "", "text-100k.efi", "102400 bytes, longer than the 254 a program takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TestDirectory directory;
    const std::string program = directory / "program";
    const std::string output = directory / "packed";
    const std::string item = c.Compressed != nullptr ? kCompressed + c.Compressed : directory / "cmd.item";
    ASSERT_TRUE(WriteFileBytes(program, kProgram, sizeof kProgram));
    if (c.Compressed == nullptr) {
      ASSERT_TRUE(WriteFileBytes(item, c.Text.data(), c.Text.size()));
    }
    std::vector<std::string> words = {program, output};
    if (c.Compressed != nullptr) {
      words.push_back("-c");
    }
    words.insert(words.end(), {"@CMD", item});
    const ChildResult packed = RunChild(KIV_PACKER_PATH, words);
    if (c.Fault == nullptr) {
      EXPECT_EQ(packed.ExitStatus, 0) << packed.Stderr;
      EXPECT_EQ(packed.Stderr, "");
      EXPECT_TRUE(PathExists(output));
    } else {
      EXPECT_EQ(packed.ExitStatus, 1);
      EXPECT_EQ(packed.Stderr.rfind("packer: @CMD " + item + ": " + c.Fault, 0), 0u) << packed.Stderr;
      EXPECT_FALSE(PathExists(output));
    }
  }
}

// The check is the built-in command line's: other items keep any bytes.
TEST(PackerCommand, OtherItemsMayHoldControlCharacters) {
  TestDirectory directory;
  const std::string program = directory / "program";
  const std::string item = directory / "ver.item";
  ASSERT_TRUE(WriteFileBytes(program, kProgram, sizeof kProgram));
  const std::string text = WordsOfLength(300) + "\n";
  ASSERT_TRUE(WriteFileBytes(item, text.data(), text.size()));
  const ChildResult packed = RunChild(KIV_PACKER_PATH, {program, directory / "packed", "@VER", item, "@ROM", item});
  EXPECT_EQ(packed.ExitStatus, 0) << packed.Stderr;
  EXPECT_TRUE(PathExists(directory / "packed"));
}

}  // namespace KIV_TEST_FILE
