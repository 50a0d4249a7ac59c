/*
 * Inflates one gzip member fully in memory, returning marker text on any failure.
 */
#include "support/gzip.h"

#include <zlib.h>

namespace oi::testing {

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 + 16 window bits: the largest window, with only the gzip header accepted.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Leftover input, such as a second member, counts as failure too.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "<not one complete gzip member>";
}

}  // namespace oi::testing
