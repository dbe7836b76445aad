// Brannic's password sealing helper, installed twice under the program folder: "share/E" seals
// (argument "seal") and "share/D" unseals (argument "unseal").
//
// Standard input: the machine key, a line feed, then the text (password or sealed text) to the
// end of the input. Nothing secret is passed as an argument.
// Output of "seal":   "Result2:" + sealed text + ",#END"
// Output of "unseal": "Result3:" + password (nothing after it)
// Sealed text: upper-case hexadecimal of a 12-byte random nonce, the AES-256-GCM cipher text
// and its 16-byte tag; the key is HKDF-SHA256 of the machine key with the label below.
// Exit code 0 on success, 1 on bad input or a text that does not unseal, 2 on a usage error.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kLabel[] = "brannic password seal 1";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kMaxInput = 64 * 1024;

bool deriveKey(const std::string& machineKey, unsigned char key[32]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = 32;
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(machineKey.data()),
                                 static_cast<int>(machineKey.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kLabel),
                                  static_cast<int>(sizeof kLabel - 1)) > 0 &&
      EVP_PKEY_derive(ctx, key, &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool fromHex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool seal(const unsigned char key[32], const std::string& plain, std::string& sealed) {
  std::vector<unsigned char> out(kNonce + plain.size() + kTag);
  if (RAND_bytes(out.data(), kNonce) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + kNonce + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) sealed = toHex(out);
  return ok;
}

bool unseal(const unsigned char key[32], const std::string& sealedHex, std::string& plain) {
  std::vector<unsigned char> in;
  if (!fromHex(sealedHex, in) || in.size() < kNonce + kTag) return false;
  const size_t size = in.size() - kNonce - kTag;
  std::vector<unsigned char> out(size + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, last = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, in.data()) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, in.data() + kNonce, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, in.data() + kNonce + size) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) plain.assign(reinterpret_cast<const char*>(out.data()), size);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "unseal") != 0)) {
    std::fputs("usage: E seal | D unseal (machine key and text on standard input)\n", stderr);
    return 2;
  }
  const bool sealing = std::strcmp(argv[1], "seal") == 0;
  std::string input;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    input.append(buffer, got);
    if (input.size() > kMaxInput) return 1;
  }
  const size_t newline = input.find('\n');
  if (newline == std::string::npos || newline == 0) return 1;
  const std::string machineKey = input.substr(0, newline);
  const std::string text = input.substr(newline + 1);
  unsigned char key[32];
  if (!deriveKey(machineKey, key)) return 1;
  std::string result;
  const bool ok = sealing ? seal(key, text, result) : unseal(key, text, result);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return 1;
  std::fputs(sealing ? "Result2:" : "Result3:", stdout);
  std::fwrite(result.data(), 1, result.size(), stdout);
  if (sealing) std::fputs(",#END", stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
