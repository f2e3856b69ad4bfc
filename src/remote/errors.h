#pragma once
// Failures raised by the remote methods themselves. The class names are those the caller sees
// in the call's error.
#include <stdexcept>

#include "support/errors.h"

namespace zuzudid::remote {

// A text that should be an integer is not: "'<text>' is not a valid integer value".
class EConvertError : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "EConvertError"; }
};

// A file cannot be created: Cannot create file "<path>". <system text>
class EFCreateError : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "EFCreateError"; }
};

// A certificate-data line the client sent cannot be used (too few fields, a PFX file the
// server may not or cannot read).
class ELinhaCertificado : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PFX file a line names cannot be used (missing, outside the allowed folders, too large,
// unreadable). Clients see it as the line's failure above.
class EArquivoPfxRecusado : public ELinhaCertificado {
 public:
  using ELinhaCertificado::ELinhaCertificado;
};

// The caller's address sent too many wrong PFX passwords or PINs: its attempts are refused
// for a while.
class ETentativasSenhaExcedidas : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "ETentativasSenhaExcedidas"; }
};

}  // namespace zuzudid::remote
