// The QZ items over the fake QZ firmware: what their registration records
// from the firmware's tables, which words each parse takes (and refuses),
// and what their steps send: the regions' data and commits, the WRM mask,
// the RXN refusals, the "/QZUL" uploads with their progress lines, and the
// capsule of a ROM file without a QZ part.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../HxprLibPkg/QzFakeFirmware.h"
#include "../support/ArgWords.h"
#include "ConsoleOutput.h"
#include "FileHub.h"
#include "ItemBehaviours.h"
#include "ItemMachineTest.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "QzImage.h"
#include "QzItems.h"
#include "QzRegion.h"
#include "RegionDescriptors.h"
#include "RomFile.h"
#include "RomWords.h"
#include "SecureFlashLib.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

constexpr char kWarning[] = " WARNING !!\n  System must power-off to have the changes which take effect!\n";

// Deterministic filler bytes: i*7 + seed + (i >> 12), cut to 8 bits. Because 4096*7 is a multiple
// of 256, the i*7 part alone would repeat every 4 KiB, so each chunk would look like the last. The
// i >> 12 term adds 1 per 4 KiB block to prevent that. For example, seed 3 gives 3 at i = 0 but 4
// at i = 4096. A chunk sent out of order or twice therefore makes the byte comparisons fail.
std::vector<u8> Pattern(u32 length, u8 seed) {
  std::vector<u8> bytes(length);
  for (u32 i = 0; i < length; i++) {
    bytes[i] = static_cast<u8>(i * 7 + seed + (i >> 12));
  }
  return bytes;
}

// The secure-flash policy beside the QZ firmware: answered when set, with
// its boot-block methods.
struct PolicyAnswer {
  // When false, the stub returns without writing a policy into the buffer.
  bool Answer;
  // Copied into the BootBlockMethods field of the answered policy.
  u8 BootMethods;
};
// A global because the firmware hook is a plain function pointer and cannot capture test state;
// the recovery test overwrites it for each case.
PolicyAnswer gPolicy = {};

// Intercepts only secure-flash policy requests on the SW SMI port and answers them from gPolicy.
// When no answer is set, the buffer is left as it came. Every other call, including those with a
// null buffer, goes on to QzFakeFirmware.
void QzFirmwareWithPolicy(u8 value, u8* buffer) {
  if (buffer != nullptr && value == HXPR_SWSMI_PORT && buffer[kHxprRecordOffset] == HXPR_TYPE_SECURE_FLASH &&
      buffer[kHxprRecordDataOffset] == SECURE_FLASH_POLICY) {
    if (gPolicy.Answer) {
      SecureFlashPolicy policy = {};
      policy.BootBlockMethods = gPolicy.BootMethods;
      memcpy(buffer + kSecureBlockOffset, &policy, sizeof policy);
    }
    return;
  }
  QzFakeFirmware(value, buffer);
}

// Fixture that drives one QZ item at a time through registration, parsing and execution against
// the fake firmware. It records what the item sent and printed.
class QzItemsTest : public QzFakeTest {
 protected:
  void SetUp() override {
    QzFakeTest::SetUp();
    // The hub must be ready before any step opens a file that WriteFile created.
    InitFileHub();
    // The queue is initialised once here and cleared by every Parse, so it never holds more than
    // the item under test.
    ListInit(&mQueue);
    // The first three rows end at 0x4000 and BIOS starts there. The region update test relies on
    // this layout, and it makes a 0x3800-byte ROM file too short.
    mFirmware.Rows = {QzRow("FDT", 0, 0x1000, 0), QzRow("GBE", 0x1000, 0x2000, 2), QzRow("QZR", 0x3000, 0x1000, 3),
                      QzRow("BIOS", 0x4000, 0x4000, 5)};
  }
  void TearDown() override {
    ListClear(&mQueue);
    QzFakeTest::TearDown();
  }

  // The item's registration work against the firmware as set up.
  void Register(const QueueItemBehaviour& behaviour) {
    // The incoming status passed in is success. An ASSERT inside this helper only returns from the
    // helper, so later checks in the test still run.
    ASSERT_EQ(behaviour.AfterRegister(&mQueue, KIV_SUCCESS), KIV_SUCCESS);
  }

  // The item in the queue (its own live record when it has one), parsed
  // with the words.
  QueueItem* Parse(u32 id, u8 itemClass, const QueueItemBehaviour& behaviour, const std::vector<std::string>& words,
                   KivStatus expected = KIV_SUCCESS) {
    // mWords loads the words into gArgList, which the item's Parse reads.
    mWords.Set(words);
    // Items with their own live record are parsed into it, so the state they keep stays visible
    // afterwards. Others use the fixture's spare record.
    QueueItem* item = behaviour.Record != nullptr ? behaviour.Record : &mOwnRecord;
    *item = ItemRecord(id, itemClass, behaviour, 0);
    // Clearing first makes repeated Parse calls replace the queued item instead of piling up
    // records.
    ListClear(&mQueue);
    EXPECT_EQ(PushQueueItem(&mQueue, item), KIV_SUCCESS);
    EXPECT_EQ(behaviour.Parse(&gArgList, item), expected);
    return item;
  }

  // Entry 0 of gArgList is not one of the given words, so flag n of the result belongs to the n-th
  // word passed to Parse.
  std::vector<bool> Consumed() const {
    std::vector<bool> consumed;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      consumed.push_back((*ListGetAt(&gArgList, i))->Consumed != 0);
    }
    return consumed;
  }

  KivStatus Execute(const QueueItemBehaviour& behaviour) {
    // Clearing the firmware log and the output first means each assertion sees only what this one
    // step sent and printed.
    mFirmware.Seen.clear();
    mPlatform.Output.clear();
    return behaviour.Execute(&mQueue, 0);
  }

  // A new file each time: the hub keeps a path's first contents.
  std::string WriteFile(const std::vector<u8>& bytes) {
    const std::string path = mDirectory / ("qz" + std::to_string(mFiles++) + ".bin");
    EXPECT_TRUE(WriteFileBytes(path, bytes.data(), bytes.size())) << path;
    return path;
  }

  // The bytes of the data chunks, in order.
  std::vector<u8> SentData() const {
    // Records without bulk data, such as begin or commit, add nothing. The last chunk may be
    // padded, so callers trim the result to the size they expect.
    std::vector<u8> data;
    for (const QzSeen& seen : mFirmware.Seen) {
      data.insert(data.end(), seen.Bulk.begin(), seen.Bulk.end());
    }
    return data;
  }

  // A ROM file whose QZ part is the recovery volume behind its BIOS image:
  // the working image and the loaded file. Returns the QZ part.
  std::vector<u8> UseFileWithQzPart() {
    // The image lives in mImage so the pointers given to the ROM file, working image and QZ part
    // stay valid for the rest of the test.
    mImage = BuildRomFromWords("--rom-size 2097152 --recovery").Data;
    SetRomFileData(mImage.data());
    SetRomFileSize(static_cast<u32>(mImage.size()));
    SetWorkingImage(mImage.data(), static_cast<u32>(mImage.size()));
    const u8* part = GetQzImageData();
    EXPECT_NE(part, nullptr);
    // With no QZ part the failure is logged and an empty vector returned, which callers stop on
    // with ASSERT_FALSE.
    return part != nullptr ? std::vector<u8>(part, part + GetQzImageSize()) : std::vector<u8>{};
  }

  QueueItemList mQueue;
  std::vector<u8> mImage;
  QueueItem mOwnRecord = {};
  ArgWords mWords;
  TestDirectory mDirectory;
  u32 mFiles = 0;
  // Both flags hold 1 so that binding their addresses marks capsule or recovery as selected. Every
  // test unbinds them before it ends.
  u8 mCapsule = 1;
  u8 mRecovery = 1;
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(QzItemsTest, RegistrationRecordsTheFirmwareTables) {
  struct Case {
    const char* Name;
    u8 Mode;
    u8 Version;
    bool Handles;
    size_t WrmRows;
    size_t RxnRows;
    u8 TableLoaded, Wrm, Rxn;
  };
  // Each row gives the firmware's support, mode and version and the WRM and RXN row counts. It
  // then expects whether the region table loads and whether WRM or RXN regions are recorded. WRM
  // needs a version above kQzWrmMinVersion and at least one row; RXN needs at least one row.
  const Case cases[] = {
      {"no QZ support", QZ_MODE_NORMAL, 0, false, 1, 1, 0, 0, 0},
      {"normal", QZ_MODE_NORMAL, 0, true, 1, 1, 1, 0, 0},
      {"WRM", QZ_MODE_WRM, kQzWrmMinVersion + 1, true, 2, 0, 1, 1, 0},
      {"WRM of an old version", QZ_MODE_WRM, kQzWrmMinVersion, true, 2, 0, 1, 0, 0},
      {"WRM without rows", QZ_MODE_WRM, kQzWrmMinVersion + 1, true, 0, 0, 1, 0, 0},
      {"RXN", QZ_MODE_RXN, 0, true, 0, 2, 1, 0, 1},
      {"RXN without rows", QZ_MODE_RXN, 0, true, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Registration state carries over between cases, so the QZ, image-check and option state are
    // reset before each one.
    ResetQzState();
    ResetQzImageChecks();
    ResetOptionState();
    mFirmware.Handles = c.Handles;
    mFirmware.Region.Mode = c.Mode;
    mFirmware.Region.Version = c.Version;
    mFirmware.SecondRows.assign(c.WrmRows, QzRow("W", 0, 0, 1));
    mFirmware.RxnRows.assign(c.RxnRows, QzRow("R", 0, 0, 3));
    (void)GetQzRegionInfo();
    // The GetQzRegionInfo result above is dropped because it fails by design in the "no QZ
    // support" case. The checks read the recorded state instead.
    Register(kQzrfItem);
    Register(kQzwrmfItem);
    Register(kQzrxnrBinItem);
    EXPECT_EQ(IsQzRegionTableLoaded(), c.TableLoaded);
    EXPECT_EQ(HasWrmRegions(), c.Wrm);
    EXPECT_EQ(HasRxnRegions(), c.Rxn);
  }
}

// ---------------------------------------------------------------------------
// Item 70

TEST_F(QzItemsTest, RegionWordsComeFromTheBlockTable) {
  struct Case {
    const char* Name;
    std::vector<std::string> Words;
    bool TableAnswered;
    u8 RxnPresent, WrmPresent;
    u8 Selected;
    std::vector<bool> Consumed;
  };
  // The first word is the ROM file and is never taken by this item. A region word needs its slash,
  // matches in any case and must name a row. The item takes nothing once the block table is
  // missing or RXN or WRM regions are present.
  const Case cases[] = {
      {"one word", {"new.rom", "/GBE"}, true, 0, 0, 1, {false, true}},
      {"any case", {"new.rom", "/gbe", "/Qzr"}, true, 0, 0, 1, {false, true, true}},
      {"a word of no row", {"new.rom", "/OPR"}, true, 0, 0, 0, {false, false}},
      {"the command without its slash", {"new.rom", "GBE"}, true, 0, 0, 0, {false, false}},
      {"no block table", {"new.rom", "/GBE"}, false, 0, 0, 0, {false, false}},
      {"RXN regions listed", {"new.rom", "/GBE"}, true, 1, 0, 0, {false, false}},
      {"WRM regions listed", {"new.rom", "/GBE"}, true, 0, 1, 0, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetQzState();
    ResetOptionState();
    mFirmware.TablePresent = c.TableAnswered;
    Register(kQzrfItem);
    // Set after registration, so they override whatever registration recorded.
    SetRxnRegionsPresent(c.RxnPresent);
    SetWrmRegionsPresent(c.WrmPresent);
    const QueueItem* item = Parse(Id_qzrf, 0x11, kQzrfItem, c.Words);
    EXPECT_EQ(item->Selected, c.Selected);
    EXPECT_EQ(Consumed(), c.Consumed);
    EXPECT_EQ(IsQzrfSelected(), c.Selected == 1);
  }
}

TEST_F(QzItemsTest, RegionChecksBeforeTheFlash) {
  Register(kQzrfItem);
  const FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_QZ];
  EXPECT_EQ(descriptor.NeedQzSplit, 1);
  EXPECT_EQ(descriptor.NeedPassword, 1);
  EXPECT_EQ(descriptor.NeedRomFile, 0);
  // Only 0 passes the ROM id check among -1, 0 and 1.
  EXPECT_EQ(descriptor.RomIdCheck(0), KIV_SUCCESS);
  EXPECT_EQ(descriptor.RomIdCheck(-1), KIV_ERR_ROM_SIZE_MISMATCH);
  EXPECT_EQ(descriptor.RomIdCheck(1), KIV_ERR_ROM_SIZE_MISMATCH);
  // A BIOS-only image is not a whole flash: refused, but not on OVT.
  std::vector<u8> bios = Pattern(0x4000, 1);
  SetWorkingImage(bios.data(), static_cast<u32>(bios.size()));
  // The split must succeed before Prepare can inspect the image.
  ASSERT_EQ(SplitRomImage(), KIV_SUCCESS);
  EXPECT_EQ(descriptor.Prepare(), KIV_ERR_QZ_DATA_ANALYSIS);
  SetOvtNormalMode(1);
  EXPECT_EQ(descriptor.Prepare(), KIV_SUCCESS);
}

// On OVT the data are the table's regions gathered from the ROM file; only
// the selected regions are committed, then the update is finished, closed
// and the power-off warning printed.
TEST_F(QzItemsTest, RegionUpdateSendsTheRowsAndCommitsTheSelected) {
  // OVT mode is set before the table is fetched.
  SetOvtNormalMode(1);
  ASSERT_TRUE(GetQzRegionInfo());
  Register(kQzrfItem);
  Parse(Id_qzrf, 0x11, kQzrfItem, {"new.rom", "/QZR"});
  std::vector<u8> file = Pattern(0x8000, 3);
  SetRomFileData(file.data());
  SetRomFileSize(static_cast<u32>(file.size()));
  ASSERT_EQ(Execute(kQzrfItem), KIV_SUCCESS);
  // The begin record carries 4 blocks: the 0x4000 bytes of the first three rows at 0x1000 a chunk.
  // Data for every row is sent, but only the selected QZR row gets a commit.
  EXPECT_EQ(Commands(), Bytes({QZ_CMD_BEGIN, QZ_CMD_CHUNK, QZ_CMD_CHUNK, QZ_CMD_CHUNK, QZ_CMD_CHUNK, QZ_CMD_COMMIT,
                               QZ_CMD_FINISH}));
  std::vector<u8> commits;
  for (const QzSeen& seen : mFirmware.Seen) {
    if (seen.Record.Command == QZ_CMD_COMMIT) {
      commits.push_back(seen.Record.Region);
    }
  }
  EXPECT_EQ(commits, Bytes({QZ_REGION_QZR}));
  EXPECT_EQ(u32{mFirmware.Seen.front().Record.Blocks}, 4u);
  EXPECT_EQ(SentData(), std::vector<u8>(file.begin(), file.begin() + 0x4000));
  EXPECT_EQ(mFirmware.Seen.back().Record.Command, QZ_CMD_FINISH);
  EXPECT_EQ(mFirmware.Subs.back(), QZ_SUB_CLOSE);
  EXPECT_NE(mPlatform.Output.find(" Loading The Firmware Data To BIOS .. Done"), std::string::npos);
  EXPECT_NE(mPlatform.Output.find(kWarning), std::string::npos);
}

// A firmware that takes the whole file gets the loaded ROM file as it is.
TEST_F(QzItemsTest, WholeFileModeSendsTheRomFile) {
  // In this mode the selected /GBE word does not narrow what is sent: the whole 0x8000-byte file
  // goes up.
  mFirmware.Region.Mode = QZ_MODE_WHOLE_FILE;
  ASSERT_TRUE(GetQzRegionInfo());
  Register(kQzrfItem);
  Parse(Id_qzrf, 0x11, kQzrfItem, {"new.rom", "/GBE"});
  std::vector<u8> file = Pattern(0x8000, 4);
  SetRomFileData(file.data());
  SetRomFileSize(static_cast<u32>(file.size()));
  ASSERT_EQ(Execute(kQzrfItem), KIV_SUCCESS);
  EXPECT_EQ(SentData(), file);
  EXPECT_NE(mPlatform.Output.find(" Loading The QZ Data To BIOS ........ Done"), std::string::npos);
}

TEST_F(QzItemsTest, RegionUpdateFailures) {
  struct Case {
    const char* Name;
    bool Refuse;
    u32 FileSize;
    bool Capsule;
    KivStatus Status;
    bool Sent;
  };
  // Three ways the update stops: the firmware refuses, the QZR row (0x3000 + 0x1000) ends past a
  // 0x3800-byte file, or the capsule is selected. In the capsule case the item returns success
  // without sending anything.
  const Case cases[] = {
      {"entire update refused", true, 0x8000, false, KIV_ERR_QZ_ENTIRE_UNSUPPORTED, false},
      {"a row beyond the ROM file", false, 0x3800, false, KIV_ERR_ROM_IMAGE_INVALID, false},
      {"the capsule selected", false, 0x8000, true, KIV_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetQzState();
    SetOvtNormalMode(1);
    ASSERT_TRUE(GetQzRegionInfo());
    Register(kQzrfItem);
    Parse(Id_qzrf, 0x11, kQzrfItem, {"new.rom", "/GBE"});
    mFirmware.Refuse = c.Refuse;
    std::vector<u8> file = Pattern(c.FileSize, 3);
    SetRomFileData(file.data());
    SetRomFileSize(c.FileSize);
    u8 capsule = c.Capsule ? 1 : 0;
    // The binding points at the loop's local flag, so it is removed at the end of each pass before
    // the flag goes out of scope.
    BindSecFlashCapsuleSelected(&capsule);
    EXPECT_EQ(Execute(kQzrfItem), c.Status);
    EXPECT_EQ(SentData().empty(), !c.Sent);
    // The power-off warning is printed only after a completed update, never on these paths.
    EXPECT_EQ(mPlatform.Output.find("WARNING"), std::string::npos);
    BindSecFlashCapsuleSelected(nullptr);
    mFirmware.Refuse = false;
  }
}

// ---------------------------------------------------------------------------
// Item 71

class WrmTest : public QzItemsTest {
 protected:
  // A version one above the minimum plus second-table rows makes registration record WRM regions.
  // Per the registration table, that also stops the region item from taking its words.
  void SetUp() override {
    QzItemsTest::SetUp();
    mFirmware.Region.Mode = QZ_MODE_WRM;
    mFirmware.Region.Version = kQzWrmMinVersion + 1;
    // The last argument is each row's code. Code 0 (WDAT) asks for the data upload, and the others
    // are OR-ed into the WRM mask.
    mFirmware.SecondRows = {QzRow("WDAT", 0, 0, 0), QzRow("WT1", 0, 0, 0x10), QzRow("WT2", 0, 0, 0x21)};
    ASSERT_TRUE(GetQzRegionInfo());
    Register(kQzrfItem);
    Register(kQzwrmfItem);
  }
};

TEST_F(WrmTest, TheMaskOfTheSelectedRows) {
  struct Case {
    std::vector<std::string> Words;
    u32 Mask;
    bool ReadyLine;
  };
  // The mask is the OR of the selected rows' codes: /WT1 alone gives 0x10, and /WT1 with /wt2
  // gives 0x10 | 0x21 = 0x31.
  const Case cases[] = {
      {{"/WT1"}, 0x10, true},
      {{"/WT1", "/wt2"}, 0x31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mask);
    const QueueItem* item = Parse(Id_qzwrmf, 0x11, kQzwrmfItem, c.Words);
    ASSERT_EQ(item->Selected, 1);
    ASSERT_EQ(Execute(kQzwrmfItem), KIV_SUCCESS);
    // Record 1 is the WRM mask command, which carries the mask in its DataAddress field.
    EXPECT_EQ(Commands(), Bytes({QZ_CMD_FINISH, QZ_CMD_WRM_MASK, QZ_CMD_FINISH}));
    EXPECT_EQ(u32{mFirmware.Seen[1].Record.DataAddress}, c.Mask);
    const std::string label = " Loading The WRM command to BIOS .... ";
    // The label is printed once, returned over with a carriage return, then printed again with
    // Done.
    EXPECT_EQ(mPlatform.Output,
              label + "\r" + label + "Done\n" + (c.ReadyLine ? " Ready to enter WRM T-1 stage.\n" : "") + kWarning);
  }
}

// A row of code 0 asks for the data upload; its mask is 0, so no T-1 line.
// The data come from the ROM file's QZ part: a BIOS-only file has none, and
// nothing is sent past it.
TEST_F(WrmTest, DataUploadNeedsAQzPart) {
  Parse(Id_qzwrmf, 0x11, kQzwrmfItem, {"/WDAT"});
  // A 0x2000-byte BIOS-only file has no QZ part. The step fails before the firmware sees any
  // record.
  std::vector<u8> bios = Pattern(0x2000, 1);
  SetRomFileData(bios.data());
  SetRomFileSize(static_cast<u32>(bios.size()));
  SetWorkingImage(bios.data(), static_cast<u32>(bios.size()));
  EXPECT_EQ(Execute(kQzwrmfItem), KIV_ERR_ROM_IMAGE_INVALID);
  EXPECT_TRUE(mFirmware.Seen.empty());
}

// With a QZ part the data go up, the WRM region is committed, and a mask of
// 0 leaves out the T-1 line.
TEST_F(WrmTest, DataUploadSendsTheQzPart) {
  Parse(Id_qzwrmf, 0x11, kQzwrmfItem, {"/WDAT"});
  const std::vector<u8> part = UseFileWithQzPart();
  ASSERT_FALSE(part.empty());
  ASSERT_EQ(Execute(kQzwrmfItem), KIV_SUCCESS);
  // Chunks round up: a part one byte over a 4096 multiple needs one more chunk. The records are
  // then begin at index 0, the chunks, the commit at 1 + chunks, a finish, the mask at 3 + chunks,
  // and a final finish.
  const u32 chunks = static_cast<u32>((part.size() + 4095) / 4096);
  Bytes expected = {QZ_CMD_WRM_BEGIN};
  expected.insert(expected.end(), chunks, QZ_CMD_CHUNK);
  expected.insert(expected.end(), {QZ_CMD_COMMIT, QZ_CMD_FINISH, QZ_CMD_WRM_MASK, QZ_CMD_FINISH});
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(u32{mFirmware.Seen.front().Record.Blocks}, chunks);
  EXPECT_EQ(mFirmware.Seen[1 + chunks].Record.Region, QZ_REGION_WRM);
  EXPECT_EQ(u32{mFirmware.Seen[3 + chunks].Record.DataAddress}, 0u);
  std::vector<u8> sent = SentData();
  // The last chunk may be padded past the part's end, so only the part's own bytes are compared.
  sent.resize(part.size());
  EXPECT_EQ(sent, part);
  EXPECT_NE(mPlatform.Output.find(" Loading The WRM Data To BIOS ....... Done"), std::string::npos);
  EXPECT_EQ(mPlatform.Output.find("T-1"), std::string::npos);
  EXPECT_NE(mPlatform.Output.find(kWarning), std::string::npos);
}

TEST_F(WrmTest, WordsTakeThePlaceOfTheRegionWords) {
  // With WRM regions recorded, the region item leaves /GBE untaken. The WRM item then takes only
  // its own row word, again leaving /GBE alone.
  Parse(Id_qzrf, 0x11, kQzrfItem, {"/GBE"});
  EXPECT_EQ(Consumed(), std::vector<bool>({false}));
  const QueueItem* item = Parse(Id_qzwrmf, 0x11, kQzwrmfItem, {"/GBE", "/wt1"});
  EXPECT_EQ(item->Selected, 1);
  EXPECT_EQ(Consumed(), std::vector<bool>({false, true}));
}

TEST_F(WrmTest, UsageListsTheRows) {
  // A description of the field's whole 64 characters runs past the box.
  memset(mFirmware.SecondRows[0].Description, 'L', sizeof mFirmware.SecondRows[0].Description);
  // The changed row is only seen after the QZ state is cleared and the table fetched and
  // registered again.
  ResetQzState();
  ASSERT_TRUE(GetQzRegionInfo());
  Register(kQzrfItem);
  Register(kQzwrmfItem);
  QueueItem* item = Parse(Id_qzwrmf, 0x11, kQzwrmfItem, {});
  // Usage reads the global queue, not mQueue, so the item is pushed there and removed straight
  // after.
  ListClear(&gQueueItemList);
  ASSERT_EQ(PushQueueItem(&gQueueItemList, item), KIV_SUCCESS);
  mPlatform.Output.clear();
  // Called with 1 first, Usage prints nothing; only the call with 0 lists the rows.
  kQzwrmfItem.Usage(1, 0);
  EXPECT_EQ(mPlatform.Output, "");
  kQzwrmfItem.Usage(0, 0);
  ListClear(&gQueueItemList);
  // Descriptions are padded to 61 columns: "WT1 region." is 11 characters plus 50 spaces. The
  // 64-character description plus its dot overruns that width and gets no padding.
  EXPECT_EQ(mPlatform.Output, "|      /WDAT - " + std::string(64, 'L') + ".|\n" + "|       /WT1 - WT1 region." +
                                  std::string(50, ' ') + "|\n" + "|       /WT2 - WT2 region." + std::string(50, ' ') +
                                  "|\n");
}

// ---------------------------------------------------------------------------
// Item 72

class RxnTest : public QzItemsTest {
 protected:
  void SetUp() override {
    QzItemsTest::SetUp();
    mFirmware.Region.Mode = QZ_MODE_RXN;
    // The last argument is each row's type; the recovery mask uses one bit per selected type.
    mFirmware.RxnRows = {QzRow("RPDR", 0, 0, 1), QzRow("RQZR", 0, 0, 3), QzRow("ROPR", 0, 0, 4),
                         QzRow("RBIO", 0, 0, 5)};
    ASSERT_TRUE(GetQzRegionInfo());
    Register(kQzrxnrBinItem);
    // Some cases call gReport directly. It is reset here and in TearDown so a changed reporter
    // cannot leak into other tests.
    gReport = ReportExitCode;
  }
  void TearDown() override {
    gReport = ReportExitCode;
    QzItemsTest::TearDown();
  }
};

TEST_F(RxnTest, RecoveryWordsNeedTheRecoveryOption) {
  struct Case {
    const char* Name;
    std::vector<std::string> Words;
    KivStatus Status;
    u8 Selected;
    std::vector<bool> Consumed;
    const char* Refused;
    bool FileTaken;
  };
  // /QZ or a row word is taken only when /RECOVERY is also present, and /RECOVERY itself is never
  // consumed by this item. A refused word is reported as typed. The ROM file name is recorded even
  // on refusal, but not when the word is unknown and nothing is selected.
  const Case cases[] = {
      {"/QZ with /RECOVERY", {"rxn.bin", "/QZ", "/RECOVERY"}, KIV_SUCCESS, 1, {false, true, false}, nullptr, true},
      {"a region word with /RECOVERY",
       {"rxn.bin", "/recovery", "/rqzr"},
       KIV_SUCCESS,
       1,
       {false, false, true},
       nullptr,
       true},
      {"/QZ alone", {"rxn.bin", "/qz"}, KIV_ERR_RXN_RECOVERY_ONLY, 0, {false, false}, "/qz", true},
      {"a region word alone", {"rxn.bin", "/ROPR"}, KIV_ERR_RXN_RECOVERY_ONLY, 0, {false, false}, "/ROPR", true},
      {"another word", {"rxn.bin", "/QZX", "/RECOVERY"}, KIV_SUCCESS, 0, {false, false, false}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    gReport = ReportExitCode;
    const QueueItem* item = Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, c.Words, c.Status);
    EXPECT_EQ(item->Selected, c.Selected);
    EXPECT_EQ(Consumed(), c.Consumed);
    EXPECT_STREQ(GetRomFileName(), c.FileTaken ? "rxn.bin" : nullptr);
    mPlatform.Output.clear();
    // Reporting the status returns it unchanged and, for a refusal, prints the refused word and
    // the recovery-only error.
    EXPECT_EQ(gReport(c.Status), c.Status);
    if (c.Refused != nullptr) {
      EXPECT_EQ(mPlatform.Output, std::string("Can not supported run-time command or option : ") + c.Refused +
                                      "\nca - Error: The RXN QZ only supported recovery flash.\n");
    }
    // The recorded file name persists between parses, so it is cleared for the next case.
    SetRomFileName(nullptr);
  }
}

// The recovery request: the file loaded, the policy must allow recovery of
// the boot block, the mask names the selected rows' types, and secure flash
// notes a boot-block recovery with the file's name and size.
TEST_F(RxnTest, RecoveryRequestNeedsThePolicyAndSendsTheMask) {
  struct Case {
    const char* Name;
    std::vector<std::string> Words;
    bool Policy;
    u8 BootMethods;
    bool Handles;
    KivStatus Status;
    std::vector<u32> Masks;
  };
  // The mask has bit 1 << type for each selected row. /QZ picks types 1 and 3, giving 0x02 | 0x08
  // = 0x0A, and /ropr is type 4, giving 0x10. Boot methods 0x01 and 0x07 pass while 0x06 fails, so
  // the check rests on bit 0.
  const Case cases[] = {
      {"/QZ: all rows but types 4 and 5", {"/RECOVERY", "/QZ"}, true, 0x01, true, KIV_SUCCESS, {0x0A}},
      {"a region word", {"/ropr", "/RECOVERY"}, true, 0x07, true, KIV_SUCCESS, {0x10}},
      {"no policy", {"/RECOVERY", "/QZ"}, false, 0x01, true, KIV_ERR_SECURE_FLASH_POLICY, {}},
      {"no recovery of the boot block",
       {"/RECOVERY", "/QZ"},
       true,
       0x06,
       true,
       KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED,
       {}},
      {"the mask refused", {"/RECOVERY", "/QZ"}, true, 0x01, false, KIV_ERR_RXN_RECOVERY_INFO, {}},
  };
  // One 0x180-byte file serves every case; a successful request records that size in the session
  // block.
  const std::vector<u8> data = Pattern(0x180, 2);
  const std::string path = WriteFile(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> words = {path};
    words.insert(words.end(), c.Words.begin(), c.Words.end());
    ASSERT_EQ(Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, words)->Selected, 1);
    ResetSecureFlashState();
    gPolicy = {c.Policy, c.BootMethods};
    // The policy stub replaces the firmware so policy requests get gPolicy's answer. It is put
    // back after the loop.
    mPlatform.Firmware = QzFirmwareWithPolicy;
    if (c.Policy) {
      // Without an answered policy nothing is loaded, which is what makes the "no policy" case
      // fail.
      ASSERT_TRUE(LoadFlashPolicy());
    }
    mFirmware.RxnMasks.clear();
    mFirmware.Handles = c.Handles;
    EXPECT_EQ(Execute(kQzrxnrBinItem), c.Status);
    EXPECT_EQ(mFirmware.RxnMasks, c.Masks);
    EXPECT_EQ(GetFlashOpType(), c.Status == KIV_SUCCESS ? u8{SECURE_METHOD_RECOVERY} : kFlashOpTypeNone);
    if (c.Status == KIV_SUCCESS) {
      EXPECT_EQ(u32{GetFlashSessionBlock().ImageSize}, data.size());
    }
    // Restored so a refusing firmware does not carry into the next case.
    mFirmware.Handles = true;
    SetRomFileName(nullptr);
  }
  ResetSecureFlashState();
  mPlatform.Firmware = QzFakeFirmware;
  // Parsing accepts a path that does not exist; the file is only opened when the step executes.
  Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, {"/nonexistent/rxn.bin", "/RECOVERY", "/QZ"});
  EXPECT_EQ(Execute(kQzrxnrBinItem), KIV_ERR_FILE_OPEN);
}

TEST_F(RxnTest, TheFileNameIsBounded) {
  // A name one shorter than kQzFileNameSize fits with its terminator. One character more is
  // refused at parse time.
  const std::string longest(kQzFileNameSize - 1, 'f');
  Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, {longest, "/RECOVERY", "/QZ"});
  Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, {longest + "f", "/RECOVERY", "/QZ"}, KIV_ERR_FILE_OPEN);
}

TEST_F(RxnTest, RecoveryVolumeCheck) {
  const FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_RXN_QZ_RECOVERY];
  // The RXN recovery region has no Prepare step and asks for no password.
  EXPECT_EQ(descriptor.Prepare, nullptr);
  EXPECT_EQ(descriptor.NeedPassword, 0);
  std::vector<u8> bios = Pattern(0x2000, 1);
  SetWorkingImage(bios.data(), static_cast<u32>(bios.size()));
  ASSERT_EQ(SplitRomImage(), KIV_SUCCESS);
  // A 0x2000-byte BIOS-only image fails the RXN id check.
  EXPECT_EQ(descriptor.RomIdCheck(0), KIV_ERR_RXN_IMAGE_INVALID);
}

TEST_F(RxnTest, UsageShowsTheRecoveryRows) {
  QueueItem* item = Parse(Id_QZRXNR_BIN, 0x01, kQzrxnrBinItem, {});
  ListClear(&gQueueItemList);
  ASSERT_EQ(PushQueueItem(&gQueueItemList, item), KIV_SUCCESS);
  mPlatform.Output.clear();
  kQzrxnrBinItem.Usage(0, 0);
  ListClear(&gQueueItemList);
  std::string expected;
  // The type-5 row RBIO is not listed. Each text is padded to 61 columns, so "RPDR region
  // (recovery mode)." (28 characters) gets 33 spaces.
  for (const char* word : {"RPDR", "RQZR", "ROPR"}) {
    const std::string text = std::string(word) + " region (recovery mode).";
    expected += "|      /" + std::string(word) + " - " + text + std::string(61 - text.size(), ' ') + "|\n";
  }
  EXPECT_EQ(mPlatform.Output, expected);
}

TEST_F(RxnTest, NoQzulWordIsTaken) {
  for (const QueueItemBehaviour* behaviour : {&kQzulItem, &kQzbinulItem, &kQzbulItem}) {
    // In RXN mode none of the three upload items is selected or takes any of these words.
    QueueItem* item = Parse(Id_qzul, 0x05, *behaviour, {"f", "/QZUL:x.bin", "/QZUL", "/CAPSULE"});
    EXPECT_EQ(item->Selected, 0);
    EXPECT_EQ(Consumed(), std::vector<bool>({false, false, false, false}));
  }
}

// ---------------------------------------------------------------------------
// Items 73 to 75

TEST_F(QzItemsTest, QzulWordsChooseTheItem) {
  struct Case {
    const char* Name;
    std::vector<std::string> Words;
    u8 Local, FileCapsule, DataCapsule;
  };
  // A file name alone, or after a ROM file, picks the local upload. A file with /CAPSULE as the
  // only other word picks the file capsule. Bare /QZUL with /CAPSULE picks the data capsule. A
  // file capsule with a ROM file before it, or an empty name after the colon, picks no item.
  const Case cases[] = {
      {"a file alone", {"/QZUL:qz.bin"}, 1, 0, 0},
      {"a file after the ROM file", {"rom.bin", "/qzul:qz.bin"}, 1, 0, 0},
      {"a file with /CAPSULE", {"/QZUL:qz.bin", "/CAPSULE"}, 0, 1, 0},
      {"/CAPSULE first", {"/CAPSULE", "/QZUL:qz.bin"}, 0, 1, 0},
      {"a file capsule of more than three words", {"rom.bin", "/QZUL:qz.bin", "/CAPSULE"}, 0, 0, 0},
      {"/QZUL with /CAPSULE", {"rom.bin", "/p", "/b", "/capsule", "/qzul"}, 0, 0, 1},
      {"/QZUL without /CAPSULE", {"rom.bin", "/qzul"}, 0, 0, 0},
      {"/QZUL: without a name", {"/QZUL:", "/CAPSULE"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // In registration order: 75, 73, then 74.
    SetQzCapsuleRequested(0);
    // The capsule request flag is set by parsing, so it is cleared before each case; afterwards it
    // is set exactly when either capsule item was selected.
    EXPECT_EQ(Parse(Id_QZBINUL, 0x01, kQzbinulItem, c.Words)->Selected, c.FileCapsule);
    EXPECT_EQ(Parse(Id_qzul, 0x05, kQzulItem, c.Words)->Selected, c.Local);
    EXPECT_EQ(Parse(Id_QZBUL, 0x05, kQzbulItem, c.Words)->Selected, c.DataCapsule);
    EXPECT_EQ(IsQzCapsuleRequested(), c.FileCapsule | c.DataCapsule);
  }
}

TEST_F(QzItemsTest, QzulFileNamesAreBounded) {
  const std::string longest = "/QZUL:" + std::string(kQzFileNameSize - 1, 'q');
  for (const QueueItemBehaviour* behaviour : {&kQzulItem, &kQzbinulItem}) {
    // With /CAPSULE present only the file capsule item selects the name; the local item takes
    // nothing. Both refuse a name one character too long.
    EXPECT_EQ(Parse(Id_qzul, 0x05, *behaviour, {longest, "/CAPSULE"})->Selected, behaviour == &kQzbinulItem);
    Parse(Id_qzul, 0x05, *behaviour, {longest + "q", "/CAPSULE"}, KIV_ERR_FILE_OPEN);
  }
}

// The progress shows the offset of each chunk and the share sent with it:
// a whole number of chunks ends at 100 %, a byte more shows 199 %.
TEST_F(QzItemsTest, LocalDataUploadAndItsProgress) {
  struct Case {
    u32 Size;
    u32 Blocks;
    std::vector<std::string> Lines;
  };
  const std::string label = " Loading The QZ Local data to BIOS .. ";
  // The percentage is whole 4096-byte chunks sent times 100 over the file size, rounded down. For
  // 4097 bytes: 4096*100/4097 gives 99, then 8192*100/4097 gives 199. For 100 bytes: 4096*100/100
  // gives 4096.
  const Case cases[] = {
      {0x2000, 2, {"0x00000000 (50%) \r", "0x00001000 (100%) \r"}},
      {4097, 2, {"0x00000000 (99%) \r", "0x00001000 (199%) \r"}},
      {100, 1, {"0x00000000 (4096%) \r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    // Item state from the previous case is cleared so each upload starts fresh.
    ResetQzItemsState();
    const std::vector<u8> data = Pattern(c.Size, 5);
    const QueueItem* item = Parse(Id_qzul, 0x05, kQzulItem, {"/QZUL:" + WriteFile(data)});
    ASSERT_EQ(item->Selected, 1);
    ASSERT_EQ(Execute(kQzulItem), KIV_SUCCESS);
    std::vector<u8> commands = Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), QZ_CMD_BEGIN);
    EXPECT_EQ(u32{mFirmware.Seen.front().Record.Blocks}, c.Blocks);
    // The local update command comes right before the closing finish, after all the chunks.
    EXPECT_EQ(commands[commands.size() - 2], QZ_CMD_LOCAL_UPDATE);
    EXPECT_EQ(commands.back(), QZ_CMD_FINISH);
    std::vector<u8> sent = SentData();
    sent.resize(c.Size);
    EXPECT_EQ(sent, data);
    std::string expected;
    for (const std::string& line : c.Lines) {
      expected += label + line;
    }
    // The trailing spaces after Done overwrite the longest progress text left on the line by the
    // carriage returns.
    expected += label + "Done                \n - Update QZUL....\r - Update success for QZUL.\n" + kWarning;
    EXPECT_EQ(mPlatform.Output, expected);
  }
}

TEST_F(QzItemsTest, LocalDataFailures) {
  struct Case {
    const char* Name;
    bool Missing;
    u8 FailingCommand;
    bool CapsuleSelected;
    KivStatus Status;
  };
  const Case cases[] = {
      {"no such file", true, 0, false, KIV_ERR_FILE_OPEN},
      {"begin refused", false, QZ_CMD_BEGIN, false, KIV_ERR_QZ_REFLASH},
      {"local update refused", false, QZ_CMD_LOCAL_UPDATE, false, KIV_ERR_QZ_REFLASH},
      {"the capsule selected", false, 0, true, KIV_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = c.Missing ? std::string("/nonexistent/qz.bin") : WriteFile(Pattern(10, 1));
    Parse(Id_qzul, 0x05, kQzulItem, {"/QZUL:" + path});
    const u8 failing = c.FailingCommand;
    // The failing command is captured by value, and the hook is removed at the end of each pass.
    mFirmware.Ext = [failing](size_t, QzExtRequest* answer, u8*) {
      if (answer->Command == failing) {
        answer->Status = QZ_EXT_FAILED;
      }
    };
    u8 capsule = c.CapsuleSelected ? 1 : 0;
    BindSecFlashCapsuleSelected(&capsule);
    EXPECT_EQ(Execute(kQzulItem), c.Status);
    // None of these paths prints the power-off warning, successful or not.
    EXPECT_EQ(mPlatform.Output.find("WARNING"), std::string::npos);
    BindSecFlashCapsuleSelected(nullptr);
    mFirmware.Ext = nullptr;
  }
}

// The capsule items act only beside the capsule item: they upload and note
// a main-block capsule for secure flash.
TEST_F(QzItemsTest, FileCapsuleUploadsTheFile) {
  const std::vector<u8> data = Pattern(0x1800, 9);
  const QueueItem* item = Parse(Id_QZBINUL, 0x01, kQzbinulItem, {"/QZUL:" + WriteFile(data), "/CAPSULE"});
  ASSERT_EQ(item->Selected, 1);
  // Without the capsule selected the step succeeds but sends nothing.
  EXPECT_EQ(Execute(kQzbinulItem), KIV_SUCCESS);
  EXPECT_TRUE(mFirmware.Seen.empty());
  BindSecFlashCapsuleSelected(&mCapsule);
  ASSERT_EQ(Execute(kQzbinulItem), KIV_SUCCESS);
  // 0x1800 bytes need two 4 KiB chunks. The file capsule has no commit or finish after its chunks.
  EXPECT_EQ(Commands(), Bytes({QZ_CMD_FILE_CAPSULE, QZ_CMD_CHUNK, QZ_CMD_CHUNK}));
  EXPECT_EQ(u32{mFirmware.Seen.front().Record.Blocks}, 2u);
  EXPECT_EQ(GetFlashOpType(), SECURE_METHOD_CAPSULE);
  EXPECT_EQ(u32{GetFlashSessionBlock().ImageSize}, 0x1800u);
  BindSecFlashRecoverySelected(&mRecovery);
  // With recovery selected as well, the step sends nothing again; Execute cleared the log, so an
  // empty log means this call sent nothing.
  EXPECT_EQ(Execute(kQzbinulItem), KIV_SUCCESS);
  EXPECT_TRUE(mFirmware.Seen.empty());
  BindSecFlashRecoverySelected(nullptr);
  BindSecFlashCapsuleSelected(nullptr);
}

TEST_F(QzItemsTest, DataCapsuleUploadsTheQzPart) {
  // The item is parsed before the image is built: the QZ part is only read when the step executes.
  const QueueItem* item = Parse(Id_QZBUL, 0x05, kQzbulItem, {"rom.bin", "/capsule", "/qzul"});
  ASSERT_EQ(item->Selected, 1);
  const std::vector<u8> part = UseFileWithQzPart();
  ASSERT_FALSE(part.empty());
  BindSecFlashCapsuleSelected(&mCapsule);
  ASSERT_EQ(Execute(kQzbulItem), KIV_SUCCESS);
  BindSecFlashCapsuleSelected(nullptr);
  const u32 chunks = static_cast<u32>((part.size() + 4095) / 4096);
  // Unlike the region and WRM uploads, the data capsule ends with its last chunk, without a commit
  // or finish.
  Bytes expected = {QZ_CMD_DATA_CAPSULE};
  expected.insert(expected.end(), chunks, QZ_CMD_CHUNK);
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(u32{mFirmware.Seen.front().Record.Blocks}, chunks);
  std::vector<u8> sent = SentData();
  sent.resize(part.size());
  EXPECT_EQ(sent, part);
  EXPECT_EQ(GetFlashOpType(), SECURE_METHOD_CAPSULE);
  EXPECT_EQ(u32{GetFlashSessionBlock().ImageSize}, part.size());
  EXPECT_NE(mPlatform.Output.find(" Loading The QZ Local data to BIOS .. Done                \n"), std::string::npos);
}

// The default capsule words take the data capsule item on every machine; a
// ROM file without a QZ part (a BIOS-only image) sends nothing, also to a
// firmware without QZ support, and the run goes on.
TEST_F(QzItemsTest, DataCapsuleOfABiosOnlyImageSendsNothing) {
  for (const bool handles : {true, false}) {
    SCOPED_TRACE(handles);
    mFirmware.Handles = handles;
    SetQzCapsuleRequested(0);
    const QueueItem* item = Parse(Id_QZBUL, 0x05, kQzbulItem, {"bios.rom", "/p", "/b", "/capsule", "/qzul"});
    ASSERT_EQ(item->Selected, 1);
    // Here the ROM file and /qzul are taken, while /p, /b and /capsule are left for other items.
    EXPECT_EQ(Consumed(), std::vector<bool>({true, false, false, false, true}));
    std::vector<u8> bios = Pattern(0x4000, 1);
    // A 0x4000-byte BIOS-only working image has no QZ part.
    SetWorkingImage(bios.data(), static_cast<u32>(bios.size()));
    BindSecFlashCapsuleSelected(&mCapsule);
    mFirmware.Subs.clear();
    EXPECT_EQ(Execute(kQzbulItem), KIV_SUCCESS);
    // Nothing reaches the firmware and nothing is printed, yet the capsule request recorded at
    // parse time stays set.
    EXPECT_TRUE(mFirmware.Subs.empty());
    EXPECT_EQ(mPlatform.Output, "");
    EXPECT_EQ(IsQzCapsuleRequested(), 1);
    BindSecFlashCapsuleSelected(nullptr);
    // Parsing recorded the ROM file name, so the state is reset before the next pass.
    ResetRomFileState();
  }
}

}  // namespace
