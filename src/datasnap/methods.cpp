/*
 * Holds the published classes and methods and the value slots of a call. Publishing checks names:
 * they must be non-empty, contain no dot and be unique ignoring ASCII case; the return value must
 * come last and a body must be present. Lookup splits "Class.Method" at the dot and matches both
 * parts ignoring case. A Call's slots keep the type they start with, and string slots are wiped
 * when the Call goes.
 */
#include "datasnap/methods.h"

#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::datasnap {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::asciiLower(a) == text::asciiLower(b);
}

}  // namespace

Call::~Call() {
  // Only string slots are wiped before their memory is released; Boolean slots hold nothing to
  // wipe.
  for (Slot& value : values_)
    if (auto* text = std::get_if<std::string>(&value)) support::wipe(*text);
}

// Parameter names are compared exactly here, unlike the case-insensitive checks at publishing. A
// name with no match throws invalid_argument.
std::size_t Call::ordinalOf(std::string_view name) const {
  for (std::size_t i = 0; i < parameters_->size(); ++i)
    if ((*parameters_)[i].name == name) return i;
  throw std::invalid_argument("no parameter named '" + std::string(name) + "'");
}

const Call::Slot& Call::slot(std::string_view name) const { return values_.at(ordinalOf(name)); }
Call::Slot& Call::slot(std::string_view name) { return values_.at(ordinalOf(name)); }

void Call::set(std::string_view name, std::string value) {
  Slot& s = slot(name);
  // A slot's type is fixed by how the Call was set up, so a string can never replace a Boolean
  // slot, or the other way round.
  if (!std::holds_alternative<std::string>(s))
    throw std::invalid_argument("parameter '" + std::string(name) + "' is not a string");
  s = std::move(value);
}

void Call::set(std::string_view name, bool value) {
  Slot& s = slot(name);
  if (!std::holds_alternative<bool>(s))
    throw std::invalid_argument("parameter '" + std::string(name) + "' is not a Boolean");
  s = value;
}

void Call::setResult(std::string value) { set(kReturnParameterName, std::move(value)); }
void Call::setResult(bool value) { set(kReturnParameterName, value); }

void Call::setResult(std::shared_ptr<const StreamedText> value) {
  // Throws before any change when the method has no return parameter. The empty string written
  // next also checks that the return slot is a string.
  const std::size_t ordinal = ordinalOf(kReturnParameterName);
  set(kReturnParameterName, std::string());
  // streamed_ grows only when a streamed result is set, so it may be shorter than values_.
  if (streamed_.size() <= ordinal) streamed_.resize(ordinal + 1);
  streamed_[ordinal] = std::move(value);
}

std::string Call::take(std::string_view name) {
  Slot& s = slot(name);
  if (!std::holds_alternative<std::string>(s))
    throw std::invalid_argument("parameter '" + std::string(name) + "' is not a string");
  // The string is moved out and an empty one left behind, so the slot keeps its string type and a
  // second take yields "".
  return std::exchange(std::get<std::string>(s), std::string());
}

const MethodDefinition* ClassDefinition::find(std::string_view method) const {
  for (const MethodDefinition& m : methods_)
    if (sameName(m.name, method)) return &m;
  return nullptr;
}

void ClassDefinition::add(MethodDefinition method) {
  if (method.name.empty() || method.name.find('.') != std::string::npos)
    throw std::invalid_argument("bad method name '" + method.name + "'");
  // The duplicate check goes through find, so "Sign" and "sign" clash.
  if (find(method.name)) throw std::invalid_argument("method '" + method.name + "' published twice");
  for (std::size_t i = 0; i < method.parameters.size(); ++i) {
    const Parameter& p = method.parameters[i];
    if (p.name.empty()) throw std::invalid_argument("a parameter of " + method.name + " has no name");
    // Example: parameters (a, return, b) are refused at i = 1, because the return value is not the
    // last of three.
    if (p.direction == Direction::Return && i + 1 != method.parameters.size())
      throw std::invalid_argument("the return value of " + method.name + " must come last");
    // Each parameter is compared with all earlier ones, ignoring ASCII case.
    for (std::size_t j = 0; j < i; ++j)
      if (sameName(method.parameters[j].name, p.name))
        throw std::invalid_argument("parameter '" + p.name + "' of " + method.name + " declared twice");
  }
  if (!method.body) throw std::invalid_argument("method " + method.name + " has no body");
  methods_.push_back(std::move(method));
}

ClassDefinition& MethodTable::addClass(std::string name, std::function<std::shared_ptr<void>()> factory) {
  if (name.empty() || name.find('.') != std::string::npos) throw std::invalid_argument("bad class name '" + name + "'");
  for (const auto& c : classes_)
    if (sameName(c->name(), name)) throw std::invalid_argument("class '" + name + "' published twice");
  // unique_ptr keeps each ClassDefinition at a fixed address, so the returned reference and Found
  // pointers stay valid as more classes are added.
  classes_.push_back(std::make_unique<ClassDefinition>(std::move(name), std::move(factory)));
  return *classes_.back();
}

std::optional<MethodTable::Found> MethodTable::find(std::string_view classDotMethod) const {
  // The split is at the first dot: "A.B.C" gives method "B.C", which never matches because
  // published method names contain no dot.
  std::size_t dot = classDotMethod.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view cls = classDotMethod.substr(0, dot);
  std::string_view method = classDotMethod.substr(dot + 1);
  for (const auto& c : classes_) {
    if (!sameName(c->name(), cls)) continue;
    if (const MethodDefinition* m = c->find(method)) return Found{c.get(), m};
    // Class names are unique, so the first matching class ends the search whether or not it has
    // the method.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zuzudid::datasnap
