// The container appended to the program: items found by tag, plain and
// compressed, and containers that must not be trusted.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ContainerWriter.h"
#include "FakePlatform.h"
#include "FileHub.h"
#include "KivBuildVariant.h"
#include "ResourceContainer.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<uint8_t>;

Bytes FixtureBytes(const std::string& name) {
  const std::string text = ReadFileText(std::string(KIV_FIXTURE_DIR) + "/efi-compress/" + name);
  return Bytes(text.begin(), text.end());
}

// Program bytes that carry the tag text themselves, as the real program does.
Bytes ProgramBytes() {
  Bytes program(1000, 0x90);
  memcpy(program.data() + 320, "@WQT", 4);
  return program;
}

PackItem Compressed(const std::string& tag, const std::string& fixture) {
  PackItem item;
  EXPECT_TRUE(CompressedItemFromStandardStream(tag, FixtureBytes(fixture + ".efi"), &item));
  return item;
}

void PutLe32(Bytes* image, size_t offset, uint32_t value) { memcpy(image->data() + offset, &value, 4); }

class ResourceContainerTest : public ::testing::Test {
 protected:
  // The image stays alive with the fixture: the list points into it.
  int Parse(Bytes image) {
    image_ = std::move(image);
    return ParseResourceContainer(image_.data(), static_cast<u32>(image_.size()));
  }

  Bytes Fetch(const char* tag) {
    u8* data = nullptr;
    u32 length = 0;
    if (!GetEmbeddedItem(tag, &data, &length)) {
      return {};
    }
    Bytes bytes(data, data + length);
    MemFree(data);
    return bytes;
  }

  FakePlatform platform_;
  FakePlatformScope scope_{&platform_};
  Bytes image_;
  TestDirectory directory_;
};

TEST_F(ResourceContainerTest, FindsEveryItemPlainAndCompressed) {
  const Bytes rom(4099, 0x5A);
  ASSERT_EQ(
      Parse(AppendContainer(ProgramBytes(), {PlainItem("@VER", std::string("V1.2")), Compressed("@CMD", "text-100k"),
                                             PlainItem("@ROM", rom), Compressed("@DIS", "random-20000")})),
      KIV_SUCCESS);
  EXPECT_EQ(ListCount(&gResourceItemList), 5u);
  EXPECT_EQ(Fetch("@VER"), Bytes({'V', '1', '.', '2'}));
  EXPECT_EQ(Fetch("@ROM"), rom);
  EXPECT_EQ(Fetch("@CMD"), FixtureBytes("text-100k.orig"));
  EXPECT_EQ(Fetch("@DIS"), FixtureBytes("random-20000.orig"));

  const u8* header = nullptr;
  const u8* data = FindResource("@WQT", &header);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header, image_.data() + 1008);  // the program padded to 16 bytes
  EXPECT_EQ(data, header + 24);
  EXPECT_TRUE(Fetch("@WQT").empty());  // the header holds no data
  EXPECT_EQ(FindResource("@QDV", &header), nullptr);
  EXPECT_EQ(header, nullptr);
}

TEST_F(ResourceContainerTest, ProgramWithoutContainerFindsNothing) {
  ASSERT_EQ(Parse(ProgramBytes()), KIV_SUCCESS);
  const u8* header = nullptr;
  for (const char* tag : {"@WQT", "@ROM", "@CMD", "@DIS", "@VER"}) {
    EXPECT_EQ(FindResource(tag, &header), nullptr) << tag;
    EXPECT_EQ(header, nullptr);
  }
}

TEST_F(ResourceContainerTest, ContainerMustReachExactlyToTheEnd) {
  Bytes image = AppendContainer(ProgramBytes(), {PlainItem("@VER", std::string("V"))});
  image.insert(image.end(), 16, 0);
  ASSERT_EQ(Parse(image), KIV_SUCCESS);
  EXPECT_EQ(ListCount(&gResourceItemList), 0u);
}

TEST_F(ResourceContainerTest, HeaderAloneAtTheEndHasNoItems) {
  ASSERT_EQ(Parse(AppendContainer(ProgramBytes(), {})), KIV_SUCCESS);
  EXPECT_EQ(ListCount(&gResourceItemList), 1u);
  const u8* header = nullptr;
  EXPECT_NE(FindResource("@WQT", &header), nullptr);
}

// Offsets below are from the start of the only item, at image offset 1024.
TEST_F(ResourceContainerTest, MalformedContainerIsRefused) {
  struct Case {
    const char* Name;
    size_t Offset;
    uint32_t Value;
    bool Compressed;
  };
  const Case cases[] = {
      {"stored size past the item length", 16, 200, false},
      {"item length past the container", 4, 0x1000, false},
      {"item length wrapping the pointer", 4, 0xFFFFFFF0u, false},
      {"stored size wrapping", 16, 0xFFFFFFF0u, false},
      {"compressed item shorter than its header", 16, 4, true},
      {"unpacked size above the cap", 20, (64u << 20) + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes image = AppendContainer(ProgramBytes(),
                                  {c.Compressed ? Compressed("@CMD", "text-100k") : PlainItem("@CMD", Bytes(40, 'x'))});
    PutLe32(&image, 1024 + c.Offset, c.Value);
    EXPECT_EQ(Parse(image), KIV_ERR_FILE_READ);
    EXPECT_EQ(ListCount(&gResourceItemList), 0u);
  }
}

TEST_F(ResourceContainerTest, ItemHeaderCutByTheEndIsRefused) {
  Bytes image = AppendContainer(ProgramBytes(), {PlainItem("@VER", std::string("V"))});
  // Container of header + 16 bytes: the item header does not fit.
  image.erase(image.end() - 16, image.end());
  PutLe32(&image, 1012, 32);
  EXPECT_EQ(Parse(image), KIV_ERR_FILE_READ);
}

// A length word of 0 cannot even cover its own 24-byte header: it ends the
// walk as the writer's end mark, and neither it nor what follows is an item.
TEST_F(ResourceContainerTest, ZeroLengthItemEndsTheWalkUnregistered) {
  Bytes image = AppendContainer(
      ProgramBytes(),
      {PlainItem("@VER", std::string("V")), PlainItem("@CMD", std::string("/q")), PlainItem("@DIS", std::string("d"))});
  PutLe32(&image, 1024 + 32 + 4, 0);  // the length word of "@CMD"
  ASSERT_EQ(Parse(image), KIV_SUCCESS);
  EXPECT_EQ(ListCount(&gResourceItemList), 2u);
  EXPECT_EQ(Fetch("@VER"), Bytes({'V'}));
  const u8* header = nullptr;
  EXPECT_EQ(FindResource("@CMD", &header), nullptr);
  EXPECT_EQ(FindResource("@DIS", &header), nullptr);
}

TEST_F(ResourceContainerTest, CompressedItemOfAnotherSizeCountsAsAbsent) {
  struct Case {
    const char* Name;
    PackItem Item;
  };
  PackItem larger = Compressed("@CMD", "random-20000");
  larger.UnpackedSize += 1;
  const Case cases[] = {
      {"unpacked size one more than the stream holds", larger},
      {"stream cut in its second block", Compressed("@CMD", "truncated.bad")},
      {"code lengths that form no table", Compressed("@CMD", "clen-bitflip.bad")},
      {"unpacked size above the stream's", Compressed("@CMD", "origsize-too-large.bad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Parse(AppendContainer(ProgramBytes(), {c.Item})), KIV_SUCCESS);
    u8* data = reinterpret_cast<u8*>(1);
    u32 length = 1;
    EXPECT_FALSE(GetEmbeddedItem("@CMD", &data, &length));
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(ExtractResourceToFile("@CMD", (directory_ / "out").c_str()), KIV_SUCCESS);
  }
}

TEST_F(ResourceContainerTest, ExtractsUnpackedDataToAFile) {
  ASSERT_EQ(Parse(AppendContainer(ProgramBytes(),
                                  {Compressed("@QDV", "window-8k"), PlainItem("@VER", std::string("plain"))})),
            KIV_SUCCESS);
  const std::string packed = directory_ / "qdv.bin";
  ASSERT_EQ(ExtractResourceToFile("@QDV", packed.c_str()), KIV_SUCCESS);
  const Bytes expected = FixtureBytes("window-8k.orig");
  EXPECT_EQ(ReadFileText(packed), std::string(expected.begin(), expected.end()));
  ASSERT_EQ(ExtractResourceToFile("@VER", (directory_ / "ver.txt").c_str()), KIV_SUCCESS);
  EXPECT_EQ(ReadFileText(directory_ / "ver.txt"), "plain");

  EXPECT_NE(ExtractResourceToFile("@ROM", (directory_ / "rom.bin").c_str()), KIV_SUCCESS);
  EXPECT_NE(ExtractResourceToFile("@VER", (directory_ / "missing/ver.txt").c_str()), KIV_SUCCESS);
}

// The program's own file: named by the OS on Linux, by argument 0 on UEFI.
class OwnFileTest : public ResourceContainerTest {
 protected:
  static const char* ProgramPath() { return mPath.c_str(); }

  int Load(const std::string& path) {
    mPath = path;
    std::string name = path;
    char* argv[] = {name.data(), nullptr};
    OsServiceTable table = kFakeOsServices;
    table.GetProgramPath = ProgramPath;
    InstallOsServices(&table);
    const int status = LoadResourceContainer(1, argv);
    InstallOsServices(&kFakeOsServices);
    return status;
  }

  void WriteProgram(const std::string& path, const Bytes& image) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(image.data(), 1, image.size(), file);
    fclose(file);
  }

  static inline std::string mPath;
};

TEST_F(OwnFileTest, ReadsTheContainerOfTheOwnFile) {
  const Bytes image = AppendContainer(ProgramBytes(), {PlainItem("@CMD", std::string("/q"))});
  const std::string path = directory_ / "program";
  WriteProgram(kKivOwnImageFromFirstArgument ? path + ".EFI" : path, image);
  ASSERT_EQ(Load(path), KIV_SUCCESS);
  EXPECT_EQ(Fetch("@CMD"), Bytes({'/', 'q'}));
  if (kKivOwnImageFromFirstArgument) {
    // A name that ends in ".efi" in any case is the image itself.
    ASSERT_EQ(Load(path + ".EFI"), KIV_SUCCESS);
    EXPECT_EQ(Fetch("@CMD"), Bytes({'/', 'q'}));
    WriteProgram(directory_ / "other.efi", image);
    ASSERT_EQ(Load(directory_ / "other.efi"), KIV_SUCCESS);
    EXPECT_EQ(Fetch("@CMD"), Bytes({'/', 'q'}));
  }
}

// The own file is scanned from its end in windows of 64 KiB: headers on
// either side of a window edge, a program larger than many windows with the
// tag text inside it, and a container larger than a window are found as the
// scan of the whole image in memory finds them.
TEST_F(OwnFileTest, ContainerIsFoundFromTheEndOfALargeFile) {
  constexpr size_t kWindow = 64 << 10;
  const struct {
    const char* Name;
    size_t ProgramSize;
    size_t DataSize;  // of the one item; none when the program has no container
    bool Container;
  } cases[] = {
      // The container: its header, "@VER" (32 bytes), then "@ROM" (24 bytes
      // and the data, rounded up to 16), so data of kWindow - 72 bytes makes
      // a container of exactly one window.
      {"small program, small item", 1000, 40, true},
      {"header at the start of the first window", 300000, kWindow - 72, true},
      {"header one offset above the start of the first window", 300000, kWindow - 72 - 16, true},
      {"header at the top of the second window", 300000, kWindow - 72 + 16, true},
      {"container of several windows", 700000, 3 * kWindow + 5, true},
      {"program of several windows without a container", 700001, 0, false},
      {"program without a container shorter than a header", 20, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes program(c.ProgramSize, 0x90);
    // Tags that are no container: aligned, with lengths that end elsewhere.
    for (size_t at = 16; at + 8 <= program.size() && program.size() > 64; at += 4096) {
      memcpy(program.data() + at, "@WQT", 4);
      PutLe32(&program, at + 4, 16);
    }
    const Bytes data = Bytes(c.DataSize, 0x5A);
    const Bytes image = c.Container
                            ? AppendContainer(program, {PlainItem("@VER", std::string("V1")), PlainItem("@ROM", data)})
                            : program;
    ASSERT_EQ(Parse(image), KIV_SUCCESS);
    const u32 inMemory = ListCount(&gResourceItemList);
    const std::string path = directory_ / "program";
    WriteProgram(kKivOwnImageFromFirstArgument ? path + ".EFI" : path, image);
    ASSERT_EQ(Load(path), KIV_SUCCESS);
    EXPECT_EQ(ListCount(&gResourceItemList), inMemory);
    EXPECT_EQ(ListCount(&gResourceItemList), c.Container ? 3u : 0u);
    EXPECT_EQ(Fetch("@ROM"), c.Container ? data : Bytes());
    EXPECT_EQ(Fetch("@VER"), c.Container ? Bytes({'V', '1'}) : Bytes());
  }
}

TEST_F(OwnFileTest, OwnFileThatCannotBeOpened) {
  if (kKivOwnImageFromFirstArgument) {
    // The shell may have started the image under a name that does not open.
    EXPECT_EQ(Load(directory_ / "missing"), KIV_SUCCESS);
  } else {
    EXPECT_EQ(Load(""), KIV_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(Load(directory_ / "missing"), KIV_ERR_FILE_OPEN);
  }
  EXPECT_EQ(ListCount(&gResourceItemList), 0u);
}

}  // namespace
