// Signing speed of the PDF library next to the floor, measured in the same run.
//
// For documents of 1, 10 and 100 MB (generated here: pages carrying incompressible image data)
// it times, as the median of several runs each in a fresh child process:
//   floor        copy the file (read + write, 1 MiB pieces) + SHA-256 over it + one RSA-2048
//                signature of the digest;
//   floor+fsync  the same, with the copy flushed to disk as a save must be;
//   own          load through the binding, create a visible field, sign with a software key
//                from a PFX (the library's own CMS signer) and save;
//   manual       the same with manual signing: the bytes go to a callback that hashes them
//                as they arrive, then an RSA-2048 CMS value is made of the digest.
//   load         only loading the library and making its context (part of own and manual:
//                every TLitePDF loads the library for itself);
//   own/manual-signing  own and manual without that load, i.e. the signing work proper.
// It also reports each case's peak resident memory (the child's maximum RSS).
//
// usage: pdf_sign_bench [--sizes 1,10,100] [--runs 5] [--dir DIR]
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/litepdf_binding.h"

namespace fs = std::filesystem;
using zuzudid::pdf::TLitePDF;
using zuzudid::pdf::TRect;

namespace {

struct KeyMaterial {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pfx;
};

KeyMaterial makeKey() {
  KeyMaterial m;
  m.key = EVP_RSA_gen(2048);
  m.cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 86400);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
  X509_set_issuer_name(m.cert, name);
  X509_sign(m.cert, m.key, EVP_sha256());
  PKCS12* p12 = PKCS12_create("1234", "bench", m.key, m.cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  m.pfx.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS12_free(p12);
  return m;
}

// A PDF of about `bytes` bytes: pages each drawing an image of random (incompressible) data.
void makeDocument(const fs::path& file, std::size_t bytes) {
  std::mt19937_64 rng(42);
  const std::size_t imageBytes = 256 * 1024;
  const std::size_t pages = std::max<std::size_t>(1, bytes / imageBytes);
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> offsets;
  std::uint64_t pos = 0;
  auto put = [&](const std::string& s) {
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    pos += s.size();
  };
  auto object = [&](std::size_t num, const std::string& body) {
    if (offsets.size() < num) offsets.resize(num);
    offsets[num - 1] = pos;
    put(std::to_string(num) + " 0 obj\n" + body + "\nendobj\n");
  };
  put("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  std::string image(imageBytes, '\0');
  const std::string content = "q 500 0 0 500 50 150 cm /Im0 Do Q";
  for (std::size_t i = 0; i < pages; ++i) {
    const std::size_t page = 3 + 3 * i;
    object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(page + 1) +
                     " 0 R /Resources << /XObject << /Im0 " + std::to_string(page + 2) + " 0 R >> >> >>");
    object(page + 1, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    for (std::size_t k = 0; k < imageBytes; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&image[k], &v, 8);
    }
    offsets.resize(page + 2);
    offsets[page + 1] = pos;
    put(std::to_string(page + 2) +
        " 0 obj\n<< /Type /XObject /Subtype /Image /Width 512 /Height 512 "
        "/ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
        std::to_string(image.size()) + " >>\nstream\n");
    put(image);
    put("\nendstream\nendobj\n");
  }
  const std::uint64_t xref = pos;
  std::ostringstream x;
  x << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  char line[32];
  for (auto off : offsets) {
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(off));
    x << line;
  }
  x << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
  put(x.str());
}

void floorCase(const fs::path& in, const fs::path& out, EVP_PKEY* key, bool sync) {
  const int src = ::open(in.c_str(), O_RDONLY);
  const int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<unsigned char> buf(1 << 20);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(dst, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(pctx);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha256());
  unsigned char sig[512];
  std::size_t slen = sizeof sig;
  EVP_PKEY_sign(pctx, sig, &slen, digest, dlen);
  EVP_PKEY_CTX_free(pctx);
  if (sync) ::fsync(dst);
  ::close(dst);
  ::close(src);
}

struct Manual {
  EVP_MD_CTX* md;
  KeyMaterial* km;
};

void manualAppend(const char* bytes, unsigned len, void* user) {
  EVP_DigestUpdate(static_cast<Manual*>(user)->md, bytes, len);
}

void manualFinish(char* signature, unsigned* len, void* user) {
  auto* m = static_cast<Manual*>(user);
  unsigned char digest[32];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(m->md, digest, &dlen);
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_DETACHED | CMS_PARTIAL | CMS_BINARY);
  CMS_SignerInfo* si = CMS_add1_signer(cms, m->km->cert, m->km->key, EVP_sha256(), CMS_PARTIAL | CMS_BINARY);
  CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1);
  CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest, static_cast<int>(dlen));
  CMS_SignerInfo_sign(si);
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  if (n > 0 && static_cast<unsigned>(n) <= *len) std::memcpy(signature, der, static_cast<std::size_t>(n));
  *len = static_cast<unsigned>(n);
  OPENSSL_free(der);
}

void libraryCase(const fs::path& in, const fs::path& out, KeyMaterial& km, bool manual) {
  TLitePDF doc;
  doc.LoadFromFile(in.string(), "", true, true);
  doc.SetSignatureSize(4096);
  const unsigned index = doc.CreateSignature("Bench (1)", 0, TRect{10, 20, 70, 40}, 0);
  doc.SetSignatureReason(index, "Assinatura digital de documento da ZEQ - Varnoteca");
  if (manual) {
    Manual m{EVP_MD_CTX_new(), &km};
    EVP_DigestInit_ex(m.md, EVP_sha256(), nullptr);
    doc.SaveToFileWithSignManual(out.string(), index, manualAppend, &m, manualFinish, &m);
    EVP_MD_CTX_free(m.md);
  } else {
    doc.AddSignerPFX(reinterpret_cast<const std::uint8_t*>(km.pfx.data()), static_cast<unsigned>(km.pfx.size()),
                     "1234");
    doc.SaveToFileWithSign(out.string(), index);
  }
  doc.Close();
}

struct Sample {
  double seconds;
  long maxRssKb;
};

// Runs f in a child process; returns its wall time and peak RSS.
Sample inChild(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      f();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured case failed\n");
    std::exit(1);
  }
  return Sample{seconds, usage.ru_maxrss};
}

// A child that does nothing: its cost (fork, exit) is taken off every sample.
double forkCost(int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(inChild([] {}).seconds);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

Sample median(int runs, double overhead, const std::function<void()>& f) {
  std::vector<Sample> s;
  for (int i = 0; i < runs; ++i) s.push_back(inChild(f));
  std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  Sample m = s[s.size() / 2];
  m.seconds = std::max(0.0, m.seconds - overhead);
  for (const auto& x : s) m.maxRssKb = std::max(m.maxRssKb, x.maxRssKb);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 10, 100};
  int runs = 5;
  fs::path dir = fs::temp_directory_path() / "zuzudid-pdf-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string item;
      while (std::getline(ss, item, ',')) sizes.push_back(std::stoi(item));
    } else if (opt == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (opt == "--dir") {
      dir = argv[i + 1];
    }
  }
  fs::create_directories(dir);
  // The library lies beside this program.
  zuzudid::pdf::setLitePDFDirectory(fs::canonical("/proc/self/exe").parent_path().string() + "/");
  KeyMaterial km = makeKey();
  const double overhead = forkCost(runs);

  std::printf("%-8s %-14s %10s %10s %12s\n", "size", "case", "seconds", "x floor", "peak RSS MB");
  for (int mb : sizes) {
    const fs::path in = dir / ("doc-" + std::to_string(mb) + "mb.pdf");
    if (!fs::exists(in)) makeDocument(in, static_cast<std::size_t>(mb) << 20);
    const fs::path out = dir / "out.pdf";
    const Sample floorNoSync = median(runs, overhead, [&] { floorCase(in, out, km.key, false); });
    const Sample floorSync = median(runs, overhead, [&] { floorCase(in, out, km.key, true); });
    const Sample own = median(runs, overhead, [&] { libraryCase(in, out, km, false); });
    const Sample manual = median(runs, overhead, [&] { libraryCase(in, out, km, true); });
    const Sample load = median(runs, overhead, [&] {
      TLitePDF doc;
      doc.SetSignatureSize(4096);
    });
    Sample ownWork = own, manualWork = manual;
    ownWork.seconds = std::max(0.0, own.seconds - load.seconds);
    manualWork.seconds = std::max(0.0, manual.seconds - load.seconds);
    auto row = [&](const char* name, const Sample& s, const Sample& base) {
      std::printf("%-8s %-14s %10.4f %10.2f %12.1f\n", (std::to_string(mb) + " MB").c_str(), name, s.seconds,
                  base.seconds > 0 ? s.seconds / base.seconds : 0.0, s.maxRssKb / 1024.0);
    };
    row("floor", floorNoSync, floorNoSync);
    row("floor+fsync", floorSync, floorNoSync);
    row("own", own, floorSync);
    row("manual", manual, floorSync);
    row("load", load, floorSync);
    row("own-signing", ownWork, floorSync);
    row("manual-sign", manualWork, floorSync);
    fs::remove(out);
  }
  std::printf("(own and manual are compared with floor+fsync: a save is flushed before it is renamed)\n");
  EVP_PKEY_free(km.key);
  X509_free(km.cert);
  return 0;
}
