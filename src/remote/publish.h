#pragma once
// Publishing TZuzuDIDMetodos on the DataSnap server.
#include <memory>
#include <string>
#include <vector>

#include "datasnap/methods.h"
#include "remote/audit_trail.h"
#include "remote/call_metrics.h"
#include "remote/password_attempts.h"

namespace zuzudid::remote {

// Adds the class "TZuzuDIDMetodos" with its five methods, parameters in declaration order.
// Wrong PFX passwords (AssinarPDF) and PINs (ValidarSenhaCertificado) are counted per client
// address and PFX file or certificate serial by attempts (by one counter of the default limits
// when none is given): a refused try has its PFX line refused with ETentativasSenhaExcedidas
// and its PIN check answered false with the refusal as the message, without the password or PIN
// reaching the file or token.
void publishZuzuDIDMetodos(datasnap::MethodTable& table);
void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts);

// What watches the calls: metrics counts every call of every method (outcome, duration, calls
// running, document bytes); audit receives one entry per AssinarPDF and per
// ValidarSenhaCertificado. Either may be null.
struct CallObservers {
  std::shared_ptr<CallMetrics> metrics;
  std::shared_ptr<AuditTrail> audit;
};
void publishZuzuDIDMetodos(datasnap::MethodTable& table, std::shared_ptr<PasswordAttempts> attempts,
                           CallObservers observers);

// The published methods' names, in publication order (the methods of CallMetrics).
std::vector<std::string> zuzuDIDMethodNames();

}  // namespace zuzudid::remote
