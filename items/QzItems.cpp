// The QZ items: updates of the QZ regions from the ROM file or from a data
// file, and the region table options.
#include "ItemBehaviours.h"
#include "ItemFamily.h"

namespace {

enum class QzSource : u8 { RomFile, DataFile, RegionTable };

struct QzMember {
  u32 ModuleId;
  QzSource Source;
};

constexpr QzMember kMembers[] = {
    {Id_qzul, QzSource::RomFile},         // the QZ region
    {Id_QZBINUL, QzSource::DataFile},     // the QZ region
    {Id_QZBUL, QzSource::DataFile},       // the QZ boot region
    {Id_qzrf, QzSource::RegionTable},     // the region table options
    {Id_qzwrmf, QzSource::RegionTable},   // the WRM region
    {Id_QZRXNR_BIN, QzSource::DataFile},  // the RXN recovery region
};
static_assert(FamilyIdsUnique(kMembers));

}  // namespace

// Records only, so far.
constinit const QueueItemBehaviour kQzItems = {};
