// Build-time tool: turns the certificate files of this folder and its CA bundle (ca-bundle.pem,
// made by make-ca-bundle.sh) into a C++ source of string constants for the library.
//   embed_resources OUTPUT.cpp RESOURCE_DIR CA_BUNDLE
// Every certificate and key is parsed with OpenSSL first; a file that does not parse fails the
// build. The bundle is written in the usual curl form: a "##" header, then each certificate
// under its name and a line of '='.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kDelimiter[] = "tarvo_pem";

struct Failure {
  std::string text;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr parseCertificate(const std::string& pem, const std::string& what) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) throw Failure{what + ": no PEM certificate"};
  return certificate;
}

void checkKey(const std::string& pem, const std::string& what) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw Failure{what + ": no PEM private key"};
}

// The certificate's name as the bundle shows it: common name, else unit, else organisation.
std::string certificateName(X509* certificate, std::size_t index) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    const int position = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (position < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(
        &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, position)));
    if (length <= 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
  }
  return "Certificate " + std::to_string(index + 1);
}

std::size_t characterCount(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Failure{"SHA-256 failed"};
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The value of a "## Name: value" line at the top of the bundle (written by
// make-ca-bundle.sh); "unknown" when there is none.
std::string headerValue(const std::string& bundle, const std::string& name) {
  const std::string key = "## " + name + ": ";
  std::size_t pos = 0;
  while (pos < bundle.size() && bundle.compare(pos, 2, "##") == 0) {
    const std::size_t end = bundle.find('\n', pos);
    const std::string line = bundle.substr(pos, end == std::string::npos ? end : end - pos);
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "unknown";
}

// The PEM blocks of a bundle, each from its BEGIN line to the line feed after its END line.
std::vector<std::string> pemBlocks(const std::string& bundle) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t begin = bundle.find(kBegin, pos);
    if (begin == std::string::npos) break;
    const std::size_t end = bundle.find(kEnd, begin);
    if (end == std::string::npos) throw Failure{"unterminated certificate in the bundle"};
    blocks.push_back(bundle.substr(begin, end + kEnd.size() - begin) + "\n");
    pos = end + kEnd.size();
  }
  return blocks;
}

std::string literal(const std::string& text) {
  if (text.find(std::string(")") + kDelimiter + "\"") != std::string::npos) {
    throw Failure{"text holds the literal delimiter"};
  }
  return std::string("R\"") + kDelimiter + "(" + text + ")" + kDelimiter + "\"";
}

void run(const std::string& output, const std::string& resourceDir, const std::string& bundlePath) {
  struct Own {
    const char* symbol;
    const char* file;
    bool key;
  };
  const Own own[] = {
      {"caCertificate", "ca.crt", false},
      {"ca2016Certificate", "ca-2016.crt", false},
      {"guestCertificate", "guest.crt", false},
      {"guestKey", "guest.key", true},
      {"guest2016Certificate", "guest-2016.crt", false},
      {"guest2016Key", "guest-2016.key", true},
  };

  std::ostringstream out;
  out << "// Generated by embed_resources from client_api/resources and " << bundlePath
      << ". Do not edit.\n"
      << "#include \"base/static_resources_data.h\"\n\n"
      << "namespace tarvo::resource_data {\n\n";
  for (const Own& item : own) {
    const std::string path = resourceDir + "/" + item.file;
    std::string text = readFile(path);
    if (item.key) {
      checkKey(text, path);
    } else {
      parseCertificate(text, path);
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    out << "extern const char " << item.symbol << "[] = " << literal("\n" + text) << ";\n\n";
  }

  const std::string bundle = readFile(bundlePath);
  const std::vector<std::string> blocks = pemBlocks(bundle);
  if (blocks.empty()) throw Failure{bundlePath + ": no certificates"};
  std::vector<std::string> pieces;
  pieces.push_back(
      "\n"
      "##\n"
      "## Bundle of CA Root Certificates\n"
      "##\n"
      "## Certificate data as of: " +
      headerValue(bundle, "Made") +
      "\n"
      "##\n"
      "## The public certificate authorities of " +
      headerValue(bundle, "From") +
      ".\n"
      "## Use it as the CA file of any TLS client that reads PEM certificates.\n"
      "##\n"
      "## Written by the library's build (embed_resources 1.0).\n"
      "## SHA256: " +
      sha256Hex(bundle) + "\n##\n");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    X509Ptr certificate = parseCertificate(blocks[i], bundlePath + " #" + std::to_string(i + 1));
    const std::string name = certificateName(certificate.get(), i);
    pieces.push_back(std::string(i == 0 ? "\n" : "\n\n") + name + "\n" +
                     std::string(characterCount(name), '=') + "\n" + blocks[i]);
  }
  out << "extern const char* const caBundle[] = {\n";
  for (const std::string& piece : pieces) out << "    " << literal(piece) << ",\n";
  out << "};\n"
      << "extern const std::size_t caBundleSize = " << pieces.size() << ";\n\n"
      << "}  // namespace tarvo::resource_data\n";

  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) throw Failure{"cannot write " + temporary};
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) throw Failure{"cannot write " + output};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_resources OUTPUT.cpp RESOURCE_DIR CA_BUNDLE\n";
    return 2;
  }
  try {
    run(argv[1], argv[2], argv[3]);
  } catch (const Failure& failure) {
    std::cerr << "embed_resources: " << failure.text << "\n";
    return 1;
  }
  return 0;
}
