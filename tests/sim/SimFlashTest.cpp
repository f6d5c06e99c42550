// The simulated flash and the firmware's flash SMIs, driven the way the
// program drives them: a request laid out at the runtime buffer, Ebx naming
// it, a byte written to the SMI port.
#include "SimFlash.h"

#include <string.h>

#include <fstream>

#include "../PlatformLib/Linux/LinuxTestMachine.h"
#include "SimFirmware.h"
#include "SmiBuffer.h"

namespace KIV_TEST_FILE {

constexpr u64 kBuffer = kDefaultRuntimeBuffer;
constexpr u64 kData = kBuffer + kFlashRequestDataOffset;
constexpr u32 kFlashSize = 0x1000000;
constexpr u8 kUntouched = 0x77;  // a Status no answer gives

std::string Hex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

class SimFlashTest : public LinuxMachineTest {
 protected:
  void Reopen() {
    SimMachineClose();
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
  }

  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    Reopen();
  }

  // One SMI with Ebx at the buffer; the frame as it comes back.
  VARAZIDU_CPU_CONTEXT Smi(u8 value, u32 ebx = kBuffer) {
    VARAZIDU_CPU_CONTEXT frame = {};
    frame.Ebx = ebx;
    frame.Eax = value;
    SimPortOut(0xB2, 1, &frame);
    return frame;
  }

  u8 Status() {
    u8 status = 0;
    EXPECT_TRUE(SimReadPhysical(kBuffer + offsetof(FlashBlockRequest, Status), &status, 1));
    return status;
  }

  // A block request (0x21 to 0x23) with a Status no answer gives; the
  // answered Status.
  u8 Request(u8 value, u32 address, u32 length, u64 data = kData) {
    const FlashBlockRequest request = {data, address, length, kUntouched};
    EXPECT_TRUE(SimWritePhysical(kBuffer, &request, sizeof request));
    Smi(value);
    return Status();
  }

  u8 Enable() {
    const u8 status = kUntouched;
    EXPECT_TRUE(SimWritePhysical(kBuffer + offsetof(FlashBlockRequest, Status), &status, 1));
    Smi(SMI_FLASH_ENABLE);
    return Status();
  }

  void PutData(const Bytes& bytes, u64 at = kData) { ASSERT_TRUE(SimWritePhysical(at, bytes.data(), bytes.size())); }

  Bytes Data(size_t size, u64 at = kData) {
    Bytes bytes(size);
    EXPECT_TRUE(SimReadPhysical(at, bytes.data(), size));
    return bytes;
  }

  // Bytes of flash.bin as the file holds them once the machine has flushed.
  Bytes Flash(u32 address, u32 length) {
    SimFlushMachine();
    std::ifstream file(HostPath("/flash.bin"), std::ios::binary);
    Bytes bytes(length);
    file.seekg(address);
    file.read(reinterpret_cast<char*>(bytes.data()), length);
    EXPECT_TRUE(file.good());
    return bytes;
  }

  // Puts bytes into flash.bin in place, behind the firmware's back.
  void FillFlash(u32 address, const Bytes& bytes) {
    std::fstream file(HostPath("/flash.bin"), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(address);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }

  std::string LastFlashLine() {
    const std::vector<std::string> lines = TraceOf("flash ");
    return lines.empty() ? "" : lines.back();
  }
};

Bytes Filled(size_t size, u8 value) { return Bytes(size, value); }

TEST_F(SimFlashTest, EraseSetsOnesWriteOnlyClearsBitsReadReturnsWhatIsThere) {
  ASSERT_EQ(Enable(), 0);
  EXPECT_EQ(LastFlashLine(), "flash enable: done");

  EXPECT_EQ(Request(SMI_FLASH_ERASE, 0x10000, 0x1000), 0);
  EXPECT_EQ(LastFlashLine(), "flash erase 0x10000+0x1000: done");
  EXPECT_EQ(Flash(0x10000, 0x1000), Filled(0x1000, 0xFF));
  // Only the range: the bytes beside it keep the blank file's zeros.
  EXPECT_EQ(Flash(0xFFFF, 1), Filled(1, 0));
  EXPECT_EQ(Flash(0x11000, 1), Filled(1, 0));

  Bytes first(0x1000), second(0x1000), both(0x1000);
  for (size_t i = 0; i < first.size(); i++) {
    first[i] = static_cast<u8>(i * 7 + 3);
    second[i] = static_cast<u8>(~(i * 13));
    both[i] = first[i] & second[i];
  }
  PutData(first);
  EXPECT_EQ(Request(SMI_FLASH_WRITE, 0x10000, 0x1000), 0);
  EXPECT_EQ(LastFlashLine(), "flash write 0x10000+0x1000: done");
  EXPECT_EQ(Flash(0x10000, 0x1000), first);
  // A second write without an erase cannot set a bit again.
  PutData(second);
  EXPECT_EQ(Request(SMI_FLASH_WRITE, 0x10000, 0x1000), 0);
  EXPECT_EQ(Flash(0x10000, 0x1000), both);

  PutData(Filled(0x1000, 0xEE));
  EXPECT_EQ(Request(SMI_FLASH_READ, 0x10000, 0x1000), 0);
  EXPECT_EQ(LastFlashLine(), "flash read 0x10000+0x1000: done");
  EXPECT_EQ(Data(0x1000), both);
}

// Requests longer than the firmware's internal piece, and at the flash's
// last byte.
TEST_F(SimFlashTest, LongRequestsAndTheLastBytesAreServedWhole) {
  ASSERT_EQ(Enable(), 0);
  const Bytes image = [] {
    Bytes bytes(0x30001);
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<u8>(i >> 8 ^ i);
    }
    return bytes;
  }();
  const u32 address = kFlashSize - static_cast<u32>(image.size());
  EXPECT_EQ(Request(SMI_FLASH_ERASE, address, static_cast<u32>(image.size())), 0);
  PutData(image);
  EXPECT_EQ(Request(SMI_FLASH_WRITE, address, static_cast<u32>(image.size())), 0);
  EXPECT_EQ(Flash(address, static_cast<u32>(image.size())), image);
  PutData(Filled(image.size(), 0));
  EXPECT_EQ(Request(SMI_FLASH_READ, address, static_cast<u32>(image.size())), 0);
  EXPECT_EQ(Data(image.size()), image);
}

// A write clears bits whatever the alignment of its flash address, length
// and data address, and touches nothing beside its range; a read brings the
// same bytes back. The data may cross from one window of the mapped memory
// into the next, or end at the end of memory.
TEST_F(SimFlashTest, WritesClearBitsAtAnyAlignment) {
  Bytes old(0x40000);
  for (size_t i = 0; i < old.size(); i++) {
    old[i] = static_cast<u8>(i * 151 + (i >> 9) + 0x9D);
  }
  // Before the first request, which reads the flash from the file.
  ASSERT_NO_FATAL_FAILURE(FillFlash(0x20000, old));
  ASSERT_EQ(Enable(), 0);
  const struct {
    u32 Address;
    u32 Length;
    u64 Data;
  } cases[] = {
      {0x20000, 1, kData},           {0x20011, 7, kData + 1},     {0x20023, 8, kData + 2},
      {0x20041, 9, kData + 5},       {0x20105, 17, kData + 3},    {0x21007, 0x1003, kData + 7},
      {0x28000, 0x2000, 0x7A1FF008}, {0x2C003, 0x10, 0xFFFFFFF0}, {0x30001, 0x8000, 0x7A3FC001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.Address) + "+" + Hex(c.Length) + " from " + Hex(c.Data));
    Bytes data(c.Length);
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<u8>(~(i * 29 + c.Address));
    }
    const Bytes before = Flash(c.Address - 1, c.Length + 2);
    Bytes expected = before;
    for (size_t i = 0; i < data.size(); i++) {
      expected[i + 1] &= data[i];
    }
    PutData(data, c.Data);
    EXPECT_EQ(Request(SMI_FLASH_WRITE, c.Address, c.Length, c.Data), 0);
    EXPECT_EQ(Flash(c.Address - 1, c.Length + 2), expected);

    PutData(Filled(c.Length, 0xEE), c.Data);
    EXPECT_EQ(Request(SMI_FLASH_READ, c.Address, c.Length, c.Data), 0);
    EXPECT_EQ(Data(c.Length, c.Data), Bytes(expected.begin() + 1, expected.end() - 1));
  }
}

// The first request finds the flash as flash.bin holds it, data and holes
// (which read as zeros) wherever they lie.
TEST_F(SimFlashTest, TheFirstRequestFindsTheFileWithItsHoles) {
  const struct {
    u32 Address;
    u32 Length;
  } pieces[] = {{0, 0x10}, {0x1001, 0x2FFF}, {0x7FF800, 0x1000}, {0xC00000, 0x10000}, {kFlashSize - 3, 3}};
  for (const auto& piece : pieces) {
    Bytes bytes(piece.Length);
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<u8>(piece.Address + i * 7 + 1);
    }
    ASSERT_NO_FATAL_FAILURE(FillFlash(piece.Address, bytes));
  }
  const Bytes file = Flash(0, kFlashSize);
  constexpr u64 kWhole = 0x10000000;
  EXPECT_EQ(Request(SMI_FLASH_READ, 0, kFlashSize, kWhole), 0);
  EXPECT_TRUE(Data(kFlashSize, kWhole) == file);
}

TEST_F(SimFlashTest, RefusedRequestsAnswerFailedAndChangeNothing) {
  // Ones where the requests aim show any write; a data window of 0xEE any
  // read.
  constexpr u32 kEnds = 0x40000;
  ASSERT_NO_FATAL_FAILURE(FillFlash(0, Filled(kEnds, 0xFF)));
  ASSERT_NO_FATAL_FAILURE(FillFlash(kFlashSize - kEnds, Filled(kEnds, 0xFF)));
  ASSERT_NO_FATAL_FAILURE(Set("protect", "0xff0000+0x10000"));
  const struct {
    const char* Name;
    bool Enabled;
    u8 Smi;
    u32 Address;
    u32 Length;
    u64 Data;
    u8 Status;
    const char* Outcome;
  } cases[] = {
      {"read of nothing", true, SMI_FLASH_READ, 0, 0, kData, 1, "failed (bad length)"},
      {"erase of nothing", true, SMI_FLASH_ERASE, 0, 0, kData, 1, "failed (bad length)"},
      {"write of nothing", true, SMI_FLASH_WRITE, 0, 0, kData, 1, "failed (bad length)"},
      {"read past the end", true, SMI_FLASH_READ, kFlashSize - 0x800, 0x1000, kData, 1, "failed (out of range)"},
      {"write past the end", true, SMI_FLASH_WRITE, kFlashSize - 0x1000, 0x1001, kData, 1, "failed (out of range)"},
      {"erase from the end", true, SMI_FLASH_ERASE, kFlashSize, 1, kData, 1, "failed (out of range)"},
      {"range wrapping 4 GiB", true, SMI_FLASH_ERASE, 0xFFFFFFFF, 2, kData, 1, "failed (out of range)"},
      {"read into no memory", true, SMI_FLASH_READ, 0, 0x100, 0xFFFFFFF0, 1, "failed (out of range)"},
      {"write from no memory", true, SMI_FLASH_WRITE, 0, 0x100, 0x100000000ull, 1, "failed (out of range)"},
      {"erase not enabled", false, SMI_FLASH_ERASE, 0, 0x1000, kData, 1, "failed (not enabled)"},
      {"write not enabled", false, SMI_FLASH_WRITE, 0, 0x1000, kData, 1, "failed (not enabled)"},
      {"erase into the protected range", true, SMI_FLASH_ERASE, 0xFE0000, 0x10001, kData, 1, "failed (protected)"},
      {"write inside the protected range", true, SMI_FLASH_WRITE, 0xFFFFF0, 0x10, kData, 1, "failed (protected)"},
      // What is allowed beside them.
      {"erase up to the protected range", true, SMI_FLASH_ERASE, 0xFE0000, 0x10000, kData, 0, "done"},
      {"erase ignores its data address", true, SMI_FLASH_ERASE, 0, 0x1000, 0xFFFFFFFFFFull, 0, "done"},
      {"read while not enabled", false, SMI_FLASH_READ, 0, 0x100, kData, 0, "done"},
      {"read of the protected range", true, SMI_FLASH_READ, 0xFF0000, 0x100, kData, 0, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Smi(c.Enabled ? SMI_FLASH_ENABLE : SMI_FLASH_DISABLE);
    PutData(Filled(0x1000, 0x00));
    if (c.Smi == SMI_FLASH_READ) {
      PutData(Filled(0x100, 0xEE));
    }
    EXPECT_EQ(Request(c.Smi, c.Address, c.Length, c.Data), c.Status);
    EXPECT_EQ(LastFlashLine(), std::string("flash ") +
                                   (c.Smi == SMI_FLASH_READ    ? "read "
                                    : c.Smi == SMI_FLASH_ERASE ? "erase "
                                                               : "write ") +
                                   Hex(c.Address) + "+" + Hex(c.Length) + ": " + c.Outcome);
    if (c.Smi == SMI_FLASH_READ && c.Status != 0) {
      EXPECT_EQ(Data(0x100), Filled(0x100, 0xEE));
    }
  }
  // Nothing refused reached the flash, and the allowed erases found ones.
  EXPECT_EQ(Flash(0, kEnds), Filled(kEnds, 0xFF));
  EXPECT_EQ(Flash(kFlashSize - kEnds, kEnds), Filled(kEnds, 0xFF));
}

TEST_F(SimFlashTest, EnableRefusalsLeaveTheFlashClosed) {
  const struct {
    const char* Setting;
    u8 Status;
    const char* Line;
    u8 EraseStatus;
  } cases[] = {
      {"1", 1, "flash enable: refused 1", 1},
      {"2", 2, "flash enable: refused 2", 1},
      {"3", 3, "flash enable: refused 3", 1},
      {"0", 0, "flash enable: done", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    ASSERT_NO_FATAL_FAILURE(Set("enable-refuse", c.Setting));
    EXPECT_EQ(Enable(), c.Status);
    EXPECT_EQ(LastFlashLine(), c.Line);
    EXPECT_EQ(Request(SMI_FLASH_ERASE, 0, 0x1000), c.EraseStatus);
  }
}

TEST_F(SimFlashTest, DisableClosesTheFlashAgain) {
  ASSERT_EQ(Enable(), 0);
  Smi(SMI_FLASH_DISABLE);
  EXPECT_EQ(LastFlashLine(), "flash disable");
  EXPECT_EQ(Request(SMI_FLASH_WRITE, 0, 0x10), 1);
  EXPECT_EQ(LastFlashLine(), "flash write 0x0+0x10: failed (not enabled)");
}

// The first K block requests are not processed; the enable and the ROM
// information around them do not count.
TEST_F(SimFlashTest, UnprocessedRequestsComeFirstThenTheFlashAnswers) {
  ASSERT_NO_FATAL_FAILURE(Set("unprocessed", "3"));
  ASSERT_EQ(Enable(), 0);
  Smi(SMI_ROM_INFO);
  const struct {
    u8 Smi;
    u8 Status;
    const char* Line;
  } steps[] = {
      {SMI_FLASH_ERASE, 0xFF, "flash erase 0x0+0x1000: unprocessed"},
      {SMI_FLASH_WRITE, 0xFF, "flash write 0x0+0x1000: unprocessed"},
      {SMI_FLASH_READ, 0xFF, "flash read 0x0+0x1000: unprocessed"},
      {SMI_FLASH_ERASE, 0, "flash erase 0x0+0x1000: done"},
      {SMI_FLASH_WRITE, 0, "flash write 0x0+0x1000: done"},
  };
  PutData(Filled(0x1000, 0x5A));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Line);
    EXPECT_EQ(Request(step.Smi, 0, 0x1000), step.Status);
    EXPECT_EQ(LastFlashLine(), step.Line);
    if (step.Status == 0xFF) {
      // Neither the erase nor the write reached the blank flash, nor the
      // read the data.
      EXPECT_EQ(Flash(0, 0x1000), Filled(0x1000, 0x00));
      EXPECT_EQ(Data(0x1000), Filled(0x1000, 0x5A));
    }
  }
  EXPECT_EQ(Flash(0, 0x1000), Filled(0x1000, 0x5A));
}

// SMIs are counted over the run, whatever their value: here 1 enable, 2
// erase, 3 ROM information, 4 write, 5 read, 6 enable.
TEST_F(SimFlashTest, FailedSmisAreCountedOverTheRun) {
  const struct {
    const char* Setting;
    std::vector<std::string> Lines;
  } cases[] = {
      {"2",
       {"flash enable: done", "flash erase 0x0+0x100: failed", "flash write 0x0+0x100: done",
        "flash read 0x0+0x100: done", "flash enable: done"}},
      {"3-5",
       {"flash enable: done", "flash erase 0x0+0x100: done", "flash write 0x0+0x100: failed",
        "flash read 0x0+0x100: failed", "flash enable: done"}},
      {"1",
       {"flash enable: failed", "flash erase 0x0+0x100: failed (not enabled)",
        "flash write 0x0+0x100: failed (not enabled)", "flash read 0x0+0x100: done", "flash enable: done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    ASSERT_NO_FATAL_FAILURE(Set("fail-smi", c.Setting));
    const size_t before = TraceOf("flash ").size();
    std::vector<u8> statuses;
    statuses.push_back(Enable());
    statuses.push_back(Request(SMI_FLASH_ERASE, 0, 0x100));
    Smi(SMI_ROM_INFO);
    statuses.push_back(Request(SMI_FLASH_WRITE, 0, 0x100));
    statuses.push_back(Request(SMI_FLASH_READ, 0, 0x100));
    statuses.push_back(Enable());
    const std::vector<std::string> lines = TraceOf("flash ");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.Lines);
    for (size_t i = 0; i < statuses.size(); i++) {
      EXPECT_EQ(statuses[i], c.Lines[i].find("failed") != std::string::npos ? 1 : 0) << c.Lines[i];
    }
  }
}

// After the cut nothing answers: the flash keeps what the SMIs before it
// wrote, the request and the registers stay as the program left them.
TEST_F(SimFlashTest, PowerCutFreezesTheFlash) {
  ASSERT_NO_FATAL_FAILURE(Set("power-cut", "3"));
  const Bytes image(0x2000, 0x3C);
  ASSERT_EQ(Enable(), 0);                             // SMI 1
  EXPECT_EQ(Request(SMI_FLASH_ERASE, 0, 0x2000), 0);  // SMI 2
  PutData(image);
  EXPECT_EQ(Request(SMI_FLASH_WRITE, 0, 0x1000), 0);                   // SMI 3
  EXPECT_EQ(Request(SMI_FLASH_WRITE, 0x1000, 0x1000), kUntouched);     // SMI 4
  EXPECT_EQ(Request(SMI_FLASH_ERASE, 0, 0x1000), kUntouched);          // SMI 5
  const VARAZIDU_CPU_CONTEXT frame = Smi(SMI_RUNTIME_BUFFER, 0x1234);  // SMI 6
  EXPECT_EQ(frame.Ebx, 0x1234u);
  EXPECT_EQ(TraceOf("smi 4"), std::vector<std::string>{"smi 4: power cut, ignored"});
  EXPECT_EQ(TraceOf("smi 6"), std::vector<std::string>{"smi 6: power cut, ignored"});
  Bytes expected(0x2000, 0xFF);
  std::fill(expected.begin(), expected.begin() + 0x1000, 0x3C);
  EXPECT_EQ(Flash(0, 0x2000), expected);
  EXPECT_EQ(TraceOf("flash ").size(), 3u);
}

TEST_F(SimFlashTest, RomInformationComesFromTheMachinesFiles) {
  const Bytes first = {0x10, 0, 0, 0, 1, 14, 4, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4};
  const Bytes second = {0x1C, 0, 0, 0, 0, 14, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0x10, 0, 0, 0x99, 0x98};
  const struct {
    const char* Name;
    const Bytes* First;   // null: no rom-info.bin
    const Bytes* Second;  // null: no rom-info-ex.bin
    std::vector<std::string> Lines;
    Bytes After;  // the buffer's first bytes after both calls
  } cases[] = {
      {"two answers",
       &first,
       &second,
       {"rom-info: answered 16 bytes", "rom-info: second call, answered 26 bytes"},
       second},
      {"second answer missing", &first, nullptr, {"rom-info: answered 16 bytes", "rom-info: unanswered"}, first},
      {"no answer", nullptr, nullptr, {"rom-info: unanswered", "rom-info: unanswered"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [path, answer] : {std::pair{"/rom-info.bin", c.First}, std::pair{"/rom-info-ex.bin", c.Second}}) {
      if (answer != nullptr) {
        ASSERT_TRUE(WriteMachineFile(Machine, path, *answer));
      } else {
        unlink(HostPath(path).c_str());
      }
    }
    Reopen();
    // As the program asks: the buffer cleared, Length and Implemented 1.
    Bytes request(0x40, 0);
    request[0] = 0x00;
    request[1] = 0x10;
    request[2] = 0x01;
    request[4] = 1;
    PutData(request, kBuffer);
    Smi(SMI_ROM_INFO);
    // Asked again on the same buffer, as after a version-14 first answer.
    Smi(SMI_ROM_INFO);
    EXPECT_EQ(TraceOf("rom-info: "), c.Lines);
    Bytes expected = request;
    std::copy(c.After.begin(), c.After.end(), expected.begin());
    EXPECT_EQ(Data(0x40, kBuffer), expected);
    ASSERT_TRUE(WriteMachineText(Machine, "/trace.log", ""));
  }
}

// Only a request still Implemented 1 with Version 14 gets the second answer;
// every other request is a first call.
TEST_F(SimFlashTest, OnlyAnUnfilledVersion14RequestIsASecondCall) {
  ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info.bin", {0x10, 0, 0, 0, 0, 14, 1, 0}));
  ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info-ex.bin", {0x20, 0, 0, 0, 0, 14, 9, 0}));
  Reopen();
  const struct {
    u8 Implemented;
    u8 Version;
    u8 TotalBlocks;
  } cases[] = {{1, 0, 1}, {0, 14, 1}, {1, 12, 1}, {1, 14, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Implemented) * 100 + c.Version);
    const u8 head[8] = {0, 0, 0, 0, c.Implemented, c.Version, 0, 0};
    ASSERT_TRUE(SimWritePhysical(kBuffer, head, sizeof head));
    Smi(SMI_ROM_INFO);
    EXPECT_EQ(Data(8, kBuffer)[6], c.TotalBlocks);
  }
}

TEST_F(SimFlashTest, FaultTolerantControlAnswersInPlace) {
  const struct {
    const char* Support;
    std::vector<std::vector<u32>> Steps;  // sub-function, answer, byte 4 after
  } cases[] = {
      {"off", {{0, 0, 0xAA}}},
      {"on",
       {{0, 1, 0xAA},
        {3, 0, 255},  // no backup started: finished
        {2, 3, 0xAA},
        {3, 3, 25},
        {3, 3, 50},
        {3, 3, 75},
        {3, 3, 100},
        {3, 0, 255},
        {3, 0, 255},
        {2, 3, 0xAA},  // a new start polls from the beginning
        {3, 3, 25},
        {5, 0, 0xAA},
        {6, 0, 0xAA},
        {8, 0, 0xAA},
        {7, 7, 0xAA}}},  // not a sub-function: unanswered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Support);
    ASSERT_NO_FATAL_FAILURE(Set("fault-tolerant", c.Support));
    for (const std::vector<u32>& step : c.Steps) {
      SCOPED_TRACE(step[0]);
      FaultTolerantRequest request = {step[0], 0xAA, 0xBB};
      ASSERT_TRUE(SimWritePhysical(kBuffer, &request, sizeof request));
      Smi(SMI_FAULT_TOLERANT);
      ASSERT_TRUE(SimReadPhysical(kBuffer, &request, sizeof request));
      EXPECT_EQ(request.Function, step[1]);
      EXPECT_EQ(request.Progress, step[2]);
      EXPECT_EQ(request.BlockType, 0xBB);
      const std::string line = "fault-tolerant " + std::to_string(step[0]) + ": ";
      EXPECT_EQ(TraceOf("fault-tolerant ").back(),
                step[0] == 7 ? line + "unanswered" : line + "answer " + std::to_string(step[1]));
    }
  }
}

// A request the firmware cannot read is left alone, as the program left it.
TEST_F(SimFlashTest, RequestOutsideMemoryIsUnanswered) {
  for (const u8 value : {SMI_FLASH_READ, SMI_FLASH_ERASE, SMI_FLASH_WRITE, SMI_ROM_INFO, SMI_FAULT_TOLERANT}) {
    SCOPED_TRACE(value);
    Smi(value, 0xFFFFFFFC);
    EXPECT_NE(Trace().back().find("unanswered"), std::string::npos) << Trace().back();
  }
  Smi(SMI_FLASH_ENABLE, 0xFFFFFFFC);
  EXPECT_EQ(Trace().back(), "flash enable: request outside memory, unanswered");
  EXPECT_EQ(Request(SMI_FLASH_ERASE, 0, 0x10), 1);
  EXPECT_EQ(Trace().back(), "flash erase 0x0+0x10: failed (not enabled)");
}

}  // namespace
