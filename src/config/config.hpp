#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/media_types.hpp"
#include "lib/limits.hpp"

namespace tolvar {

// One header rule: documents whose target path matches the shell-style
// pattern `match` get the fields of `set`, in their order; with `always`,
// every other answer for a matching path does too (status pages, 401,
// redirects, 416).
struct HeaderRule {
  std::string match;
  std::vector<std::pair<std::string, std::string>> set;
  bool always = false;

  bool operator==(const HeaderRule&) const = default;
};

// One virtual host. Settings are texts; an empty text means not set.
struct HostConfig {
  // The host's place in the host table (set by HostTable::put).
  std::size_t position = 0;
  std::string host;
  std::string port;
  std::string root;
  std::string resources;
  std::string redirect_to;
  std::string authfile;
  bool redirect_permanent = false;
  // Hash the whole root in the background at start-up.
  bool prehash = false;
  // A private key and certificate chain of the host's own on a TLS port,
  // chosen when the client names the host in its TLS server name (SNI);
  // both empty: the port's pair.
  std::string tls_key;
  std::string tls_cert;
  // A target naming a directory with a trailing slash answers its
  // index.html; without the slash, 301 to the target with it.
  bool index_pages = false;
  // A target path answered (status 200) for a GET or HEAD whose document
  // does not exist; empty: 404 as usual.
  std::string fallback;
  // Shell-style patterns of target paths that never fall back: a missing
  // document whose path matches one gets the ordinary 404.
  std::vector<std::string> fallback_except;
  // Fields added to the 200, 206 and 304 answers of documents: the first
  // rule whose pattern matches the document's target path.
  std::vector<HeaderRule> headers;
  // A sibling NAME.br or NAME.gz is sent, encoded, to clients that accept it.
  bool precompressed = false;
  // Documents of the compressible types are sent encoded (br, zstd or
  // gzip) to clients that accept a coding, from variants the server makes
  // once per content and keeps.
  bool compress = false;
  // The media types (lower case, without parameters) compress applies to;
  // empty: default_compress_types.
  std::vector<std::string> compress_types;
  // A redirect keeps the request's target after `redirect_to`.
  bool redirect_keep_path = false;
  // A directory without an index page answers an HTML list of its entries;
  // without the trailing slash, 301 to the target with it.
  bool listing = false;
};

// The media types compressed when a host with compress lists none of its
// own: text and the formats that are text or compress like it.
inline constexpr std::array<std::string_view, 13> default_compress_types = {
    "text/html",
    "text/css",
    "text/plain",
    "text/txt",
    "text/javascript",
    "application/javascript",
    "application/json",
    "application/xml",
    "text/xml",
    "image/svg+xml",
    "application/wasm",
    "font/ttf",
    "application/manifest+json"};

// The TLS settings of one port.
struct SslConfig {
  std::string port;
  std::string key;
  std::string cert;
  // The protocol versions served. Without "protocols" (protocols_given
  // false) the port serves TLS 1.2 with its context exactly as before the key
  // existed; with it, the versions listed and ALPN.
  bool tls12 = true;
  bool tls13 = false;
  bool protocols_given = false;
  // Whether the port offers HTTP/2 (ALPN "h2") before HTTP/1.1; it turns
  // ALPN on like "protocols". Off, the port is exactly as before the key.
  bool http2 = false;
  // Whether the port also serves HTTP/3 on the UDP port of the same number
  // and address (QUIC, which needs TLS 1.3), announced by Alt-Svc on every
  // answer of the TCP port. Off, nothing of it exists.
  bool http3 = false;
};

// The listening settings of one port, from the "ports" mapping.
struct PortConfig {
  std::string port;  // decimal text, as the keys of the TLS table
  // Every connection starts with a PROXY protocol header (version 1 or 2)
  // that names the client; for ports only a balancer reaches.
  bool proxy_protocol = false;
  // The literal address listened on; empty: all IPv4 interfaces, as before
  // the key existed.
  std::string address;
  // Per client (the PROXY header's address on such a port; an IPv6 client
  // by its /64): the most connections open at once, and the requests a
  // second with the burst a full bucket holds. 0: no limit.
  std::uint64_t client_connections = 0;
  std::uint64_t client_rate = 0;
  std::uint64_t client_burst = 0;
};

// The host table: hosts in the order of the configuration file, each under a
// unique host key, with hash indexes by key and by port so that neither
// filling the table nor choosing a host per request walks it. The indexes
// hold positions in the table, not pointers, so a copied or moved table
// stays consistent.
class HostTable {
 public:
  using Entry = std::pair<std::string, HostConfig>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Inserts the host under `key`, replacing an entry already stored there in
  // its place.
  void put(std::string key, HostConfig host);
  void clear();
  // Room for `count` hosts, so that filling the table moves none.
  void reserve(std::size_t count);

  // The host stored under `key` (exact, case-sensitive), or nullptr.
  const HostConfig* find(std::string_view key) const;
  // The first host in table order whose port text is `port`, or nullptr.
  const HostConfig* first_on_port(std::string_view port) const;
  // The distinct port texts of the hosts, in table order.
  std::vector<std::string> ports() const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  // Lets the indexes be searched with a string_view, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using PositionIndex = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

  void index_ports();

  std::vector<Entry> entries_;
  PositionIndex by_key_;         // host key -> position
  PositionIndex first_on_port_;  // port text -> position of its first host
};

// The words `loglevel` takes, from the most talkative to the least, compared
// without regard to case. Any other word leaves the log silent.
inline constexpr std::array<std::string_view, 4> log_level_words = {"debug", "info", "warning",
                                                                    "error"};

// The start-up warning for a `loglevel` that is none of log_level_words, the
// message starting with `where` (what names the key or the option), or an
// empty text when the word is known.
std::string unknown_log_level_warning(std::string_view level, std::string_view where);

// The whole configuration; built once, then only read.
struct Config {
  std::string file;
  std::string loglevel = "info";
  // TLS table: decimal port text -> settings.
  std::map<std::string, SslConfig> ssl;
  // Host table: host key -> host, in the order of the configuration file
  // (the first host of each port is that port's fallback host).
  HostTable hosts;
  // Lines for standard error found while reading the file (unknown keys),
  // without line ends. They never stop the start.
  std::vector<std::string> warnings;
  // Seconds a connection may stay open between requests; 0 keeps today's
  // one request per connection.
  std::uint64_t keepalive_timeout = 0;
  // Requests a kept connection answers before it closes.
  std::uint64_t keepalive_requests = 1000;
  // Seconds a graceful stop waits for answers in progress before it cuts
  // the connections left.
  std::uint64_t drain_timeout = default_drain_timeout_seconds;
  // The access log's path; empty: no access log.
  std::string access_log;
  // Where tags are kept across restarts; empty: nowhere.
  std::string tag_store;
  // Where the serving process writes its PID; empty: nowhere.
  std::string pid_file;
  // Listening settings by decimal port text; a port without an entry listens
  // on all IPv4 interfaces without a PROXY header.
  std::map<std::string, PortConfig> ports;
  // Header rules of every host, matched apart from a host's own rules; a
  // field the host's rule sets is not repeated.
  std::vector<HeaderRule> headers;
  // Content types by extension (without dot, case-sensitive) that override
  // the built-in and the system tables.
  MediaTypeOverrides media_types;
  // The bytes of compressed variants kept in memory for the hosts with
  // compress, all hosts together.
  std::uint64_t compress_cache = default_compress_cache_bytes;
  // Where best variants are also kept as files, shared by the servers that
  // name the same folder; empty: memory only.
  std::string compress_dir;
  // The bytes of variant files kept in compress_dir.
  std::uint64_t compress_dir_size = default_compress_dir_bytes;
  // Where the metrics are served ("metrics: ADDRESS:PORT"): a literal
  // address and a port; port 0 means no metrics.
  std::string metrics_address;
  std::uint16_t metrics_port = 0;
  // Started with --check: the configuration is checked, nothing served.
  bool check = false;

  // Inserts the host under `key`, replacing an entry already stored there in
  // its place.
  void put_host(std::string key, HostConfig host);
};

// Hands the process's command line to the configuration module. main calls it
// before the first log statement, which builds CONFIG from it.
void set_command_line(int argc, char** argv);

// Builds a new Config from the command line given to set_command_line: file
// mode when the file option names a file, command-line mode otherwise.
// Configuration errors print one message to standard error and exit with
// status 1; --help and --version print and exit with status 0.
Config _get_config();

// The process-wide configuration, built by _get_config on first use
// (thread-safe), then read-only.
struct ConfigValue {
  const Config& get() const;
  operator const Config&() const { return get(); }
  const Config* operator->() const { return &get(); }
};
inline constexpr ConfigValue CONFIG{};

}  // namespace tolvar
