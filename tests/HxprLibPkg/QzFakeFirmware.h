// A firmware for the QZ tests on the fake platform. It answers the version
// query and the type 0x55 requests as a plain QZ firmware would, from the
// fields a test sets, and keeps a compact log of what reached it, so that a
// test of thousands of busy answers stays small.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FlashEngine.h"
#include "HxprCore.h"
#include "HxprRequestBytes.h"
#include "QzRecords.h"
#include "SmiBuffer.h"
#include "SmiDataBuffer.h"

inline QzBlockEntry QzRow(const char* cmd, u32 addr, u32 size, u8 type) {
  QzBlockEntry row = {};
  memcpy(row.Cmd, cmd, strnlen(cmd, sizeof row.Cmd));
  snprintf(row.Description, sizeof row.Description, "%s region", cmd);
  row.Addr = addr;
  row.Size = size;
  row.Type = type;
  return row;
}

// One extended request as the firmware found it, with its bulk data.
struct QzSeen {
  QzExtRequest Record;
  std::vector<u8> Bulk;  // Length bytes at 1024 (commands 2 and 129)
};

struct QzFake {
  bool HxprPresent = true;
  u16 Version = 0x210;
  bool Handles = true;  // false: every 0x55 request without the handled bit
  HXPR_QZ_INFO Info = {kQzDone, 0, 0, 0x500000, 0x500000, 0xB00000};
  bool Refuse = false;  // the basic form answers 0
  QzRegionInfo Region = {kQzDone, QZ_SUB_REGION_INFO, QZ_MODE_NORMAL, 0};
  std::vector<QzBlockEntry> Rows;
  std::optional<u16> Count;  // what the table answer says; none: the rows
  bool TablePresent = true;
  std::vector<QzBlockEntry> SecondRows;
  std::vector<QzBlockEntry> RxnRows;
  std::optional<u16> RxnCount;
  // The answer to the nth extended request (Status, ResultFlags) when set;
  // otherwise processed.
  std::function<void(size_t n, QzExtRequest* answer, u8* buffer)> Ext;

  std::vector<u8> Subs;      // the sub-function of every 0x55 request
  std::vector<QzSeen> Seen;  // every extended request
  // false: Seen keeps the records without their bulk data, for a run of
  // tens of thousands of requests that only counts them.
  bool KeepBulk = true;
  std::vector<u8> LastRequest;  // the first 2048 bytes of the last 0x55 request
  std::vector<u32> RxnMasks;
};

inline QzFake* gQzFake = nullptr;

inline void QzFakeAnswerTable(u8* buffer, const std::vector<QzBlockEntry>& rows, std::optional<u16> count, u32 countAt,
                              u32 rowsAt) {
  const u16 answered = count.value_or(static_cast<u16>(rows.size()));
  memcpy(buffer + countAt, &answered, sizeof answered);
  for (size_t i = 0; i < rows.size(); i++) {
    memcpy(buffer + rowsAt + i * sizeof(QzBlockEntry), &rows[i], sizeof(QzBlockEntry));
  }
}

inline void QzFakeFirmware(u8 value, u8* buffer) {
  QzFake& fake = *gQzFake;
  if (value != HXPR_SWSMI_PORT || buffer == nullptr || !fake.HxprPresent) {
    return;
  }
  const u8 type = buffer[kHxprRecordOffset];
  const u16 handled = HXPR_RS_SUPPORT;
  if (type == HXPR_TYPE_VERSION) {
    memcpy(buffer + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &handled, sizeof handled);
    memcpy(buffer + offsetof(HXPR_STRUCT_V2, Version), &fake.Version, sizeof fake.Version);
    return;
  }
  if (type != HXPR_TYPE_QZ_REGION) {
    return;
  }
  u8* const data = buffer + kHxprRecordDataOffset;
  const u8 sub = data[1];
  fake.Subs.push_back(sub);
  fake.LastRequest.assign(buffer, buffer + 2048);
  if (!fake.Handles) {
    return;
  }
  memcpy(buffer + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &handled, sizeof handled);
  switch (sub) {
    case QZ_SUB_SORREL_INIT:
    case QZ_SUB_ENTIRE_INIT: {
      HXPR_QZ_INFO info = fake.Info;
      info.SubFunction = sub;
      info.bReturnStatus = fake.Refuse ? 0 : info.bReturnStatus;
      memcpy(data, &info, sizeof info);
      break;
    }
    case QZ_SUB_OPEN:
    case QZ_SUB_CLOSE:
      data[0] = fake.Refuse ? 0 : kQzDone;
      break;
    case QZ_SUB_REGION_INFO:
      memcpy(data, &fake.Region, sizeof fake.Region);
      break;
    case QZ_SUB_BLOCK_TABLE:
    case QZ_SUB_SECOND_TABLE:
      data[0] = fake.TablePresent ? 1 : 0;
      QzFakeAnswerTable(buffer, sub == QZ_SUB_BLOCK_TABLE ? fake.Rows : fake.SecondRows, fake.Count,
                        kHxprRecordDataOffset + 2, kQzBlockRowsOffset);
      break;
    case QZ_SUB_RXN: {
      QzRxnRequest request;
      memcpy(&request, data, sizeof request);
      if (request.Step == QZ_RXN_MASK) {
        fake.RxnMasks.push_back(request.Mask);
      } else {
        QzFakeAnswerTable(buffer, fake.RxnRows, fake.RxnCount, kQzRxnCountOffset, kQzRxnRowsOffset);
      }
      data[0] = 1;
      break;
    }
    case QZ_SUB_EXTENDED:
    case QZ_SUB_SIGNED: {
      QzSeen seen;
      memcpy(&seen.Record, data, sizeof seen.Record);
      if (fake.KeepBulk && (seen.Record.Command == QZ_CMD_CHUNK || seen.Record.Command == QZ_CMD_SIGNED_CHUNK)) {
        seen.Bulk.assign(buffer + 1024, buffer + 1024 + seen.Record.Length);
      }
      QzExtRequest answer = seen.Record;
      answer.Status = QZ_EXT_PROCESSED;
      answer.ResultFlags = 0;
      if (fake.Ext) {
        fake.Ext(fake.Seen.size(), &answer, buffer);
      }
      fake.Seen.push_back(std::move(seen));
      memcpy(data, &answer, sizeof answer);
      break;
    }
    default:
      break;
  }
}

class QzFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPlatform.Firmware = QzFakeFirmware;
    gQzFake = &mFirmware;
    gPrint = CapturePrint;
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  }
  void TearDown() override { gQzFake = nullptr; }

  // A new run for the next case of a table.
  void Afresh() {
    ResetCoreState();
    gPrint = CapturePrint;
    mPlatform.Output.clear();
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  }

  std::vector<u8> Commands() const {
    std::vector<u8> commands;
    for (const QzSeen& seen : mFirmware.Seen) {
      commands.push_back(seen.Record.Command);
    }
    return commands;
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
  QzFake mFirmware;
};
