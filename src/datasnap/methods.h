#pragma once
// The published classes of the server and their methods: what a client finds by
// "Class.Method", the parameters it is told about at prepare, and the code that runs.
//
//   datasnap::MethodTable table;
//   auto& cls = table.publish<TZuzuDIDMetodos>("TZuzuDIDMetodos",
//                   [] { return std::make_unique<TZuzuDIDMetodos>(); });
//   cls.method("ValidarSenhaCertificado",
//              {datasnap::in("prSerialCertificado"), datasnap::in("prSenhaCertificado"),
//               datasnap::out("prMensagemErro")},
//              datasnap::Returns::Boolean,
//              [](TZuzuDIDMetodos& self, datasnap::Call& call) {
//                std::string message;
//                bool ok = self.ValidarSenhaCertificado(call.string("prSerialCertificado"),
//                                                       call.string("prSenhaCertificado"), message);
//                call.set("prMensagemErro", message);
//                call.setResult(ok);
//              });
//
// The factory runs once per client session (connection), the first time the session calls a
// method of the class; the instance lives until the connection ends. A method reports a
// failure by throwing: RemoteException carries a class name and code; any other
// std::exception is reported with the name given by the server's exception namer, or
// "Exception".
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datasnap/streamed_text.h"

namespace zuzudid::datasnap {

// Wire codes of the parameter metadata.
enum class DataType : int { AnsiString = 1, Boolean = 4, Int32 = 6, Table = 23, WideString = 26 };
enum class Direction : int { In = 1, Out = 2, InOut = 3, Return = 4 };

enum class ParamType { String, Boolean };
enum class Returns { Nothing, String, Boolean };

struct Parameter {
  std::string name;
  ParamType type = ParamType::String;
  Direction direction = Direction::In;
};

inline Parameter in(std::string name, ParamType type = ParamType::String) {
  return {std::move(name), type, Direction::In};
}
inline Parameter out(std::string name, ParamType type = ParamType::String) {
  return {std::move(name), type, Direction::Out};
}
inline Parameter inOut(std::string name, ParamType type = ParamType::String) {
  return {std::move(name), type, Direction::InOut};
}

// The name the return value has in the parameter list.
inline constexpr std::string_view kReturnParameterName = "ReturnParameter";

// The values of one call, by ordinal: the declared parameters in order, then the return value.
// In and var parameters hold what the client sent (an unset client value reads as "" or
// false); out parameters and the return value start as "" or false. The values may carry
// passwords: their bytes are overwritten when the call ends.
class Call {
 public:
  using Slot = std::variant<std::string, bool>;

  // peer: "address:port" for log lines; peerAddress: the address alone (see peerAddress()).
  Call(const std::vector<Parameter>* parameters, std::vector<Slot> values, std::string peer,
       std::string peerAddress = {})
      : parameters_(parameters),
        values_(std::move(values)),
        peer_(std::move(peer)),
        peerAddress_(std::move(peerAddress)) {}
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& string(std::string_view name) const { return std::get<std::string>(slot(name)); }
  bool boolean(std::string_view name) const { return std::get<bool>(slot(name)); }
  void set(std::string_view name, std::string value);
  void set(std::string_view name, const char* value) { set(name, std::string(value)); }
  void set(std::string_view name, bool value);
  void setResult(std::string value);
  void setResult(const char* value) { setResult(std::string(value)); }
  void setResult(bool value);
  // A string result made piece by piece as it is sent (ASCII only); the string slot stays "".
  void setResult(std::shared_ptr<const StreamedText> value);
  // Moves an in value out of the call, which then holds "" for it: for a large value the method
  // consumes. The method takes over wiping it.
  std::string take(std::string_view name);

  // By ordinal (declaration order, return value last).
  std::size_t size() const { return values_.size(); }
  const Slot& at(std::size_t ordinal) const { return values_.at(ordinal); }
  Slot& at(std::size_t ordinal) { return values_.at(ordinal); }
  // The streamed value set for an ordinal, or nullptr.
  std::shared_ptr<const StreamedText> streamed(std::size_t ordinal) const {
    return ordinal < streamed_.size() ? streamed_[ordinal] : nullptr;
  }

  // The client's address and port, for log lines.
  const std::string& peer() const { return peer_; }
  // The client's address alone ("10.0.0.5", "fd00::5"; an IPv4 client reads the same on an
  // IPv6 listener), for rules that hold per client machine. "" when unknown.
  const std::string& peerAddress() const { return peerAddress_; }

 private:
  const Slot& slot(std::string_view name) const;
  Slot& slot(std::string_view name);
  std::size_t ordinalOf(std::string_view name) const;

  const std::vector<Parameter>* parameters_;  // includes the return value, last
  std::vector<Slot> values_;
  std::vector<std::shared_ptr<const StreamedText>> streamed_;  // by ordinal, when any
  std::string peer_;
  std::string peerAddress_;
};

// One published method, type-erased over the class it belongs to.
struct MethodDefinition {
  std::string name;
  std::vector<Parameter> parameters;  // declared ones, then ReturnParameter when it returns
  std::function<void(void* instance, Call&)> body;
};

class ClassDefinition {
 public:
  ClassDefinition(std::string name, std::function<std::shared_ptr<void>()> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  const std::string& name() const { return name_; }
  std::shared_ptr<void> create() const { return factory_(); }
  // Case-insensitive lookup; nullptr when the class has no such method.
  const MethodDefinition* find(std::string_view method) const;
  const std::vector<MethodDefinition>& methods() const { return methods_; }
  void add(MethodDefinition method);

 private:
  std::string name_;
  std::function<std::shared_ptr<void>()> factory_;
  std::vector<MethodDefinition> methods_;
};

// Typed front of a ClassDefinition.
template <class T>
class PublishedClass {
 public:
  explicit PublishedClass(ClassDefinition& definition) : definition_(&definition) {}

  // Adds a method; parameters in declaration order. Throws std::invalid_argument on a
  // duplicate method name (case-insensitive) or duplicate parameter name.
  PublishedClass& method(std::string name, std::vector<Parameter> parameters, Returns returns,
                         std::function<void(T&, Call&)> body) {
    MethodDefinition m;
    m.name = std::move(name);
    m.parameters = std::move(parameters);
    if (returns != Returns::Nothing) {
      m.parameters.push_back({std::string(kReturnParameterName),
                              returns == Returns::Boolean ? ParamType::Boolean : ParamType::String, Direction::Return});
    }
    m.body = [body = std::move(body)](void* instance, Call& call) { body(*static_cast<T*>(instance), call); };
    definition_->add(std::move(m));
    return *this;
  }

 private:
  ClassDefinition* definition_;
};

// All published classes. Filled before the server starts and read-only afterwards.
class MethodTable {
 public:
  // Publishes a class; factory makes the instance of one session. Throws
  // std::invalid_argument when a class of that name (case-insensitive) exists.
  template <class T>
  PublishedClass<T> publish(const std::string& className, std::function<std::unique_ptr<T>()> factory) {
    auto erased = [factory = std::move(factory)]() -> std::shared_ptr<void> { return std::shared_ptr<T>(factory()); };
    return PublishedClass<T>(addClass(className, std::move(erased)));
  }

  // "Class.Method", compared without regard to case; nullptr when unknown.
  struct Found {
    const ClassDefinition* cls;
    const MethodDefinition* method;
  };
  std::optional<Found> find(std::string_view classDotMethod) const;

  const std::vector<std::unique_ptr<ClassDefinition>>& classes() const { return classes_; }

 private:
  ClassDefinition& addClass(std::string name, std::function<std::shared_ptr<void>()> factory);
  std::vector<std::unique_ptr<ClassDefinition>> classes_;
};

}  // namespace zuzudid::datasnap
