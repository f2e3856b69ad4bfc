#pragma once
// Publishing TZuzuDIDMetodos on the DataSnap server.
#include <memory>

#include "datasnap/methods.h"
#include "remote/password_attempts.h"

namespace zuzudid::remote {

// Adds the class "TZuzuDIDMetodos" with its five methods, parameters in declaration order.
// Wrong PFX passwords (AssinarPDF) and PINs (ValidarSenhaCertificado) are counted per client
// address by attempts (by one counter of the default limits when none is given): an address
// past the limit has its PFX lines refused with ETentativasSenhaExcedidas and its PIN checks
// answered false with the refusal as the message, without the PIN reaching the token.
void publishZuzuDIDMetodos(datasnap::MethodTable& table);
void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts);

}  // namespace zuzudid::remote
