/*
 * Computes SHA-256 through OpenSSL's EVP calls and gives it as lowercase hex. Both public
 * functions drive one small wrapper in the fixed order begin, add, end and stop at the first step
 * that fails. A file is fed through in blocks and reports trouble as a Status with a reason; text
 * is hashed in one go and reports trouble as an empty string.
 */
#include "batch/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace wellgrid {
namespace batch {
namespace {

// Frees the OpenSSL context on each return path. begin() alone checks that the allocation worked,
// so it must succeed before add() or end().
struct Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
  bool begin() { return ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
  bool add(const void* data, std::size_t n) { return EVP_DigestUpdate(ctx, data, n) == 1; }
  bool end(std::string* hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    // High half first: the byte 0xAF becomes "af".
    for (unsigned int i = 0; i < length; ++i) {
      *hex += kHex[digest[i] >> 4];
      *hex += kHex[digest[i] & 15];
    }
    return true;
  }
};

}  // namespace

Velmstructs::Status sha256OfFile(const std::string& path, std::string* hex) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return Velmstructs::Status::fail(std::strerror(errno));
  Context c;
  if (!c.begin()) return Velmstructs::Status::fail("SHA-256 not available");
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && !c.add(buffer.data(), n)) return Velmstructs::Status::fail("SHA-256 failed");
    // A short block means end of file or a read error; the check after the loop tells which.
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get()))
    return Velmstructs::Status::fail(std::string("read failed: ") + std::strerror(errno));
  std::string out;
  if (!c.end(&out)) return Velmstructs::Status::fail("SHA-256 failed");
  *hex = out;
  return Velmstructs::Status::ok();
}

std::string sha256OfText(const std::string& text) {
  Context c;
  std::string out;
  if (!c.begin() || !c.add(text.data(), text.size()) || !c.end(&out)) return "";
  return out;
}

}  // namespace batch
}  // namespace wellgrid
