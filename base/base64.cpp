/*
 * Converts between bytes and Base64 text through OpenSSL's block functions, with the decoder
 * checking length and characters itself before it calls them.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace base {

std::string Base64Encode(std::string_view in) {
  // Each group of three bytes, full or not, gives four characters. EVP_EncodeBlock also writes a
  // final NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Failf("illegal base64 data: length {} is not a multiple of 4", in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '='));
    if (!ok) return Failf("illegal base64 data at input byte {}", i);
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return Failf("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "Zg==" gives n = 3, and two "=" cut that to one
  // byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace base
