/*
 * Builds host-to-guest serial frames. build_guest_command shell-quotes argv.
 * encode_command_payload checks the timeout, wraps that command string in JSON with the optional
 * env, timeout and cwd, checks the size limit and hands the JSON to protocol::encode_exec.
 * preview_serial_output turns the console tail into one line for error messages.
 */
#include "vm/kvm/devices/serial/frame_encoders.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace quorrel::vm {

// Each argument becomes one quoted word, so spaces and metacharacters stay literal: {"a b", ""}
// gives 'a b' '' and an empty argv gives an empty string.
std::string build_guest_command(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back('\'');
    for (char c : argv[i]) {
      // A quote cannot appear inside single quotes, so the word is closed, the quote is emitted
      // double-quoted, and the word is reopened.
      if (c == '\'') {
        out.append("'\"'\"'");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

std::expected<std::string, MicrovmError> encode_command_payload(const std::vector<std::string>& argv,
                                                                const std::map<std::string, std::string>& env,
                                                                std::optional<std::uint64_t> timeout_secs,
                                                                const std::optional<std::string>& cwd) {
  // Zero is rejected before any JSON is built; an absent timeout simply omits the key.
  if (timeout_secs && *timeout_secs == 0) return std::unexpected(MicrovmError::invalid_config("timeout_secs must not be zero"));
  std::string json;
  try {
    // ordered_json keeps insertion order, so keys come out as cmd, env, timeout, cwd, and env keys
    // follow the std::map order.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["cmd"] = build_guest_command(argv);
    if (!env.empty()) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      for (const auto& [k, v] : env) e[k] = v;
      j["env"] = std::move(e);
    }
    if (timeout_secs) j["timeout"] = *timeout_secs;
    if (cwd) j["cwd"] = *cwd;
    json = j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(MicrovmError::backend(std::string("failed to serialize guest EXEC payload: ") + e.what()));
  }
  // The limit applies to the JSON length, not to the full frame with its header.
  if (auto too_long = protocol::check_command_size(json.size())) {
    return std::unexpected(MicrovmError::invalid_config(std::move(*too_long)));
  }
  return protocol::encode_exec(json);
}

std::string preview_serial_output(std::string_view console_output) {
  if (console_output.empty()) return "<empty>";
  // The cut happens before decoding, so it can split a multi-byte character, which the lenient
  // decode then replaces.
  const bool cut = console_output.size() > kSerialPreviewBytes;
  const std::string text = core::utf8_lossy(cut ? console_output.substr(console_output.size() - kSerialPreviewBytes)
                                                : console_output);
  std::string out = cut ? "..." : "";
  // The result can exceed 4096 bytes, because of the "..." prefix and because each newline grows
  // to two characters.
  for (char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorrel::vm
