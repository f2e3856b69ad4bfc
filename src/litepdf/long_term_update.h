#pragma once
// The updates that make a signed document last: its validation data in the document security
// store (/DSS, with a /VRI entry per signature), and a document timestamp over the whole file.
// Each is an incremental update appended to the signed bytes, which stay a prefix of the result,
// so every earlier signature keeps covering what it covered.
#include <string>

#include "litepdf/document.h"
#include "pades/signature_profile.h"
#include "pades/validation_data.h"

namespace zuzudid::litepdf {

// Which signatures of the document get validation data.
enum class SignaturesToValidate {
  Newest,  // the one just made (its byte range reaches farthest)
  All,     // every signature and document timestamp, as an archive renews them
};

// The update adding this validation data to the document's /DSS (made or extended): one stream
// per certificate, OCSP answer and CRL not already there, and the signatures' /VRI entries. A
// cross-reference section of the kind the document's last one is.
std::string buildDssUpdate(Document& document, const pades::ValidationData& data);

// Appends to the signed document in `bytes` the /DSS update for the chosen signatures and, with
// documentTimestamp, a further update holding a document timestamp (/ETSI.RFC3161) from the
// options' timestamp authority. Throws pades::SignatureError when validation data or the
// timestamp cannot be had, LibraryError for a document that cannot take them; `bytes` is
// unchanged then.
void appendLongTermUpdates(std::string& bytes, const pades::SignatureOptions& options, SignaturesToValidate which,
                           bool documentTimestamp);

}  // namespace zuzudid::litepdf
