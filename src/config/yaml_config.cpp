#include "config/yaml_config.hpp"

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/head_text.hpp"
#include "config/key_suggestion.hpp"
#include "config/yaml_document.hpp"
#include "config/yaml_scalar_type.hpp"
#include "http/traversal.hpp"
#include "lib/ascii.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/listen_address.hpp"
#include "lib/log_escape.hpp"
#include "lib/utf8.hpp"
#include "lib/whole_file.hpp"
#include "store/tag_store.hpp"
#include "store/variant_directory.hpp"

namespace tolvar {

namespace {

// Builds the error messages of one file: "<file>: <context>: <problem>".
class ErrorPrefix {
 public:
  explicit ErrorPrefix(std::string_view file_name) : file_name_(escape_for_log(file_name)) {}
  [[noreturn]] void fail(std::string_view problem) const {
    throw ConfigError(file_name_ + ": " + std::string(problem));
  }
  // "<file>: ", the start of every message about the file.
  std::string prefix() const { return file_name_ + ": "; }

 private:
  std::string file_name_;
};

// A mapping key as written, for messages: quoted when it was quoted, with its
// tag when it had one.
std::string describe_key(const YamlNode* key) {
  switch (yaml_type(key)) {
    case YamlType::null:
      return "null";
    case YamlType::sequence:
      return "(a sequence)";
    case YamlType::mapping:
      return "(a mapping)";
    case YamlType::missing:
      return "(nothing)";
    default:
      break;
  }
  const std::string text = escape_for_log(key->scalar);
  const std::string& tag = key->tag;
  if (tag == "?") return text;
  if (tag == "!") return "\"" + text + "\"";
  constexpr std::string_view core_prefix = "tag:yaml.org,2002:";
  const std::string shown =
      tag.rfind(core_prefix, 0) == 0 ? "!!" + tag.substr(core_prefix.size()) : tag;
  return escape_for_log(shown) + " " + text;
}

bool is_mapping(const YamlNode* node) {
  return node != nullptr && node->kind == YamlNode::Kind::mapping;
}

// The value stored under the string key `name` (the last one if the key is
// repeated), or nullptr.
const YamlNode* find_value(const YamlNode* map, std::string_view name) {
  const YamlNode* found = nullptr;
  if (!is_mapping(map)) return found;
  for (const auto& [key, value] : map->entries) {
    if (yaml_type(key) == YamlType::string && key->scalar == name) found = value;
  }
  return found;
}

// An optional string setting: its text, or `fallback` when absent or of
// another type.
std::string optional_string(const YamlNode* map, std::string_view name, std::string fallback = "") {
  const YamlNode* value = find_value(map, name);
  return yaml_type(value) == YamlType::string ? value->scalar : fallback;
}

bool optional_boolean(const YamlNode* map, std::string_view name) {
  const YamlNode* value = find_value(map, name);
  return yaml_type(value) == YamlType::boolean && value->scalar == "true";
}

// A switch that turns a behaviour on: absent is false; anything but a
// boolean is an error, so a mistyped value never silently leaves it off.
bool switch_setting(const YamlNode* map, std::string_view name, const std::string& context,
                    const ErrorPrefix& error) {
  const YamlNode* value = find_value(map, name);
  if (value == nullptr) return false;
  const YamlType type = yaml_type(value);
  if (type != YamlType::boolean) {
    error.fail(context + ": \"" + std::string(name) + "\" must be true or false, found " +
               std::string(describe_yaml_type(type)));
  }
  return value->scalar == "true";
}

// The value of an integer scalar when it lies within [least, most].
std::optional<std::uint64_t> integer_within(const YamlNode* value, std::uint64_t least,
                                            std::uint64_t most) {
  if (yaml_type(value) != YamlType::integer) return std::nullopt;
  const std::string decimal = integer_decimal_text(value->scalar);
  std::uint64_t number = 0;
  const auto [end, failure] =
      std::from_chars(decimal.data(), decimal.data() + decimal.size(), number);
  // A minus sign, or more than 64 bits, fails the conversion.
  if (failure != std::errc() || end != decimal.data() + decimal.size()) return std::nullopt;
  if (number < least || number > most) return std::nullopt;
  return number;
}

// An optional whole-number setting from `least` to `most`: absent gives
// `fallback`; any other value, including null, is an error naming the key,
// so a mistyped value never silently leaves the default in place. `unit`
// follows the range in the message.
std::uint64_t bounded_setting(const YamlNode* map, std::string_view name, std::uint64_t least,
                              std::uint64_t most, std::uint64_t fallback, std::string_view unit,
                              const ErrorPrefix& error, std::string_view context = {}) {
  const YamlNode* value = find_value(map, name);
  if (value == nullptr) return fallback;
  if (const auto number = integer_within(value, least, most)) return *number;
  const YamlType type = yaml_type(value);
  const std::string found = type == YamlType::integer ? escape_for_log(value->scalar)
                                                      : std::string(describe_yaml_type(type));
  const std::string where = context.empty() ? std::string() : std::string(context) + ": ";
  error.fail(where + "\"" + std::string(name) + "\" must be an integer from " +
             std::to_string(least) + " to " + std::to_string(most) + std::string(unit) +
             ", found " + found);
}

// The port a host key is served on: the text after its only colon, or "80"
// when it has none or several.
std::string port_of_host_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos) {
    return "80";
  }
  return std::string(key.substr(colon + 1));
}

// The required mapping under `name` in the document.
const YamlNode* required_mapping(const YamlNode* document, std::string_view name,
                                 const ErrorPrefix& error) {
  const YamlNode* value = find_value(document, name);
  const YamlType type = yaml_type(value);
  if (type != YamlType::mapping) {
    error.fail("\"" + std::string(name) + "\" must be a mapping (it may be empty), found " +
               std::string(describe_yaml_type(type)));
  }
  return value;
}

// The keys the configuration reads at each level; any other key is ignored
// with a warning.
constexpr std::array<std::string_view, 16> top_level_keys = {"hosts",
                                                             "ssl",
                                                             "loglevel",
                                                             "keepalive_timeout",
                                                             "keepalive_requests",
                                                             "drain_timeout",
                                                             "access_log",
                                                             "ports",
                                                             "tag_store",
                                                             "pid_file",
                                                             "headers",
                                                             "media_types",
                                                             "metrics",
                                                             "compress_cache",
                                                             "compress_dir",
                                                             "compress_dir_size"};
constexpr std::array<std::string_view, 17> host_keys = {"root",
                                                        "resources",
                                                        "redirect_to",
                                                        "redirect_permanent",
                                                        "authfile",
                                                        "prehash",
                                                        "key",
                                                        "cert",
                                                        "index_pages",
                                                        "fallback",
                                                        "headers",
                                                        "precompressed",
                                                        "redirect_keep_path",
                                                        "fallback_except",
                                                        "listing",
                                                        "compress",
                                                        "compress_types"};
constexpr std::array<std::string_view, 3> header_rule_keys = {"match", "set", "always"};

// Fields a header rule cannot set: those the server writes itself, and those
// that frame the message or belong to one connection (a second
// Content-Length or a Transfer-Encoding would let a client read the body
// differently from the server; HTTP/2 forbids connection fields, TE and
// Trailer among them, and its clients refuse an answer that has one).
constexpr std::array<std::string_view, 15> reserved_fields = {"Server",
                                                              "Date",
                                                              "Connection",
                                                              "Content-Length",
                                                              "ETag",
                                                              "Last-Modified",
                                                              "Content-Type",
                                                              "Content-Range",
                                                              "Content-Encoding",
                                                              "Transfer-Encoding",
                                                              "Keep-Alive",
                                                              "Proxy-Connection",
                                                              "Upgrade",
                                                              "TE",
                                                              "Trailer"};
constexpr std::array<std::string_view, 5> ssl_keys = {"key", "cert", "protocols", "http2", "http3"};
constexpr std::array<std::string_view, 5> port_keys = {
    "proxy_protocol", "address", "client_connections", "client_rate", "client_burst"};

// The words of "protocols", each with the version it turns on.
constexpr std::array<std::string_view, 2> protocol_words = {"TLSv1.2", "TLSv1.3"};

// Adds one warning per key of `map` that is not in `known`, each starting
// with `where` (file and position); a string key close to a known one gets
// that key as a suggestion. Anything but a mapping has no keys to check.
void warn_unknown_keys(const YamlNode* map, std::span<const std::string_view> known,
                       const std::string& where, std::vector<std::string>& warnings) {
  if (!is_mapping(map)) return;
  for (const auto& [key, value] : map->entries) {
    const bool is_string = yaml_type(key) == YamlType::string;
    if (is_string && std::find(known.begin(), known.end(), key->scalar) != known.end()) continue;
    std::string warning = where + "unknown key ";
    warning += is_string ? "\"" + escape_for_log(key->scalar) + "\"" : describe_key(key);
    warning += " ignored";
    if (is_string) {
      if (const auto suggestion = closest_known_key(key->scalar, known)) {
        warning += " (did you mean \"" + std::string(*suggestion) + "\"?)";
      }
    }
    warnings.push_back(std::move(warning));
  }
}

std::string required_string(const YamlNode* entry, std::string_view name,
                            const std::string& context, const ErrorPrefix& error) {
  const YamlNode* value = find_value(entry, name);
  const YamlType type = yaml_type(value);
  if (type != YamlType::string) {
    error.fail(context + ": \"" + std::string(name) + "\" must be a string, found " +
               std::string(describe_yaml_type(type)));
  }
  return value->scalar;
}

// A host's own TLS key and certificate: both or neither, since half a pair
// would leave the host on the port's certificate while another was meant.
void read_host_pair(const YamlNode* entry, const std::string& context, const ErrorPrefix& error,
                    HostConfig& host) {
  const bool has_key = find_value(entry, "key") != nullptr;
  const bool has_cert = find_value(entry, "cert") != nullptr;
  if (!has_key && !has_cert) return;
  if (has_key != has_cert) {
    const std::string_view given = has_key ? "key" : "cert";
    const std::string_view missing = has_key ? "cert" : "key";
    error.fail(context + ": \"" + std::string(missing) + "\" must be a string when \"" +
               std::string(given) + "\" is given, found nothing");
  }
  for (const std::string_view name : {"key", "cert"}) {
    std::string path = required_string(entry, name, context, error);
    if (path.empty()) {
      error.fail(context + ": \"" + std::string(name) + "\" must be a path, found an empty string");
    }
    (name == "key" ? host.tls_key : host.tls_cert) = std::move(path);
  }
}

// "fallback": a target path of the host's own, refused at start-up when a
// request for it would be refused (no leading "/", a traversal) or it could
// not be logged and resolved as a path.
std::string read_fallback(const YamlNode* entry, const std::string& context,
                          const ErrorPrefix& error) {
  if (find_value(entry, "fallback") == nullptr) return {};
  std::string target = required_string(entry, "fallback", context, error);
  const std::string must = context + ": \"fallback\" must be a target path beginning with \"/\"";
  if (!fits_in_head_line(target) || target.find('\0') != std::string::npos) {
    error.fail(must + " without control characters, found \"" + escape_for_log(target) + "\"");
  }
  if (target.empty() || target.front() != '/' || intrusion_try_detected(target)) {
    error.fail(must + " and staying below the root, found \"" + escape_for_log(target) + "\"");
  }
  return target;
}

// One field of a header rule: a token name the server does not write
// itself, and a value that fits in a head line.
std::pair<std::string, std::string> read_rule_field(const YamlNode* name, const YamlNode* value,
                                                    const std::string& where,
                                                    const ErrorPrefix& error) {
  if (yaml_type(name) != YamlType::string) {
    error.fail(where + ": a field name must be a string, found " +
               std::string(describe_yaml_type(yaml_type(name))));
  }
  const std::string& text = name->scalar;
  if (!is_token(text)) {
    error.fail(where + ": \"" + escape_for_log(text) +
               "\" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only)");
  }
  for (const std::string_view reserved : reserved_fields) {
    if (equals_ignoring_case(text, reserved)) {
      error.fail(where + ": \"" + escape_for_log(text) +
                 "\" cannot be set (the server writes it, or it frames the answer)");
    }
  }
  const std::string field_where = where + ": \"" + text + "\"";
  if (yaml_type(value) != YamlType::string) {
    error.fail(field_where + " must be a string, found " +
               std::string(describe_yaml_type(yaml_type(value))));
  }
  if (!fits_in_head_line(value->scalar)) {
    error.fail(field_where + " must not hold control characters, found \"" +
               escape_for_log(value->scalar) + "\"");
  }
  return {text, value->scalar};
}

// "headers": a sequence of rules {match: PATTERN, set: {NAME: VALUE...},
// always: BOOLEAN}, of a host or of every host; `context` names where.
std::vector<HeaderRule> read_header_rules(const YamlNode* rules, const std::string& context,
                                          const ErrorPrefix& error,
                                          std::vector<std::string>& warnings) {
  std::vector<HeaderRule> read_rules;
  if (rules == nullptr) return read_rules;
  const std::string must = context + "\"headers\" must be a sequence of {match, set} rules";
  if (yaml_type(rules) != YamlType::sequence) {
    error.fail(must + ", found " + std::string(describe_yaml_type(yaml_type(rules))));
  }
  std::size_t number = 0;
  for (const auto& item : rules->entries) {
    ++number;
    const YamlNode* rule = item.second;
    const std::string where = context + "\"headers\": rule " + std::to_string(number);
    if (!is_mapping(rule)) {
      error.fail(where + " must be a mapping with \"match\" and \"set\", found " +
                 std::string(describe_yaml_type(yaml_type(rule))));
    }
    HeaderRule read;
    read.match = required_string(rule, "match", where, error);
    if (read.match.empty() || !fits_in_head_line(read.match)) {
      error.fail(where + ": \"match\" must be a pattern without control characters, found \"" +
                 escape_for_log(read.match) + "\"");
    }
    const YamlNode* set = find_value(rule, "set");
    if (!is_mapping(set) || set->entries.empty()) {
      error.fail(where + ": \"set\" must be a mapping of field names to values, found " +
                 (is_mapping(set) ? std::string("an empty mapping")
                                  : std::string(describe_yaml_type(yaml_type(set)))));
    }
    if (set->entries.size() > max_header_rule_fields) {
      error.fail(where + ": \"set\" may hold at most " + std::to_string(max_header_rule_fields) +
                 " fields, found " + std::to_string(set->entries.size()));
    }
    for (const auto& [name, value] : set->entries) {
      read.set.push_back(read_rule_field(name, value, where + ": \"set\"", error));
    }
    read.always = switch_setting(rule, "always", where, error);
    warn_unknown_keys(rule, header_rule_keys, error.prefix() + where + ": ", warnings);
    read_rules.push_back(std::move(read));
  }
  return read_rules;
}

// "fallback_except": a sequence of target patterns (the header rules'
// language) that never fall back; only beside a fallback, which it limits.
std::vector<std::string> read_fallback_except(const YamlNode* entry, const std::string& context,
                                              bool has_fallback, const ErrorPrefix& error) {
  std::vector<std::string> patterns;
  const YamlNode* value = find_value(entry, "fallback_except");
  if (value == nullptr) return patterns;
  if (!has_fallback) {
    error.fail(context + ": \"fallback_except\" needs \"fallback\", found none");
  }
  const std::string must = context + ": \"fallback_except\" must be a sequence of patterns";
  if (yaml_type(value) != YamlType::sequence) {
    error.fail(must + ", found " + std::string(describe_yaml_type(yaml_type(value))));
  }
  for (const auto& item : value->entries) {
    const YamlNode* pattern = item.second;
    if (yaml_type(pattern) != YamlType::string) {
      error.fail(must + ", found " + std::string(describe_yaml_type(yaml_type(pattern))) +
                 " in it");
    }
    if (pattern->scalar.empty() || !fits_in_head_line(pattern->scalar)) {
      error.fail(context +
                 ": \"fallback_except\": a pattern must be a text without control "
                 "characters, found \"" +
                 escape_for_log(pattern->scalar) + "\"");
    }
    patterns.push_back(pattern->scalar);
  }
  return patterns;
}

// "compress_types": a non-empty sequence of media types ("type/subtype",
// compared in lower case); only beside compress, which it limits.
std::vector<std::string> read_compress_types(const YamlNode* entry, const std::string& context,
                                             bool compress, const ErrorPrefix& error) {
  std::vector<std::string> types;
  const YamlNode* value = find_value(entry, "compress_types");
  if (value == nullptr) return types;
  if (!compress) error.fail(context + ": \"compress_types\" needs \"compress: true\", found none");
  const std::string must = context + ": \"compress_types\" must be a sequence of media types";
  if (yaml_type(value) != YamlType::sequence || value->entries.empty()) {
    error.fail(must + ", found " +
               (yaml_type(value) == YamlType::sequence
                    ? std::string("an empty sequence")
                    : std::string(describe_yaml_type(yaml_type(value)))));
  }
  for (const auto& item : value->entries) {
    const YamlNode* type = item.second;
    if (yaml_type(type) != YamlType::string) {
      error.fail(must + ", found " + std::string(describe_yaml_type(yaml_type(type))) + " in it");
    }
    const std::string& text = type->scalar;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || !is_token(text.substr(0, slash)) ||
        !is_token(text.substr(slash + 1))) {
      error.fail(context + ": \"compress_types\": a media type must be \"type/subtype\", found \"" +
                 escape_for_log(text) + "\"");
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
    types.push_back(std::move(lower));
  }
  return types;
}

void read_hosts(const YamlNode* hosts, const ErrorPrefix& error, Config& config) {
  config.hosts.reserve(hosts->entries.size());
  for (const auto& [key, entry] : hosts->entries) {
    const YamlType key_type = yaml_type(key);
    if (key_type != YamlType::string) {
      error.fail("hosts: key " + describe_key(key) + ": a host key must be a string, found " +
                 std::string(describe_yaml_type(key_type)));
    }
    HostConfig host;
    host.host = key->scalar;
    // Every host key is a string here; quoted, it reads as one even when it
    // holds spaces or colons.
    const std::string context = "hosts: \"" + escape_for_log(host.host) + "\"";
    host.port = port_of_host_key(host.host);
    host.root = optional_string(entry, "root");
    host.resources = optional_string(entry, "resources");
    host.redirect_to = optional_string(entry, "redirect_to");
    if (!fits_in_head_line(host.redirect_to)) {
      error.fail(context + ": \"redirect_to\" must not hold control characters, found \"" +
                 escape_for_log(host.redirect_to) + "\"");
    }
    host.authfile = optional_string(entry, "authfile");
    host.redirect_permanent = optional_boolean(entry, "redirect_permanent");
    host.prehash = switch_setting(entry, "prehash", context, error);
    read_host_pair(entry, context, error, host);
    host.index_pages = switch_setting(entry, "index_pages", context, error);
    host.fallback = read_fallback(entry, context, error);
    host.fallback_except = read_fallback_except(entry, context, !host.fallback.empty(), error);
    host.headers =
        read_header_rules(find_value(entry, "headers"), context + ": ", error, config.warnings);
    host.precompressed = switch_setting(entry, "precompressed", context, error);
    host.redirect_keep_path = switch_setting(entry, "redirect_keep_path", context, error);
    if (host.redirect_keep_path && host.redirect_to.empty()) {
      error.fail(context + ": \"redirect_keep_path\" needs \"redirect_to\", found none");
    }
    host.listing = switch_setting(entry, "listing", context, error);
    host.compress = switch_setting(entry, "compress", context, error);
    host.compress_types = read_compress_types(entry, context, host.compress, error);
    warn_unknown_keys(entry, host_keys, error.prefix() + context + ": ", config.warnings);
    std::string host_key = host.host;
    config.put_host(std::move(host_key), std::move(host));
  }
}

// "protocols" of a TLS entry: a non-empty sequence of the protocol words.
// Absent, the settings keep TLS 1.2 alone, as before the key existed.
void read_protocols(const YamlNode* entry, const std::string& context, const ErrorPrefix& error,
                    SslConfig& settings) {
  const YamlNode* value = find_value(entry, "protocols");
  if (value == nullptr) return;
  const YamlType type = yaml_type(value);
  const std::string must = context + ": \"protocols\" must be a sequence of TLSv1.2 and TLSv1.3";
  if (type != YamlType::sequence)
    error.fail(must + ", found " + std::string(describe_yaml_type(type)));
  if (value->entries.empty()) error.fail(must + ", found an empty sequence");
  settings.tls12 = false;
  settings.tls13 = false;
  for (const auto& item : value->entries) {
    const YamlNode* word = item.second;
    const YamlType item_type = yaml_type(word);
    const std::string item_must =
        context + ": \"protocols\": each item must be TLSv1.2 or TLSv1.3, found ";
    if (item_type != YamlType::string) {
      error.fail(item_must + std::string(describe_yaml_type(item_type)));
    }
    if (word->scalar == protocol_words[0]) {
      settings.tls12 = true;
    } else if (word->scalar == protocol_words[1]) {
      settings.tls13 = true;
    } else {
      std::string message = item_must + "\"" + escape_for_log(word->scalar) + "\"";
      // Only a difference of case is pointed out: a near version number is
      // another version, not a typing error.
      for (const std::string_view known : protocol_words) {
        if (equals_ignoring_case(word->scalar, known)) {
          message += " (did you mean \"" + std::string(known) + "\"?)";
        }
      }
      error.fail(message);
    }
  }
  settings.protocols_given = true;
}

void read_ssl(const YamlNode* ssl, const ErrorPrefix& error, Config& config) {
  for (const auto& [key, entry] : ssl->entries) {
    const YamlType key_type = yaml_type(key);
    const std::string context = "ssl: key " + describe_key(key);
    if (key_type != YamlType::integer) {
      error.fail(context + ": a TLS port must be an integer, found " +
                 std::string(describe_yaml_type(key_type)));
    }
    SslConfig settings;
    settings.port = integer_decimal_text(key->scalar);
    settings.key = required_string(entry, "key", context, error);
    settings.cert = required_string(entry, "cert", context, error);
    read_protocols(entry, context, error, settings);
    settings.http2 = switch_setting(entry, "http2", context, error);
    settings.http3 = switch_setting(entry, "http3", context, error);
    // QUIC carries TLS 1.3 and nothing older.
    if (settings.http3 && !settings.tls13) {
      error.fail(context + ": \"http3\" needs TLSv1.3 in \"protocols\", found " +
                 (settings.protocols_given ? std::string("TLSv1.2 alone") : std::string("none")));
    }
    warn_unknown_keys(entry, ssl_keys, error.prefix() + context + ": ", config.warnings);
    config.ssl[settings.port] = settings;
  }
}

// "address" of a port entry: a literal IPv4 or IPv6 address, never a name,
// so that what is listened on never depends on a resolver at start-up.
std::string read_listen_address(const YamlNode* entry, const std::string& context,
                                const ErrorPrefix& error) {
  const YamlNode* value = find_value(entry, "address");
  if (value == nullptr) return {};
  const YamlType type = yaml_type(value);
  const std::string must =
      context + ": \"address\" must be a literal IPv4 or IPv6 address (such as 0.0.0.0 or ::)";
  if (type != YamlType::string)
    error.fail(must + ", found " + std::string(describe_yaml_type(type)));
  if (!is_literal_address(value->scalar)) {
    error.fail(must + ", found \"" + escape_for_log(value->scalar) + "\"");
  }
  return value->scalar;
}

// "client_connections", "client_rate" and "client_burst" of a port entry;
// a burst alone would limit nothing, so it needs a rate.
void read_client_limits(const YamlNode* entry, const std::string& context, const ErrorPrefix& error,
                        PortConfig& settings) {
  settings.client_connections = bounded_setting(entry, "client_connections", 1,
                                                max_client_connections, 0, "", error, context);
  settings.client_rate = bounded_setting(entry, "client_rate", 1, max_client_rate, 0,
                                         " (requests per second)", error, context);
  settings.client_burst =
      bounded_setting(entry, "client_burst", 1, max_client_burst, 0, " (requests)", error, context);
  if (settings.client_burst != 0 && settings.client_rate == 0) {
    error.fail(context + ": \"client_burst\" needs \"client_rate\", found none");
  }
  if (settings.client_rate != 0 && settings.client_burst == 0) {
    settings.client_burst = settings.client_rate;
  }
}

void read_ports(const YamlNode* ports, const ErrorPrefix& error, Config& config) {
  if (ports == nullptr) return;
  const YamlType ports_type = yaml_type(ports);
  if (ports_type != YamlType::mapping) {
    error.fail("\"ports\" must be a mapping of port numbers to settings, found " +
               std::string(describe_yaml_type(ports_type)));
  }
  for (const auto& [key, entry] : ports->entries) {
    const YamlType key_type = yaml_type(key);
    const std::string context = "ports: key " + describe_key(key);
    if (key_type != YamlType::integer) {
      error.fail(context + ": a port must be an integer, found " +
                 std::string(describe_yaml_type(key_type)));
    }
    const YamlType entry_type = yaml_type(entry);
    if (entry_type != YamlType::mapping) {
      error.fail(context + ": the settings must be a mapping, found " +
                 std::string(describe_yaml_type(entry_type)));
    }
    PortConfig settings;
    settings.port = integer_decimal_text(key->scalar);
    settings.proxy_protocol = switch_setting(entry, "proxy_protocol", context, error);
    settings.address = read_listen_address(entry, context, error);
    read_client_limits(entry, context, error, settings);
    warn_unknown_keys(entry, port_keys, error.prefix() + context + ": ", config.warnings);
    config.ports[settings.port] = settings;
  }
}

// "media_types": a mapping of extensions (without their dot) to the
// Content-Type sent for them, ahead of the built-in and system tables.
MediaTypeOverrides read_media_types(const YamlNode* document, const ErrorPrefix& error) {
  MediaTypeOverrides types;
  const YamlNode* value = find_value(document, "media_types");
  if (value == nullptr) return types;
  if (!is_mapping(value)) {
    error.fail("\"media_types\" must be a mapping of extensions to media types, found " +
               std::string(describe_yaml_type(yaml_type(value))));
  }
  for (const auto& [key, type] : value->entries) {
    const std::string context = "media_types: key " + describe_key(key);
    const std::string& extension = key->scalar;
    // A number such as 7z or 3gp stays text; nothing else but a string is
    // an extension.
    const YamlType key_type = yaml_type(key);
    if ((key_type != YamlType::string && key_type != YamlType::integer) || extension.empty() ||
        !fits_in_head_line(extension) || extension.find_first_of("./ ") != std::string::npos) {
      error.fail(context +
                 ": an extension must be a text without its dot, without \"/\", spaces or "
                 "control characters");
    }
    if (yaml_type(type) != YamlType::string || !is_content_type_value(type->scalar)) {
      const std::string found = yaml_type(type) == YamlType::string
                                    ? "\"" + escape_for_log(type->scalar) + "\""
                                    : std::string(describe_yaml_type(yaml_type(type)));
      error.fail(context +
                 ": the value must be a media type such as \"text/plain; charset=utf-8\", found " +
                 found);
    }
    types.insert_or_assign(extension, type->scalar);
  }
  return types;
}

// "metrics": ADDRESS:PORT, a literal IPv4 address or an IPv6 one in
// brackets, and a port from 1 to 65535.
void read_metrics_address(const YamlNode* document, const ErrorPrefix& error, Config& config) {
  const YamlNode* value = find_value(document, "metrics");
  if (value == nullptr) return;
  const std::string must =
      "\"metrics\" must be ADDRESS:PORT with a literal address (127.0.0.1:9145, [::1]:9145)";
  if (yaml_type(value) != YamlType::string) {
    error.fail(must + ", found " + std::string(describe_yaml_type(yaml_type(value))));
  }
  const std::string& text = value->scalar;
  const auto bad = [&]() { error.fail(must + ", found \"" + escape_for_log(text) + "\""); };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) bad();
  std::string address = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
    if (address.find(':') == std::string::npos) bad();
  } else if (address.find(':') != std::string::npos) {
    bad();  // an IPv6 address needs its brackets to be told from the port
  }
  std::uint16_t port = 0;
  const auto [end, failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (failure != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      !is_literal_address(address)) {
    bad();
  }
  config.metrics_address = std::move(address);
  config.metrics_port = port;
}

// The metrics listener shares its port with no site: two listeners on one
// port would keep the second from binding, the site's or the metrics'.
void check_metrics_port(const Config& config, const ErrorPrefix& error) {
  if (config.metrics_port == 0) return;
  for (const std::string& port : config.hosts.ports()) {
    std::uint16_t number = 0;
    const char* const end = port.data() + port.size();
    const char* const start = !port.empty() && port.front() == '+' ? port.data() + 1 : port.data();
    const auto [last, failure] = std::from_chars(start, end, number);
    if (failure == std::errc() && last == end && number == config.metrics_port) {
      error.fail("\"metrics\" must not use a port the hosts are served on, found port " +
                 std::to_string(number));
    }
  }
}

// A top-level path setting ("access_log", "tag_store"); absent, empty.
std::string read_path(const YamlNode* document, std::string_view name, const ErrorPrefix& error) {
  const YamlNode* value = find_value(document, name);
  if (value == nullptr) return {};
  const YamlType type = yaml_type(value);
  const std::string must = "\"" + std::string(name) + "\" must be a path, found ";
  if (type != YamlType::string) error.fail(must + std::string(describe_yaml_type(type)));
  if (value->scalar.empty()) error.fail(must + "an empty string");
  return value->scalar;
}

// A host's own key and certificate are served on a TLS port only: on a plain
// port they would be ignored, and the host served without TLS.
void check_host_pairs(const Config& config, const ErrorPrefix& error) {
  for (const auto& [key, host] : config.hosts) {
    if (host.tls_key.empty() && host.tls_cert.empty()) continue;
    if (config.ssl.contains(host.port)) continue;
    error.fail("hosts: \"" + escape_for_log(key) +
               "\": \"key\" and \"cert\" need a TLS port, but port \"" + escape_for_log(host.port) +
               "\" is not listed under \"ssl\"");
  }
}

// The content of the configuration file; its failures are fatal.
std::string read_config_file(const std::string& path, const ErrorPrefix& error) {
  WholeFile file = read_whole_file(path);
  switch (file.failure) {
    case WholeFile::Failure::none:
      break;
    case WholeFile::Failure::open:
      error.fail(std::string("cannot open the configuration file: ") + std::strerror(file.error));
    case WholeFile::Failure::directory:
      error.fail("cannot read the configuration file: it is a directory");
    case WholeFile::Failure::status:
    case WholeFile::Failure::read:
      error.fail(std::string("cannot read the configuration file: ") + std::strerror(file.error));
  }
  return std::move(file.content);
}

}  // namespace

Config parse_config_text(std::string_view text, std::string_view file_name) {
  const ErrorPrefix error(file_name);
  std::optional<YamlDocument> parsed;
  try {
    parsed.emplace(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) error.fail("invalid YAML: " + e.msg);
    error.fail("invalid YAML at line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  const YamlNode* document = parsed->root();
  if (yaml_type(document) == YamlType::missing || yaml_type(document) == YamlType::null) {
    error.fail("no YAML document");
  }
  if (!is_mapping(document)) {
    error.fail("the document must be a mapping with \"hosts\" and \"ssl\", found " +
               std::string(describe_yaml_type(yaml_type(document))));
  }

  Config config;
  config.file = std::string(file_name);
  warn_unknown_keys(document, top_level_keys, error.prefix(), config.warnings);
  read_hosts(required_mapping(document, "hosts", error), error, config);
  read_ssl(required_mapping(document, "ssl", error), error, config);
  check_host_pairs(config, error);
  config.loglevel = optional_string(document, "loglevel", "info");
  if (std::string warning = unknown_log_level_warning(config.loglevel, error.prefix());
      !warning.empty()) {
    config.warnings.push_back(std::move(warning));
  }
  config.keepalive_timeout =
      bounded_setting(document, "keepalive_timeout", 0, max_keepalive_timeout_seconds,
                      config.keepalive_timeout, " (seconds)", error);
  config.keepalive_requests =
      bounded_setting(document, "keepalive_requests", 1, max_keepalive_requests,
                      config.keepalive_requests, "", error);
  config.drain_timeout = bounded_setting(document, "drain_timeout", 0, max_drain_timeout_seconds,
                                         config.drain_timeout, " (seconds)", error);
  config.access_log = read_path(document, "access_log", error);
  config.tag_store = read_path(document, "tag_store", error);
  config.pid_file = read_path(document, "pid_file", error);
  read_ports(find_value(document, "ports"), error, config);
  config.headers = read_header_rules(find_value(document, "headers"), "", error, config.warnings);
  config.media_types = read_media_types(document, error);
  read_metrics_address(document, error, config);
  check_metrics_port(config, error);
  config.compress_cache = bounded_setting(document, "compress_cache", 0, max_compress_cache_bytes,
                                          config.compress_cache, " (bytes)", error);
  config.compress_dir = read_path(document, "compress_dir", error);
  if (config.compress_dir.empty() && find_value(document, "compress_dir_size") != nullptr) {
    error.fail("\"compress_dir_size\" needs \"compress_dir\", found none");
  }
  config.compress_dir_size =
      bounded_setting(document, "compress_dir_size", 0, max_compress_dir_bytes,
                      config.compress_dir_size, " (bytes)", error);
  return config;
}

Config load_config_file(const std::string& path) {
  const ErrorPrefix error(path);
  const std::string content = read_config_file(path, error);
  if (!is_valid_utf8(content)) error.fail("the configuration file is not valid UTF-8");
  Config config = parse_config_text(content, path);
  if (!config.access_log.empty()) {
    if (!open_for_appending(config.access_log)) {
      const int failure = errno;
      error.fail("\"access_log\" cannot be opened: " + escape_for_log(config.access_log) + ": " +
                 std::strerror(failure));
    }
  }
  if (!config.tag_store.empty()) {
    if (const int failure = tag_store_fault(config.tag_store); failure != 0) {
      error.fail("\"tag_store\" cannot be written: " + escape_for_log(config.tag_store) + ": " +
                 std::strerror(failure));
    }
  }
  if (!config.compress_dir.empty()) {
    if (const int failure = variant_directory_fault(config.compress_dir); failure != 0) {
      error.fail("\"compress_dir\" cannot be written: " + escape_for_log(config.compress_dir) +
                 ": " + std::strerror(failure));
    }
  }
  if (!config.pid_file.empty()) {
    if (const int failure = replace_fault(config.pid_file); failure != 0) {
      error.fail("\"pid_file\" cannot be written: " + escape_for_log(config.pid_file) + ": " +
                 std::strerror(failure));
    }
  }
  return config;
}

}  // namespace tolvar
