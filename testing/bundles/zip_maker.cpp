/*
 * Writes a zip archive member by member, including ones that are broken on purpose. Ordinary
 * members are compressed or stored by minizip itself, while the broken kinds are written in raw
 * mode, where the caller supplies the compressed bytes, the size and the checksum and can
 * therefore make them disagree.
 */
#include "bundles/zip_maker.h"

#include <cstring>

#include <minizip/zip.h>
#include <zlib.h>

namespace tarvo::testing {

namespace {

// Raw deflate (no zlib header) of `data`, as a zip member holds it.
bool rawDeflate(const std::string& data, std::string& out) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  // deflateBound gives the worst case, so a single call with Z_FINISH can take all the input; the
  // string is then cut to the bytes really produced.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

bool writeMember(zipFile zip, const ZipMember& m) {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof(info));
  const bool raw = m.kind == ZipMember::Kind::Corrupt || m.kind == ZipMember::Kind::LyingSize;
  const int method = m.kind == ZipMember::Kind::Stored ? 0 : Z_DEFLATED;
  if (zipOpenNewFileInZip2_64(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                              Z_DEFAULT_COMPRESSION, raw ? 1 : 0, 1) != ZIP_OK) {
    return false;
  }
  bool ok = true;
  if (m.kind == ZipMember::Kind::Zeros) {
    const std::string piece(1 << 20, '\0');
    // Pieces of 1 MiB: for 2621440 zeros the loop writes 1048576 twice and then 524288.
    for (std::uint64_t left = m.zeros; ok && left > 0;) {
      const unsigned n = static_cast<unsigned>(left < piece.size() ? left : piece.size());
      ok = zipWriteInFileInZip(zip, piece.data(), n) == ZIP_OK;
      left -= n;
    }
    // The close stands first in the condition so that it also runs after a failed write.
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
  }
  if (!raw) {
    ok = m.data.empty() ||
         zipWriteInFileInZip(zip, m.data.data(), static_cast<unsigned>(m.data.size())) == ZIP_OK;
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
  }
  std::string bytes;
  if (m.kind == ZipMember::Kind::Corrupt) {
    bytes.assign(64, '\xff');  // block type 3: no valid deflate stream starts so
  } else if (!rawDeflate(m.data, bytes)) {
    return false;
  }
  ok = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
  // Taken over the uncompressed data, as the zip format wants it.
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
  // With 5000 bytes of data a LyingSize member declares 1 yet inflates to 5000; a Corrupt one
  // declares the length of `data`.
  const ZPOS64_T declared = m.kind == ZipMember::Kind::LyingSize ? 1 : m.data.size();
  return zipCloseFileInZipRaw64(zip, declared, crc) == ZIP_OK && ok;
}

}  // namespace

bool writeZip(const std::string& path, const std::vector<ZipMember>& members) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  // After a failure the remaining members are skipped, but the archive is still closed below.
  for (const ZipMember& m : members) ok = ok && writeMember(zip, m);
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace tarvo::testing
