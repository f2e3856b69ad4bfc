#pragma once
// Certificates of the authorities that issued the store's certificates, kept beside the store's
// entries in its folder "CA/" (as Windows keeps them in its "CA" and "Root" stores), so that a
// signature can carry its signer's whole chain and a validator can build the path without
// asking the network. They come from the PFX files and PEM text imported into the store, and
// from "zuzudid certs import --ca".
#include <vector>

#include "certificates/store/certstore.h"

namespace zuzudid::certstore {

// Adds an authority's certificate (DER or PEM) to the store's CA folder: true when added, false
// when it was there already. A certificate that is not a certificate authority's
// (basicConstraints CA) is refused with StoreError(kInvalidParameter).
bool addAuthorityCertificate(StoreLocation location, ByteView certificate);

// The certificates of the CA folders of both stores. A missing folder has none; a file that is
// not a certificate is left out.
std::vector<CertificatePtr> authorityCertificates();

// The chain above a certificate: its issuer, that one's issuer and so on, each found in pool by
// name and checked by signature, up to but not including a self-signed root; stops where no
// issuer is found (a chain of loops is cut).
std::vector<CertificatePtr> issuerChain(const Certificate& certificate, const std::vector<CertificatePtr>& pool);

}  // namespace zuzudid::certstore
