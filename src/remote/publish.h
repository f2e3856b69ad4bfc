#pragma once
// Publishing TZuzuDIDMetodos on the DataSnap server: the DataSnap door of the signing service.
// The door reads the parameters, names the client and gives the answers their wire form; what
// a call does, and everything that watches it, is the service's.
#include <memory>
#include <string>
#include <vector>

#include "datasnap/methods.h"
#include "remote/signing_service.h"

namespace zuzudid::remote {

// Adds the class "TZuzuDIDMetodos" with its five methods, parameters in declaration order,
// each served by service. Wrong PFX passwords (AssinarPDF) and PINs (ValidarSenhaCertificado)
// are counted by the service's attempts: a refused try has its PFX line refused with
// ETentativasSenhaExcedidas and its PIN check answered false with the refusal as the message.
void publishZuzuDIDMetodos(datasnap::MethodTable& table, const std::shared_ptr<SigningService>& service);

// Shorthands: a service of its own over attempts (the default limits when none) and observers.
void publishZuzuDIDMetodos(datasnap::MethodTable& table);
void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts);
void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts,
                           CallObservers observers);

// The published methods' names, in publication order (the methods of CallMetrics).
std::vector<std::string> zuzuDIDMethodNames();

}  // namespace zuzudid::remote
