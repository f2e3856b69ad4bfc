#pragma once
// One library context: the open document, the signature fields created on it and not yet
// saved, the signer, and the caller's callbacks. Every public operation throws LibraryError
// (or CallbackAbort when a caller's callback threw); the exported C functions turn those
// into the error callback and a FALSE result.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "litepdf/cms_signer.h"
#include "litepdf/document.h"
#include "litepdf/litepdf_api.h"
#include "litepdf/output.h"
#include "litepdf/signing_update.h"
#include "pades/signature_profile.h"

namespace zuzudid::litepdf {

struct ManualSigning {
  litePDFAppendSignatureDataFunc append = nullptr;
  void* appendUserData = nullptr;
  litePDFFinishSignatureFunc finish = nullptr;
  void* finishUserData = nullptr;
};

enum class SignMode { None, Own, Manual };

struct SaveRequest {
  SignMode mode = SignMode::None;
  unsigned signatureIndex = 0;
  ManualSigning manual;
};

class Context {
 public:
  static constexpr unsigned kDefaultSignatureSize = 8192;
  static constexpr unsigned kMaxSignatureSize = 1u << 20;

  Context(litePDFErrorCB onError, void* onErrorUserData) : onError_(onError), onErrorUserData_(onErrorUserData) {}

  void reportError(unsigned code, const char* message) const;

  void setUnit(unsigned unit);
  unsigned unit() const { return unit_; }

  // password: the empty one opens an encrypted document as readers do, without asking.
  void loadFromFile(const std::string& path, const std::string& password);
  void loadFromData(const unsigned char* data, std::size_t len, const std::string& password);
  void close();

  unsigned pageCount();
  void pageSize(unsigned pageIndex, unsigned& width, unsigned& height);
  int pageRotation(unsigned pageIndex);

  void setDocumentInfo(const std::string& key, const std::u16string& value);
  bool documentInfoExists(const std::string& key);
  std::u16string documentInfo(const std::string& key);
  bool isSigned();

  unsigned signatureCount();
  std::string signatureNameUtf8(unsigned index);
  unsigned createSignature(const std::string& nameAnsi, unsigned pageIndex, int x, int y, int width, int height,
                           unsigned flags);
  bool signatureHasData(unsigned index);
  std::vector<unsigned char> signatureData(unsigned index);
  std::vector<std::uint64_t> signatureRanges(unsigned index);
  void setSignatureDate(unsigned index, std::int64_t date);
  std::int64_t signatureDate(unsigned index);
  void setSignatureReason(unsigned index, std::u16string reason);
  std::u16string signatureReason(unsigned index);
  void setSignatureLocation(unsigned index, std::u16string location);
  std::u16string signatureLocation(unsigned index);
  void setSignatureCreator(unsigned index, std::string creatorAnsi);
  std::string signatureCreatorUtf8(unsigned index);
  void setSignatureSize(unsigned requestBytes);

  void addSignerPfx(const unsigned char* data, std::size_t len, const char* password);
  void addSignerPem(const unsigned char* cert, std::size_t certLen, const unsigned char* key, std::size_t keyLen,
                    const char* password);

  // Size in bytes of what a save with this request writes.
  std::uint64_t outputSize(const SaveRequest& request);
  void save(OutputSink& sink, const SaveRequest& request);

  // Writes the loaded signed document followed by fresh validation data for every signature and
  // document timestamp, and a new document timestamp (what an archive does before the last
  // timestamp's certificate expires).
  void saveWithArchiveTimestamp(OutputSink& sink);

  // The form of the signatures this context makes, and where their timestamps and validation
  // data come from; until set, the detached PKCS#7 of existing clients.
  void setSignatureOptions(pades::SignatureOptions options) { signatureOptions_ = std::move(options); }
  const pades::SignatureOptions& signatureOptions() const { return signatureOptions_; }

 private:
  Document& document();
  template <class F>
  auto withDocument(F&& f) -> decltype(f(std::declval<Document&>()));
  void reloadAsDamaged();
  void refreshExistingSignatures();
  void makeWritable();
  PendingSignature& pending(unsigned index);
  void checkIndex(unsigned index);
  QPDFObjectHandle existingValue(unsigned index);
  SigningUpdate buildUpdate(const SaveRequest& request);
  void appendLongTerm(std::string& bytes, bool allSignatures, bool documentTimestamp);
  // The value of the signature being saved: made by the signer added to this context over the
  // digest of the covered bytes, or handed over by the caller's finish callback.
  std::vector<unsigned char> ownSignatureValue(const std::vector<unsigned char>& digest, unsigned signatureIndex,
                                               const SignaturePlaceholder& placeholder);
  static std::vector<unsigned char> manualSignatureValue(const ManualSigning& manual,
                                                         const SignaturePlaceholder& placeholder);

  litePDFErrorCB onError_;
  void* onErrorUserData_;
  unsigned unit_ = LITEPDF_UNIT_MM;
  unsigned nextSignatureSize_ = 0;
  std::unique_ptr<Document> document_;
  std::vector<SignatureFieldInfo> existing_;
  std::vector<PendingSignature> pending_;
  std::map<std::string, std::u16string> infoChanges_;
  std::unique_ptr<CmsSigner> signer_;
  pades::SignatureOptions signatureOptions_;
};

}  // namespace zuzudid::litepdf
