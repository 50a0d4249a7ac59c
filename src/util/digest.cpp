/*
 * Computes file digests through OpenSSL's EVP interface and renders them as hex or Base64.
 * digest_file opens the file through ReadOnlyFile and feeds it chunk by chunk into a context owned
 * by DigestContext. It then finalises and hands the raw digest bytes to to_hex or to_base64.
 * calc_sha512 and calc_md5 only choose the algorithm. Both RAII holders release their resource on
 * every return path, including the early failures.
 */
#include "util/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace oi {
namespace {

constexpr std::size_t kChunkSize = 8192;

// Lets unique_ptr hand the context to EVP_MD_CTX_free however digest_file returns, so no failure
// path needs its own cleanup.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0xAB yields "ab", and a 64-byte SHA-512 digest becomes
    // 128 characters.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string to_base64(const unsigned char* bytes, unsigned int size) {
  // Padded, standard alphabet, one line: exactly what EVP_EncodeBlock writes.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Hashes the file chunk by chunk as it is read: memory stays constant
// whatever the file's size.
Result<std::string> digest_file(const EVP_MD* md, const std::string& path, bool base64) {
  ReadOnlyFile file(path);
  if (file.get() < 0) return fail(std::strerror(errno));

  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("digest unavailable");

  std::array<unsigned char, kChunkSize> chunk{};
  for (;;) {
    ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // size receives the length actually written, 64 for SHA-512 and 16 for MD5, and only those bytes
  // of the EVP_MAX_MD_SIZE array are encoded.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return fail("digest failed");
  return base64 ? to_base64(digest.data(), size) : to_hex(digest.data(), size);
}

}  // namespace

Result<std::string> calc_sha512(const std::string& path, bool base64) {
  return digest_file(EVP_sha512(), path, base64);
}

Result<std::string> calc_md5(const std::string& path, bool base64) {
  return digest_file(EVP_md5(), path, base64);
}

}  // namespace oi
