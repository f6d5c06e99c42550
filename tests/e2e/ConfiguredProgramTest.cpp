// Copies of the program configured by the packer: the version text changes
// the banner and the usage head, the built-in command line joins the words,
// and "@DIS" switches options off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ContainerWriter.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kProgram = KIV_PROGRAM_PATH;
const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");
const std::string kUnknownReport = "1 - Error: Unknown command.\n";

class ConfiguredProgramTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = directory_ / name;
    FILE* file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    }
    return path;
  }

  // A copy of the program carrying the items (tag, content) given.
  std::string Pack(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<std::string> words = {kProgram, directory_ / "program"};
    for (const auto& [tag, content] : items) {
      words.push_back(tag);
      words.push_back(WriteFile(tag.substr(1) + ".item", content));
    }
    const ChildResult packed = RunChild(KIV_PACKER_PATH, words);
    EXPECT_EQ(packed.ExitStatus, 0) << packed.Stderr;
    return directory_ / "program";
  }

  TestDirectory directory_;
};

TEST_F(ConfiguredProgramTest, VersionTextShowsTheManufactureBannerAndTargetUsage) {
  const std::string program = Pack({{"@VER", "Z1.00"}});
  // "/k1" alone names no file: its item ends the parse with the usage.
  const ChildResult result = RunChild(program, {"/k1"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Stdout, ReadGoldenFile("banner_manufacture_linux.txt") + ReadGoldenFile("usage_rom.txt") +
                               ReadGoldenFile("usage_options_line.txt") +
                               ReadGoldenFile("usage_driver_options_linux.txt") +
                               ReadGoldenFile("usage_items_kovu.txt") + ReadGoldenFile("usage_note.txt") +
                               kUnknownReport + kPausePrompt);
}

TEST_F(ConfiguredProgramTest, ProgramWithoutVersionTextKeepsItsOwnBanner) {
  const std::string program = Pack({{"@CMD", "/b"}});
  const ChildResult result = RunChild(program, {"rom.bin"});
  EXPECT_EQ(result.Stdout.rfind(ReadGoldenFile("banner_norda_linux.txt"), 0), 0u) << result.Stdout;
}

TEST_F(ConfiguredProgramTest, BuiltInCommandLineJoinsTheWords) {
  // The built-in file name goes in front of the typed options, so it is the
  // ROM file the boot-block word takes: the run goes on to open it.
  const std::string program = Pack({{"@CMD", "rom.bin /b"}});
  const ChildResult result = RunChild(program, {"/q", "/jbc"});
  EXPECT_EQ(result.ExitStatus, 48);
  EXPECT_NE(result.Stdout.find("30 - Error: Unable to open specified file.\n"), std::string::npos) << result.Stdout;
  EXPECT_EQ(result.Stdout.find("Unknown command or option"), std::string::npos) << result.Stdout;

  // Without it the typed options stand alone: the items take them, and the
  // default words follow them; the region words then find no file to open.
  const ChildResult plain = RunChild(kProgram, {"/q", "/jbc"});
  EXPECT_EQ(plain.ExitStatus, 48);
  EXPECT_EQ(plain.Stdout.find("Unknown command or option"), std::string::npos) << plain.Stdout;
}

// A built-in line longer than the command line the program keeps is not
// dropped (the run would then take the default words: capsules and a
// power-off): the run is refused before any item runs. packer refuses to
// write such a line, so the container is written here.
TEST_F(ConfiguredProgramTest, BuiltInCommandLineTooLongRefusesTheRun) {
  std::string words;
  while (words.size() < 255) {
    words += "/b ";
  }
  const std::string program = WriteFile("program", "");
  const std::vector<uint8_t> packed = AppendContainer(ReadFileData(kProgram), {PlainItem("@CMD", words)});
  ASSERT_TRUE(WriteFileBytes(program, packed.data(), packed.size()));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const ChildResult result = RunChild(program, {"rom.bin"});
  EXPECT_EQ(result.ExitStatus, 49);
  EXPECT_NE(result.Stdout.find("31 - Error: Unable to read contents from specified file.\n"), std::string::npos)
      << result.Stdout;
  EXPECT_EQ(result.Stdout.find("Unable to open specified file"), std::string::npos) << result.Stdout;
}

TEST_F(ConfiguredProgramTest, BuiltInRomWithoutCommandLineNamesItselfBeforeAnOption) {
  // The pseudo file name is the ROM file the ROM-file items take, and "/q"
  // the quiet item's: the default words take the built-in image, which is
  // not the size of the flash.
  const std::string program = Pack({{"@ROM", std::string(4096, '\x5A')}});
  const ChildResult result = RunChild(program, {"/q"});
  EXPECT_EQ(result.ExitStatus, 3);
  EXPECT_EQ(result.Stdout.find("Unknown command or option"), std::string::npos) << result.Stdout;
}

TEST_F(ConfiguredProgramTest, DisabledBlockOptionIsUnknown) {
  std::string dis(16 + 290, '\0');
  dis[2] = 1;     // one row
  dis[16] = 0;    // enable 0: disabled
  dis[18] = 'k';  // name
  const std::string program = Pack({{"@DIS", dis}});
  const ChildResult result = RunChild(program, {"/k1"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_NE(result.Stdout.find("Unknown command or option : /k1\n" + kUnknownReport), std::string::npos)
      << result.Stdout;
}

TEST_F(ConfiguredProgramTest, MalformedContainerStopsTheRun) {
  std::string program = ReadFileText(Pack({{"@VER", "Z1.00"}}));
  // The item's stored size now reaches past its length.
  const size_t item = program.size() - 32;
  const uint32_t stored = 0x100;
  memcpy(program.data() + item + 16, &stored, 4);
  const std::string broken = WriteFile("broken", program);
  ASSERT_EQ(chmod(broken.c_str(), 0755), 0);
  const ChildResult result = RunChild(broken, {"rom.bin"});
  EXPECT_EQ(result.ExitStatus, 49);
  EXPECT_EQ(result.Stdout.find("Manufacture"), std::string::npos) << result.Stdout;
}

// The program reads its items from the file it runs, not from a path to
// it: here the file is deleted before the run starts, so the path of the
// running file is "<path> (deleted)", a name anyone who can write the folder
// can take. The copy put there carries no version text. (The 32-bit
// emulator answers for the running program's file itself.)
TEST_F(ConfiguredProgramTest, ItemsComeFromTheRunningFileWhenItsPathIsGone) {
  if (std::string(KIV_PROGRAM_EMULATOR) != "") {
    GTEST_SKIP() << "the emulator stands in for the running program's file";
  }
  const std::string program = Pack({{"@VER", "Z1.00"}});
  const std::string impostor = program + " (deleted)";
  const std::vector<uint8_t> plain = ReadFileData(kProgram);
  ASSERT_TRUE(WriteFileBytes(impostor, plain.data(), plain.size()));
  // Open across the exec: the child runs the deleted file through it.
  const int fd = open(program.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(program.c_str()), 0);
  const ChildResult result = RunChild("/proc/self/fd/" + std::to_string(fd), {"/k1"});
  close(fd);
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Stdout.rfind(ReadGoldenFile("banner_manufacture_linux.txt"), 0), 0u) << result.Stdout;
}

}  // namespace
