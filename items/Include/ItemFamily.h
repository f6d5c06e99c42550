// Items of one family share one behaviour (ItemBehaviours.h); the family's
// callbacks tell the members apart by their record's module id, through the
// family's table of members: one row per member, keyed by the id.
#pragma once

#include <cstddef>

#include "KivBase.h"
#include "KivStatus.h"

// The member row of an id; null for an id outside the family.
template <typename Member, std::size_t N>
constexpr const Member* FindFamilyMember(const Member (&members)[N], u32 moduleId) {
  for (const Member& member : members) {
    if (member.ModuleId == moduleId) {
      return &member;
    }
  }
  return nullptr;
}

// True when no two rows share an id, for a static_assert beside each table.
template <typename Member, std::size_t N>
constexpr bool FamilyIdsUnique(const Member (&members)[N]) {
  for (std::size_t i = 0; i < N; i++) {
    if (FindFamilyMember(members, members[i].ModuleId) != &members[i]) {
      return false;
    }
  }
  return true;
}

// The step of a slot that must stay filled yet does nothing: a slot left
// empty may be filled by another step during the run.
inline KivStatus NoStep() { return KIV_SUCCESS; }

// Runs an item's filled step slots in the given order (slot numbers from 1;
// 0 and empty slots are passed over); the first failure ends the run and is
// its answer.
template <typename Step, std::size_t N>
KivStatus RunOrderedSteps(const Step* slots, const u8 (&order)[N]) {
  for (const u8 slot : order) {
    if (slot == 0 || slots[slot - 1] == nullptr) {
      continue;
    }
    if (const KivStatus status = slots[slot - 1](); status != KIV_SUCCESS) {
      return status;
    }
  }
  return KIV_SUCCESS;
}
