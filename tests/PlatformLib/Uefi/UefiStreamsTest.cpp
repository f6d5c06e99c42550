// The C library's files over the shell's open by name and the file
// protocol, and the console streams over the text output.
#include <stdio.h>

#include "FakeUefiFirmware.h"
#include "UefiCLibrary.h"

namespace KIV_TEST_FILE {

using FakeUefi::Bytes;
using FakeUefi::Firmware;

// Turns text into the byte vector form that the fake shell files are stored in.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(UefiStreams, EachModeOpensAsTheCLibraryDoes) {
  const struct {
    const char* Mode;
    bool Exists;
    bool Opens;
    std::string Read;   // what a read of 16 bytes from the start gives
    std::string After;  // the file after "XY" was written at the start ("-": none left)
  } cases[] = {
      {"rb", true, true, "old contents", "old contents"},  // a read-only file takes no write
      {"rb", false, false, "", "-"},
      {"r+b", true, true, "old contents", "XYd contents"},
      {"r+b", false, false, "", "-"},
      {"wb", true, true, "", "XY"},  // the longer old file is gone
      {"wb", false, true, "", "XY"},
      {"w+b", true, true, "", "XY"},
      {"r", true, false, "", "old contents"},
      {"w", true, false, "", "old contents"},
      {"ab", true, false, "", "old contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + (c.Exists ? " existing" : " missing"));
    Firmware firmware;
    if (c.Exists) {
      firmware.ShellFiles.Files[u"fs0:\\dir\\f.bin"] = B("old contents");
    }
    Uefi::Stream* stream = Uefi::OpenFile("fs0:/dir/f.bin", c.Mode);  // "/" as the shell's "\"
    ASSERT_EQ(stream != nullptr, c.Opens);
    if (stream != nullptr) {
      char buffer[16] = {};
      // "old contents" is 12 bytes, so a 16-byte read returns 12. The returned count bounds the
      // string, so leftover zeros in the buffer are not compared.
      EXPECT_EQ(std::string(buffer, Uefi::ReadStream(stream, buffer, sizeof buffer)), c.Read);
      EXPECT_EQ(Uefi::SeekStream(stream, 0, SEEK_SET), 0);
      (void)Uefi::WriteStream(stream, "XY", 2);
      EXPECT_EQ(Uefi::CloseStream(stream), 0);
    }
    const auto found = firmware.ShellFiles.Files.find(u"fs0:\\dir\\f.bin");
    // "-" means the file is absent, so a missing file that failed to open was not created either.
    EXPECT_EQ(found == firmware.ShellFiles.Files.end() ? "-" : std::string(found->second.begin(), found->second.end()),
              c.After);
    EXPECT_TRUE(firmware.OpenFiles.empty());
  }
}

TEST(UefiStreams, SeekAndTellMoveWithinTheFile) {
  Firmware firmware;
  firmware.ShellFiles.Files[u"f"] = B("0123456789");
  Uefi::Stream* stream = Uefi::OpenFile("f", "rb");
  ASSERT_NE(stream, nullptr);
  const struct {
    long Offset;
    int Whence;
    int Result;
    long Position;
  } steps[] = {
      {4, SEEK_SET, 0, 4},   {2, SEEK_CUR, 0, 6},    {-1, SEEK_END, 0, 9}, {-9, SEEK_CUR, 0, 0},
      {-1, SEEK_CUR, -1, 0}, {-11, SEEK_END, -1, 0}, {0, 7, -1, 0},        {0, SEEK_END, 0, 10},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Offset);
    EXPECT_EQ(Uefi::SeekStream(stream, step.Offset, step.Whence), step.Result);
    EXPECT_EQ(Uefi::TellStream(stream), step.Position);
  }
  EXPECT_EQ(Uefi::CloseStream(stream), 0);
}

TEST(UefiStreams, NoShellNoFiles) {
  Firmware firmware;
  firmware.HasShell = false;
  firmware.ShellFiles.Files[u"f"] = B("x");
  // Without the shell, even an existing file does not open.
  EXPECT_EQ(Uefi::OpenFile("f", "rb"), nullptr);
  EXPECT_EQ(Uefi::OpenFile("", "wb"), nullptr);
}

TEST(UefiStreams, FilesLeftOpenAreClosedAtTheEnd) {
  Firmware firmware;
  // The two streams are never closed one by one; CloseAllStreams must close both.
  ASSERT_NE(Uefi::OpenFile("a", "wb"), nullptr);
  ASSERT_NE(Uefi::OpenFile("b", "wb"), nullptr);
  EXPECT_EQ(firmware.OpenFiles.size(), 2u);
  Uefi::CloseAllStreams();
  EXPECT_TRUE(firmware.OpenFiles.empty());
}

TEST(UefiStreams, ConsoleTextEndsLinesWithCarriageReturnsAndDecodesUtf8) {
  const struct {
    std::string Text;
    std::u16string Shown;
  } cases[] = {
      {"a\nb\n", u"a\r\nb\r\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xC3", u"\u00C3"},                                                  // cut sequence: the byte itself
      {"\xE2\x28\xA1", u"\u00E2(\u00A1"},                                   // malformed sequence
      {std::string(300, 'x') + "\n", std::u16string(300, u'x') + u"\r\n"},  // longer than one piece
      {std::string(127, 'y') + "\n\n", std::u16string(127, u'y') + u"\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Firmware firmware;
    // The returned count is the number of input bytes, not the number of characters shown:
    // "a\nb\n" returns 4 but shows six characters.
    EXPECT_EQ(Uefi::WriteStream(&Uefi::gConsoleOutput, c.Text.data(), c.Text.size()), c.Text.size());
    EXPECT_EQ(firmware.Console, c.Shown);
  }
  Firmware firmware;
  (void)Uefi::WriteStream(&Uefi::gConsoleError, "e\n", 2);
  EXPECT_EQ(firmware.ErrorConsole, u"e\r\n");
  EXPECT_TRUE(firmware.Console.empty());
  char buffer[4];
  // Reading console input yields 0 bytes.
  EXPECT_EQ(Uefi::ReadStream(&Uefi::gConsoleInput, buffer, sizeof buffer), 0u);
}

}  // namespace
