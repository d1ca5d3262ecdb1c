/*
 * Writes a zip archive into a string without compressing anything. Each entry appends a local
 * header, its name and its bytes to the archive, while a matching record grows in a separate
 * directory string. The directory and the end record follow once the entries are through, because
 * readers find the files through them. Sizes and offsets are 32-bit fields, so input that is too
 * large is answered with an error before a truncated number can reach a finished archive.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "support/archive.h"

namespace brenvault::support {
namespace {

// 4,294,967,295, an exclusive limit: a field with all bits set is how zip64 archives say that the
// real value is elsewhere.
constexpr uint64_t kZipLimit = std::numeric_limits<uint32_t>::max();

// One entry for each byte value, worked out bit by bit. For 128, seven shifts bring the 1 down to
// the lowest bit and the eighth step yields 0xEDB88320 itself.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
    table[n] = c;
  }
  return table;
}

// The standard CRC-32 that zip readers check. Empty input gives 0, as the two inversions cancel
// out.
uint32_t Crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFU;
  for (const char byte : bytes) crc = kTable[(crc ^ static_cast<uint8_t>(byte)) & 0xFFU] ^ (crc >> 8U);
  return crc ^ 0xFFFFFFFFU;
}

// Low byte first whatever the machine's own order, so 0x0403 becomes the bytes 03 04. Higher bits
// are dropped, so callers check the range beforehand.
void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFFU);
  out += static_cast<char>((value >> 8U) & 0xFFU);
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFFU);
  Put16(out, value >> 16U);
}

// MS-DOS date and time, as zip keeps them: two-second steps, years from 1980.
std::pair<uint32_t, uint32_t> DosDateTime(SystemTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
  // An earlier year would make the difference negative and spill over the other fields; month and
  // day are kept.
  const int year = std::max(static_cast<int>(date.year()), 1980);
  // For 14 December 2026: 46 << 9, 12 << 5 and 14 add up to 23950.
  const uint32_t dos_date = (static_cast<uint32_t>(year - 1980) << 9U) |
                            (static_cast<unsigned>(date.month()) << 5U) | static_cast<unsigned>(date.day());
  // For 11:37:23: 11 << 11, 37 << 5 and 23 / 2 = 11 add up to 23723, which reads back as 11:37:22.
  const uint32_t dos_time = (static_cast<uint32_t>(clock.hours().count()) << 11U) |
                            (static_cast<uint32_t>(clock.minutes().count()) << 5U) |
                            static_cast<uint32_t>(clock.seconds().count() / 2);
  return {dos_date, dos_time};
}

constexpr uint32_t kUtf8Names = 0x0800;
constexpr uint32_t kVersionNeeded = 20;

}  // namespace

Result<std::string> BuildZip(const std::vector<ArchiveEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ArchiveEntry& entry : entries) {
    if (entry.bytes.size() >= kZipLimit || archive.size() >= kZipLimit || entry.name.size() > 0xFFFF) {
      return Error("the file " + entry.name + " does not fit a zip archive", ErrorCode::kInvalidInput);
    }
    // Taken before the header is written, since the directory must point at the header's first
    // byte.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint32_t crc = Crc32(entry.bytes);
    const uint32_t size = static_cast<uint32_t>(entry.bytes.size());
    const auto [dos_date, dos_time] = DosDateTime(entry.modified);

    Put32(archive, 0x04034b50);
    Put16(archive, kVersionNeeded);
    Put16(archive, kUtf8Names);
    Put16(archive, 0);  // stored
    Put16(archive, dos_time);
    Put16(archive, dos_date);
    Put32(archive, crc);
    // Compressed and uncompressed size are the same for stored data.
    Put32(archive, size);
    Put32(archive, size);
    Put16(archive, static_cast<uint32_t>(entry.name.size()));
    Put16(archive, 0);
    archive += entry.name;
    archive += entry.bytes;

    Put32(directory, 0x02014b50);
    Put16(directory, kVersionNeeded);
    Put16(directory, kVersionNeeded);
    Put16(directory, kUtf8Names);
    Put16(directory, 0);
    Put16(directory, dos_time);
    Put16(directory, dos_date);
    Put32(directory, crc);
    Put32(directory, size);
    Put32(directory, size);
    Put16(directory, static_cast<uint32_t>(entry.name.size()));
    Put16(directory, 0);  // extra
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, offset);
    directory += entry.name;
  }
  // The check in the loop sees the archive only before an entry is added, so the last entry and
  // the directory are measured here.
  if (archive.size() + directory.size() >= kZipLimit || entries.size() > 0xFFFF) {
    return Error("the support files do not fit a zip archive", ErrorCode::kInvalidInput);
  }
  // Must be read before the directory is appended, or it would point past it.
  const auto directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  // Entries on this disk, then entries in total: equal, as the archive is never split.
  Put16(archive, static_cast<uint32_t>(entries.size()));
  Put16(archive, static_cast<uint32_t>(entries.size()));
  Put32(archive, static_cast<uint32_t>(directory.size()));
  Put32(archive, directory_offset);
  Put16(archive, 0);
  return archive;
}

}  // namespace brenvault::support
