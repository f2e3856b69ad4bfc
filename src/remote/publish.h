#pragma once
// Publishing TZuzuDIDMetodos on the DataSnap server.
#include <exception>
#include <optional>
#include <string>

#include "datasnap/methods.h"

namespace zuzudid::remote {

// Adds the class "TZuzuDIDMetodos" with its five methods, parameters in declaration order.
void publishZuzuDIDMetodos(datasnap::MethodTable& table);

// The class name a caller sees for an exception that leaves a method: the name of the error
// kind as the original system raised it ("EConvertError", "TLitePDFException", ...), or
// "Exception" for a general failure.
std::optional<std::string> remoteClassName(const std::exception& e);

}  // namespace zuzudid::remote
