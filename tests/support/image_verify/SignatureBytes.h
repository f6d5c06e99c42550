// Byte builders of the image check's tests, fuzz targets and seeds:
// device paths, signature lists, execution records and the ROM area table
// as the firmware lays them out.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "ImageOrigin.h"
#include "KivBase.h"
#include "UefiImageSecurity.h"

// One device-path node: its header, then the payload.
inline std::vector<u8> DevicePathNode(u8 type, u8 subType, const std::vector<u8>& payload) {
  const size_t length = 4 + payload.size();
  std::vector<u8> bytes = {type, subType, static_cast<u8>(length), static_cast<u8>(length >> 8)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}
inline std::vector<u8> GuidBytes(const EFI_GUID& guid) {
  return std::vector<u8>(reinterpret_cast<const u8*>(&guid), reinterpret_cast<const u8*>(&guid) + 16);
}
// The nodes back to back, without an end node.
inline std::vector<u8> JoinNodes(std::initializer_list<std::vector<u8>> nodes) {
  std::vector<u8> bytes;
  for (const std::vector<u8>& node : nodes) {
    bytes.insert(bytes.end(), node.begin(), node.end());
  }
  return bytes;
}
// The nodes and the end node.
inline std::vector<u8> DevicePathOf(std::initializer_list<std::vector<u8>> nodes) {
  return JoinNodes({JoinNodes(nodes), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}});
}

// The ROM area table's GUID HOB after its generic header: the GUID, the
// table header {0, record size, stride, 0}, then each record after the 8
// bytes a reader skips.
inline std::vector<u8> RomAreaHobBody(std::initializer_list<RomArea> areas) {
  std::vector<u8> body = GuidBytes(kRomAreaTableGuid);
  const u32 header[4] = {0, sizeof(RomArea), 8 + sizeof(RomArea), 0};
  body.insert(body.end(), reinterpret_cast<const u8*>(header), reinterpret_cast<const u8*>(header) + sizeof(header));
  for (const RomArea& area : areas) {
    body.insert(body.end(), 8, 0);
    body.insert(body.end(), reinterpret_cast<const u8*>(&area), reinterpret_cast<const u8*>(&area) + sizeof(area));
  }
  return body;
}

// A file-path device path (media, file path) with its end node.
inline std::vector<u8> FilePathDevicePath(const std::u16string& path) {
  const size_t nodeSize = 4 + (path.size() + 1) * 2;
  std::vector<u8> bytes = {4, 4, static_cast<u8>(nodeSize), static_cast<u8>(nodeSize >> 8)};
  for (char16_t c : path) {
    bytes.push_back(static_cast<u8>(c));
    bytes.push_back(static_cast<u8>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

// One EFI_SIGNATURE_LIST of the type with entries {owner, data}, all of the
// size of the first.
inline std::vector<u8> SignatureListOf(const EFI_GUID& type, const std::vector<std::vector<u8>>& entries,
                                       const EFI_GUID& owner = {}) {
  const u32 dataSize = entries.empty() ? 0 : static_cast<u32>(entries[0].size());
  const u32 signatureSize = kEfiSignatureOwnerSize + dataSize;
  const EFI_SIGNATURE_LIST header{type, static_cast<u32>(sizeof(EFI_SIGNATURE_LIST) + entries.size() * signatureSize),
                                  0, signatureSize};
  std::vector<u8> bytes(reinterpret_cast<const u8*>(&header), reinterpret_cast<const u8*>(&header) + sizeof(header));
  for (const std::vector<u8>& entry : entries) {
    bytes.insert(bytes.end(), reinterpret_cast<const u8*>(&owner), reinterpret_cast<const u8*>(&owner) + 16);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

// An execution record as the check writes it: {action, InfoSize, name,
// path, list}.
inline std::vector<u8> ExecutionRecord(u32 action, const std::u16string& name, const std::vector<u8>& path,
                                       const std::vector<u8>& list) {
  const u32 nameSize = static_cast<u32>((name.size() + 1) * 2);
  const EFI_IMAGE_EXECUTION_INFO head{action, static_cast<u32>(8 + nameSize + path.size() + list.size())};
  std::vector<u8> bytes(reinterpret_cast<const u8*>(&head), reinterpret_cast<const u8*>(&head) + sizeof(head));
  const u8* text = reinterpret_cast<const u8*>(name.c_str());
  bytes.insert(bytes.end(), text, text + nameSize);
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.insert(bytes.end(), list.begin(), list.end());
  return bytes;
}
