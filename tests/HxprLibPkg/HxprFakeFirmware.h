// A firmware for the HXPR tests on the fake platform: it answers every
// request as a plain firmware would, keeps a copy of the buffer as each
// request reached it, and lets a test write any other answer.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "HxprCore.h"
#include "HxprRecords.h"
#include "HxprRequestBytes.h"
#include "SmiBuffer.h"

struct HxprFake {
  bool Present = true;  // false: every request unanswered
  u16 Version = 0x210;
  std::vector<std::vector<u8>> Requests;          // the buffer as each SMI 0x26 found it
  std::function<void(u8* buffer)> Answer;         // after the plain answer, for every request but the version query
  std::function<void(u8* buffer)> VersionAnswer;  // after the plain answer to the version query
};

inline HxprFake* gHxprFake = nullptr;

template <typename Record>
Record RecordIn(const u8* buffer) {
  Record record;
  memcpy(&record, buffer + kHxprRecordDataOffset, sizeof record);
  return record;
}

template <typename Record>
void PutRecordIn(u8* buffer, const Record& record) {
  memcpy(buffer + kHxprRecordDataOffset, &record, sizeof record);
}

inline void SetStatusIn(u8* buffer, u16 status) {
  memcpy(buffer + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &status, sizeof status);
}

// The message bit, Size pointing at the text, and the text (no terminator
// when terminate is false).
inline void SetMessageIn(u8* buffer, u16 at, const std::string& text, bool terminate = true) {
  u16 status;
  memcpy(&status, buffer + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), sizeof status);
  SetStatusIn(buffer, static_cast<u16>(status | HXPR_RS_MESSAGE));
  memcpy(buffer + offsetof(HXPR_STRUCT_V2, Size), &at, sizeof at);
  memcpy(buffer + at, text.c_str(), text.size() + (terminate ? 1 : 0));
}

inline void PlainHxprAnswer(u8* buffer) {
  const u8 type = buffer[kHxprRecordOffset];
  SetStatusIn(buffer, HXPR_RS_SUPPORT);
  switch (type) {
    case HXPR_TYPE_VERSION:
      memcpy(buffer + offsetof(HXPR_STRUCT_V2, Version), &gHxprFake->Version, sizeof(u16));
      break;
    case HXPR_TYPE_FLASH_LOG: {
      auto record = RecordIn<HxprFlashLogRecord>(buffer);
      record.Status = kFlashLogLogged;
      PutRecordIn(buffer, record);
      break;
    }
    case HXPR_TYPE_OEM_CMD: {
      auto record = RecordIn<HXPR_OEM_CMD>(buffer);
      record.dwRetSts = kOemCmdDone;
      PutRecordIn(buffer, record);
      break;
    }
    case HXPR_TYPE_OA_KEY: {
      auto record = RecordIn<HxprOaKeyRecord>(buffer);
      record.Result = OA_RESULT_DONE;
      PutRecordIn(buffer, record);
      break;
    }
    case HXPR_TYPE_ROM_IDENTITY: {
      auto record = RecordIn<HxprRomIdentityRecord>(buffer);
      if (record.SubFunction == ROM_IDENTITY_ASK) {
        record = {0x84, kRomIdentityValid, 0x10, "$RID"};
      }
      PutRecordIn(buffer, record);
      break;
    }
    case HXPR_TYPE_PASSWORD: {
      auto record = RecordIn<HxprPasswordRecord>(buffer);
      record.Status = record.SubFunction == PASSWORD_QUERY ? kPasswordIsSet : kPasswordAccepted;
      record.Length = record.SubFunction == PASSWORD_QUERY ? 8 : record.Length;
      PutRecordIn(buffer, record);
      break;
    }
    case HXPR_TYPE_ROMID_POLICY: {
      auto record = RecordIn<HxprRomIdPolicyRecord>(buffer);
      if (record.SubFunction == ROMID_POLICY_ASK) {
        record.Answer = 3;
        record.Offset = 4;
        record.Length = 8;
      }
      PutRecordIn(buffer, record);
      break;
    }
    default:
      break;
  }
}

inline void HxprFakeFirmware(u8 value, u8* buffer) {
  if (value != HXPR_SWSMI_PORT || buffer == nullptr || gHxprFake == nullptr) {
    return;
  }
  gHxprFake->Requests.emplace_back(buffer, buffer + SmiBufferSize);
  if (!gHxprFake->Present) {
    return;
  }
  PlainHxprAnswer(buffer);
  const bool version = buffer[kHxprRecordOffset] == HXPR_TYPE_VERSION;
  const auto& answer = version ? gHxprFake->VersionAnswer : gHxprFake->Answer;
  if (answer) {
    answer(buffer);
  }
}

// A request as a client sends it: the header's variable fields, the record
// header and the bytes the request carries at their offsets.
struct HxprRequestCase {
  const char* Name;
  void (*Send)(FakePlatform& platform);
  u8 Type;
  u32 Kind;
  u16 Size;
  std::vector<std::pair<u32, std::vector<u8>>> At;
};

class HxprFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPlatform.Firmware = HxprFakeFirmware;
    gHxprFake = &mFirmware;
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  }
  void TearDown() override { gHxprFake = nullptr; }

  // The requests of one type the firmware was sent, in order.
  std::vector<std::vector<u8>> RequestsOf(u8 type) const {
    std::vector<std::vector<u8>> found;
    for (const auto& request : mFirmware.Requests) {
      if (request[kHxprRecordOffset] == type && (type != HXPR_TYPE_VERSION || request[8] == 0)) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Each case on a fresh run, its last request of the type byte for byte.
  void ExpectRequests(std::span<const HxprRequestCase> cases) {
    for (const HxprRequestCase& c : cases) {
      SCOPED_TRACE(c.Name);
      ResetCoreState();
      gPrint = CapturePrint;
      ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
      // As in a run, the version is known before any client sends: it goes
      // into every header.
      ASSERT_EQ(GetHxprVersion(), 0x210);
      mFirmware.Requests.clear();
      c.Send(mPlatform);
      const auto requests = RequestsOf(c.Type);
      ASSERT_FALSE(requests.empty());
      const std::vector<u8>& request = requests.back();
      const std::vector<u8> header =
          Cat({{'H', 'X', 'P', 'R'}, Le16(0x210), Le16(c.Size), Le32(c.Kind), Le16(0), Le16(18), Le16(4)});
      EXPECT_EQ(Slice(request, 0, 18), header);
      for (const auto& [offset, bytes] : c.At) {
        EXPECT_EQ(Slice(request, offset, bytes.size()), bytes) << "at " << offset;
      }
    }
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
  HxprFake mFirmware;
};
