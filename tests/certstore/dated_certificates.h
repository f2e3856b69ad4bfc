#pragma once
// Certificates whose validity is set relative to now (expired, not yet valid, a few days left,
// renewed), issued by the test PKI's AC with their RSA keys, for the tests of what the server
// does as certificates expire. Made when the test runs: a committed file would drift.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zuzudid::testsupport {

struct DatedCertificate {
  std::string serial;                                   // upper-case hexadecimal, as the stores show it
  std::filesystem::path keyPem, certPem, certDer, pfx;  // the PFX's password is "1234"
};

// "CN=<commonName>, OU=RFB e-CNPJ A1, ..., O=ICP-Brasil, C=BR", valid from now + fromDays to
// now + toDays (negative: in the past), written to folder as name.key.pem, name.crt.pem,
// name.crt.der and name.pfx.
DatedCertificate makeDatedCertificate(const std::filesystem::path& folder, const std::string& name,
                                      const std::string& commonName, std::uint32_t serial, double fromDays,
                                      double toDays);

}  // namespace zuzudid::testsupport
