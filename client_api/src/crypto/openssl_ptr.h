// Owning pointers for the OpenSSL objects the crypto code holds, and the text of OpenSSL's
// queued errors.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarvo {

namespace openssl_detail {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};
inline void freeBio(BIO* bio) { BIO_free_all(bio); }
}  // namespace openssl_detail

using X509Ptr = std::unique_ptr<X509, openssl_detail::Deleter<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, openssl_detail::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr =
    std::unique_ptr<EVP_PKEY_CTX, openssl_detail::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr =
    std::unique_ptr<EVP_MD_CTX, openssl_detail::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, openssl_detail::Deleter<EVP_MAC, EVP_MAC_free>>;
using EvpMacCtxPtr =
    std::unique_ptr<EVP_MAC_CTX, openssl_detail::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using EvpCipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, openssl_detail::Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, openssl_detail::Deleter<BIO, openssl_detail::freeBio>>;
using X509StorePtr =
    std::unique_ptr<X509_STORE, openssl_detail::Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, openssl_detail::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The text of the oldest error in this thread's OpenSSL error queue ("" when it is empty);
// removes that error from the queue.
std::string opensslErrorText();

// An HMAC context keyed with `key` for the digest named `digest` ("SHA1", "SHA256"); empty
// when OpenSSL refuses. The HMAC algorithm object is fetched once per process.
EvpMacCtxPtr newHmacContext(const char* digest, const unsigned char* key, std::size_t keyLength);

}  // namespace tarvo
