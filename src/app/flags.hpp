// A small command-line flag parser with the usual single-dash conventions:
//
//   -name value   -name=value   --name value   --name=value
//
// Parsing stops at the first argument that is not a flag (or just after "--"); it and the
// rest are positional. A string flag takes the next argument as its value whatever it looks
// like. -h and -help ask for the usage text unless a flag of that name is defined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a string flag; *target gets def now and the parsed value later.
  void String(std::string name, std::string def, std::string help, std::string* target);

  enum class Outcome {
    Ok,     // parsed; Args() holds the positional arguments
    Help,   // -h or -help: print Usage() and exit 0
    Error,  // Error() says what is wrong: print it and Usage() and exit 2
  };
  Outcome Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Error() const { return error_; }
  // "Usage of <program>:" and every flag, sorted by name, with its help text and default.
  std::string Usage() const;

 private:
  struct flag {
    std::string name, def, help;
    std::string* target;
  };
  const flag* find(std::string_view name) const;

  std::string program_;
  std::vector<flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace ravo::app
