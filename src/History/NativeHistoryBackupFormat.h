#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Data/Data.h"

// The framing inside a sealed backup: u32be key length (32), the database key, u32be
// database length, the database image.
namespace vorli::backup_format {

constexpr std::size_t kKeySize = 32;
// One database page; anything shorter cannot be a database image.
constexpr std::size_t kMinimumDatabaseSize = 4096;

// Appends four big-endian bytes. The length fields are 32 bits wide, so a value of 2^32 or
// more cannot be framed and fails with invalidBackup instead of being cut short.
void appendUInt32(platform::Data& data, std::uint64_t value);
// Reads four big-endian bytes at `offset` and advances it; invalidBackup when fewer than
// four bytes are left.
std::uint32_t readUInt32(const platform::Data& data, std::size_t& offset);

}  // namespace vorli::backup_format
