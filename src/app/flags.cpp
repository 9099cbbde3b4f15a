/*
 * Parses arguments in one pass from left to right, writing each value straight into a string the
 * caller registered. Flags must be defined through String before Parse runs, and the target
 * strings must outlive it. Parse leaves its result in rest_ or error_, which the accessors expose,
 * while Usage works from the definitions alone.
 */
#include "app/flags.hpp"

#include "base/format.hpp"

#include <algorithm>

namespace ravo::app {

void FlagSet::String(std::string name, std::string def, std::string help, std::string* target) {
  *target = def;
  flags_.push_back({std::move(name), std::move(def), std::move(help), target});
}

// Names match exactly, including case. The pointer refers into flags_, so a later String call may
// invalidate it.
const FlagSet::flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Values are stored as they are met, so flags ahead of an error or help request have already
// changed their targets; rest_ stays empty then.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "", "-" and words are positional
    std::string_view body(a);
    body.remove_prefix(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    // Up to two dashes are gone by now: "---x" leaves "-x" and "-=x" leaves "=x", neither of which
    // has a usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string_view name = body;
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-config=a=b" gives the value "a=b". hasValue tells
    // "-config=", an empty value, from "-config", which takes the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
      hasValue = true;
    }
    const flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::Error;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Outcome::Error;
      }
      value = args[++i];
    }
    *f->target = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving flags_ in definition order.
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const flag* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->help;
    if (!f->def.empty()) out += " (default " + base::Quote(f->def) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace ravo::app
