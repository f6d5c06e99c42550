// The simulated firmware's reading of an image's holes over the builder's
// images: it finds each hole where the builder put it, and the utility's
// scan finds the same ones. The firmware judges what the utility carries
// over an update by its own reading; where the two readings part, one of
// them reads the format wrongly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "RomLayout.h"
#include "RomRecords.h"
#include "RomWords.h"
#include "SimRomHoles.h"

namespace KIV_TEST_FILE {

// A hole as all three sides can say it: its name's first field, where its
// file starts and its size.
using Place = std::tuple<u32, u32, u32>;

std::vector<Place> Sorted(std::vector<Place> places) {
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return std::get<1>(a) < std::get<1>(b); });
  return places;
}

std::vector<Place> BuilderPlaces(const RomImage& image) {
  std::vector<Place> places;
  for (const RomHolePlace& hole : image.Holes) {
    places.emplace_back(kRomHoleGuidBase.Data1 + hole.Index, hole.Offset, hole.Size);
  }
  for (const RomHolePlace& hole : image.SlpHoles) {
    places.emplace_back(kSlpHoleGuids[hole.Index].Data1, hole.Offset, hole.Size);
  }
  return Sorted(places);
}

std::vector<Place> FirmwarePlaces(const Bytes& data) {
  std::vector<Place> places;
  for (const SimHole& hole : SimFindHoles(data.data(), data.size())) {
    const u32 name = hole.Number < kSimSlpHoleFirst ? kRomHoleGuidBase.Data1 + hole.Number
                                                    : kSlpHoleGuids[hole.Number - kSimSlpHoleFirst].Data1;
    places.emplace_back(name, hole.Offset, hole.Size);
  }
  return Sorted(places);
}

std::vector<Place> UtilityPlaces(const Bytes& data) {
  FirmwareVolumeList volumes;
  ListInit(&volumes);
  RomHoleRecord holes[kRomHoleRows];
  RomHoleRecord slp[kSlpHoleRows];
  const RomHoleScan scan = CollectRomHoles(data.data(), static_cast<u32>(data.size()), &volumes, holes, slp);
  ListClear(&volumes);
  std::vector<Place> places;
  for (u32 i = 0; i < std::min(scan.HoleCount, kRomHoleRows); i++) {
    places.emplace_back(holes[i].Name.Data1, holes[i].RomOffset, holes[i].Size);
  }
  for (u32 i = 0; i < scan.SlpCount; i++) {
    places.emplace_back(slp[i].Name.Data1, slp[i].RomOffset, slp[i].Size);
  }
  return Sorted(places);
}

TEST(SimRomHolesTest, FirmwareFindsTheBuildersHolesAsTheUtilityDoes) {
  const struct {
    const char* Words;
    bool Readable;  // the main volume can be walked: its holes are found
  } cases[] = {
      {"--holes 0x000F", true},
      {"--seed 9 --holes 0x001E --no-slp", true},
      {"--holes 0xFFFF", true},
      {"--holes 0x0000", true},
      {"--holes 0x0000 --no-slp", true},
      {"--holes 0x8001 --embedded-signed", true},
      {"--rom-size 4194304 --ec-size 65536 --holes 0x00F0", true},
      {"--holes 0x0421 --whole-flash", true},
      {"--holes 0x0003 --recovery", true},
      // A volume whose header does not sum to zero is no volume to either.
      {"--holes 0x000F --fault volume-checksum", false},
  };
  for (const auto& c : cases) {
    // 2 MiB unless the case names its size.
    const std::string words = std::string(c.Words).find("--rom-size") == std::string::npos
                                  ? std::string("--rom-size 2097152 ") + c.Words
                                  : std::string(c.Words);
    SCOPED_TRACE(words);
    const RomImage image = BuildRomFromWords(words);
    const std::vector<Place> firmware = FirmwarePlaces(image.Data);
    EXPECT_EQ(firmware, c.Readable ? BuilderPlaces(image) : std::vector<Place>{});
    EXPECT_EQ(UtilityPlaces(image.Data), firmware);
  }
}

}  // namespace KIV_TEST_FILE
