#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/archive.h"

namespace brenvault::support {
namespace {

constexpr size_t kBlock = 512;

// A ustar number field: octal digits, zero-padded, ending in NUL.
void PutOctal(char* field, size_t width, uint64_t value) {
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0; value >>= 3U) field[i] = static_cast<char>('0' + (value & 7U));
}

Result<std::string> Header(const ArchiveEntry& entry) {
  std::string header(kBlock, '\0');
  char* block = header.data();
  // Long names go into the prefix field, split at a "/".
  std::string_view name = entry.name;
  std::string_view prefix;
  if (name.size() > 100) {
    const size_t slash = name.rfind('/', 155);
    if (slash == std::string_view::npos || name.size() - slash - 1 > 100 || slash == 0) {
      return Error("the name " + entry.name + " is too long for a tar archive", ErrorCode::kInvalidInput);
    }
    prefix = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  std::copy(name.begin(), name.end(), block);
  PutOctal(block + 100, 8, 0600);
  PutOctal(block + 108, 8, 0);
  PutOctal(block + 116, 8, 0);
  if (entry.bytes.size() >= (uint64_t{1} << 33)) {
    return Error("the file " + entry.name + " is too large for a tar archive", ErrorCode::kInvalidInput);
  }
  PutOctal(block + 124, 12, entry.bytes.size());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(entry.modified.time_since_epoch()).count();
  PutOctal(block + 136, 12, seconds < 0 ? 0 : static_cast<uint64_t>(seconds));
  block[156] = '0';
  // "ustar", its NUL, then the version "00" without one.
  constexpr char kMagicAndVersion[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
  std::copy_n(kMagicAndVersion, sizeof kMagicAndVersion, block + 257);
  std::copy(prefix.begin(), prefix.end(), block + 345);
  // The checksum is taken with its own field read as spaces.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (const char byte : header) sum += static_cast<unsigned char>(byte);
  PutOctal(block + 148, 7, sum);
  block[155] = ' ';
  return header;
}

Result<std::string> Gzip(const std::string& bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("cannot start gzip compression");
  }
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT: zlib's API
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return Error("gzip compression failed");
  out.resize(written);
  return out;
}

}  // namespace

Result<std::string> BuildTarGz(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const ArchiveEntry& entry : entries) {
    auto header = Header(entry);
    if (!header) return header.error();
    tar += *header;
    tar += entry.bytes;
    tar.append((kBlock - entry.bytes.size() % kBlock) % kBlock, '\0');
  }
  tar.append(2 * kBlock, '\0');
  // One deflate call takes at most 4 GiB; a bundle is far smaller, and refused beyond.
  if (tar.size() >= (uint64_t{1} << 32) - 1) return Error("the support files do not fit one archive");
  return Gzip(tar);
}

}  // namespace brenvault::support
