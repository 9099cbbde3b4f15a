// The maintenance commands behind subcommand mode: migrate, create-token, create-topic and
// reset-password.
#pragma once

#include "base/log.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ravo::app {

// Runs the command word with its positional arguments against cfg's engine and returns the
// exit status (0, or 1 after an error record whose message is the word); nullopt when the
// word names no such command. Results go to standard output, failures to log.
std::optional<int> runAdminCommand(const std::string& word, const std::vector<std::string>& args,
                                   const config::Config& cfg, const std::shared_ptr<base::Logger>& log);

// A fresh console password: 16 characters from "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789"
// (no i, l, o, 0 or 1), one secure random byte each.
base::Result<std::string> genPassword();

// The retention argument of create-topic: the decimal integer at the beginning of text
// (leading blanks and a sign allowed, trailing characters ignored), or 3 when there is none.
long long retentionArg(const std::string& text);

}  // namespace ravo::app
