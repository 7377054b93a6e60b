// digest.h - SHA-256 of files and of text, as lowercase hex, through
// OpenSSL's libcrypto. The run records name every input and output by it, and
// --resume compares pictures by it.
#ifndef WELLGRID_BATCH_DIGEST_H
#define WELLGRID_BATCH_DIGEST_H

#include <string>

#include "velmstructs/status.h"

namespace wellgrid {
namespace batch {

// The SHA-256 of the whole file into *hex; a Status naming the read problem
// otherwise (nothing else is changed).
Velmstructs::Status sha256OfFile(const std::string& path, std::string* hex);

std::string sha256OfText(const std::string& text);

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_DIGEST_H
