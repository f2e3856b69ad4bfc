#pragma once
// "zuzudid pades extend IN OUT": what an archive runs on a signed PDF before the certificate of
// its last timestamp expires. Fresh validation data for every signature and document timestamp
// (their chains, OCSP answers and CRLs), then a new document timestamp, each as an incremental
// update, so that every earlier signature stays valid. It reads the server's settings (TSA_*,
// REVOCATION_*).
#include <iosfwd>

namespace zuzudid::service {

// Exit status: 0 done; 2 bad usage; 3 IN is no signed PDF (unreadable, unsigned or damaged);
// 4 validation data or the timestamp could not be had; 1 anything else (settings, OUT).
int runPadesCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int runPadesCommand(int argc, char** argv);

}  // namespace zuzudid::service
