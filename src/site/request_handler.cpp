#include "site/request_handler.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "http/traversal.hpp"
#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "site/answer.hpp"
#include "site/authentication.hpp"
#include "site/compressed_variant.hpp"
#include "site/content_encoding.hpp"
#include "site/directory_listing.hpp"
#include "site/document_resolution.hpp"
#include "site/header_rules.hpp"
#include "site/host_selection.hpp"
#include "site/redirect.hpp"
#include "site/response_selection.hpp"

namespace tolvar {

namespace {

// The status before the existence check has settled it.
constexpr std::uint16_t status_open = 0;

// strerror_r rather than an error category: a shortage of descriptors is
// just when nothing that might need one should run.
std::string shortage_message(int error) {
  if (error == busy_hashing) return "Request failed: busy hashing";
  char buffer[128];
  return std::string("Request failed: ") + ::strerror_r(error, buffer, sizeof buffer);
}

// The answer when the process is short of descriptors or memory: 503 with
// the host's own page when it can still be loaded, the built-in one when not.
Response shortage_answer(std::string_view resources, const ResponseRequest& request,
                         const DocumentSource& source) {
  const ResponseRequest plain{
      {}, {}, request.head_only, {}, {}, request.media_types, request.media_type_overrides};
  try {
    return make_response(load_status_page(503, resources, source), plain, source.now);
  } catch (const ResourceShortage&) {
    return make_response(built_in_status_page(503, source.now), plain, source.now);
  }
}

ResponseRequest response_request_of(const Request& request, const Config& config,
                                    const HandlerServices& services) {
  return {request.if_none_match,
          request.if_modified_since,
          request.method == "HEAD",
          request.range,
          request.if_range,
          services.media_types,
          config.media_types.empty() ? nullptr : &config.media_types};
}

// Whether the host uses any of the settings that change how a document is
// found or answered; a host without them takes the plain road below.
bool shapes_documents(const HostConfig& host, const Config& config) {
  return host.index_pages || !host.fallback.empty() || !host.headers.empty() ||
         host.precompressed || host.listing || host.compress || !config.headers.empty();
}

// The path the header rules match for an answer that is not a document's:
// the decoded target path (as sent when it cannot be decoded), a directory
// named as its index page like a document's.
std::string rule_path(std::string_view target_path, const HostConfig* host) {
  const std::optional<std::string> decoded = percent_decode(target_path);
  const std::string_view path = decoded ? std::string_view(*decoded) : target_path;
  return index_target(path, host != nullptr && host->index_pages);
}

// The fields of the header rules after everything else: the host's rule
// and the rule shared by all hosts, for the path of the document that
// answered (`document_target`) or else the request's path.
void add_header_rules(Response& response, const Config& config, const HostConfig* host,
                      const std::optional<std::string>& document_target,
                      std::string_view target_path) {
  const bool host_rules = host != nullptr && !host->headers.empty();
  if (!host_rules && config.headers.empty()) return;
  const std::string path = document_target ? *document_target : rule_path(target_path, host);
  add_rule_fields(response, host_rules ? find_header_rule(host->headers, path) : nullptr,
                  find_header_rule(config.headers, path), document_target.has_value());
}

bool names_directory(const std::string& path, const FileSystem& files) {
  FileStatus status;
  int error = 0;
  return files.status_of(path, status, error) && status.directory;
}

// The precompressed sibling that answers instead of the document, with its
// coding: the first of the codings the client accepts whose sibling loads
// as a regular file. Anything else (missing, a directory, unreadable) leaves
// the plain document.
std::optional<FileData> load_sibling(const std::string& document_path,
                                     std::string_view accept_encoding, const DocumentSource& source,
                                     std::string_view& coding) {
  for (const PrecompressedCoding& candidate : accepted_codings(accept_encoding)) {
    // Siblings are NAME.br and NAME.gz; zstd is only made, never looked for.
    if (candidate == zstd_coding) continue;
    FileLoad sibling = load_file_data(document_path + std::string(candidate.suffix), source);
    if (sibling.tag_pending) throw TagPending{};
    if (sibling.data) {
      coding = candidate.name;
      return std::move(sibling.data);
    }
  }
  return std::nullopt;
}

// Whether a directory's index page is absent, so that its listing may answer:
// missing, or no index page at all (the target named the directory itself).
// An index page that exists but cannot be read keeps its 404.
bool index_page_absent(int error) {
  return error == ENOENT || error == EISDIR;
}

// The listing of the directory that the decoded target `requested` (ending
// in "/") names, or nullopt when it cannot be read (missing, not a
// directory, no permission). Throws ResourceShortage for a shortage, and
// MustWait where the handler may not wait: reading a directory and the
// status of every entry may need the disk.
std::optional<Response> answer_listing(std::string_view requested,
                                       const ResponseRequest& response_request,
                                       const HostConfig& host, const DocumentSource& source) {
  if (!source.may_wait) throw MustWait{};
  const std::string directory = make_document_path(host.root, requested);
  // The authentication file is never shown, however its path is written.
  std::optional<FileKey> hidden;
  if (!host.authfile.empty()) {
    FileStatus status;
    int error = 0;
    if (source.files.status_of(host.authfile, status, error)) hidden = status.key;
  }
  int error = 0;
  const std::optional<DirectoryListing> listing =
      read_listing(source.files, directory, hidden, error);
  if (!listing) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return std::nullopt;
  }
  log_debug([&] { return "Directory listing: " + escape_client_text_for_log(directory); });
  return make_listing_response(render_listing(requested, *listing), response_request, source.now);
}

// Whether the host compresses the document at `path`: by its content type.
bool compresses(const HostConfig& host, const std::string& path,
                const ResponseRequest& response_request) {
  if (!host.compress) return false;
  static const MediaTypes built_in_only;
  const MediaTypes& table =
      response_request.media_types != nullptr ? *response_request.media_types : built_in_only;
  const std::string_view type =
      response_request.media_type_overrides != nullptr
          ? get_content_type(path, table, *response_request.media_type_overrides)
          : get_content_type(path, table);
  return is_compressible_type(type, host.compress_types);
}

// A settled 200 for a host with index pages, a fallback, header rules,
// precompressed files, compression or listings. `requested` is the decoded path as asked
// for, `target` the path whose file answers it; `document_target` gets the
// path of the document that answers, for the header rules.
Response answer_document(const Request& request, const TargetParts& target_parts,
                         std::string_view requested, std::string target, std::string document_path,
                         const ResponseRequest& response_request, const HostConfig& host,
                         const DocumentSource& source, VariantCache* variants,
                         std::optional<std::string>& document_target) {
  const TimePoint now = source.now;
  int error = 0;
  std::optional<FileData> record = load_document(document_path, source, error);
  if (!record && host.listing && requested.ends_with('/') && index_page_absent(error)) {
    if (std::optional<Response> listing =
            answer_listing(requested, response_request, host, source)) {
      return std::move(*listing);
    }
  }
  if (!record && (host.index_pages || host.listing) && !requested.ends_with('/') &&
      names_directory(document_path, source.files)) {
    // The slash makes the directory's relative links resolve inside it.
    std::string location = location_safe(with_one_leading_slash(target_parts.path)) + "/";
    location += location_safe(request.target.substr(target_parts.path.size()));
    log_debug("Directory requested without its trailing slash");
    return get_redirect_response(true, std::move(location), get_base_headers(now));
  }
  if (!record && !host.fallback.empty() && !matches_any(host.fallback_except, target)) {
    log_debug([&] {
      return "Requested document not found, answering the fallback: " +
             escape_client_text_for_log(document_path);
    });
    target = index_target(host.fallback, host.index_pages);
    document_path = make_document_path(host.root, target);
    record = load_document(document_path, source, error);
  }
  if (!record) {
    log_warning([&] {
      return "Requested document not found: " + escape_client_text_for_log(document_path);
    });
    return make_response(load_status_page(404, host.resources, source), response_request, now);
  }

  std::string_view coding;
  if (host.precompressed) {
    if (std::optional<FileData> sibling =
            load_sibling(document_path, request.accept_encoding, source, coding)) {
      record = std::move(sibling);
    }
  }
  // Answers of a compressed type differ by Accept-Encoding whether or not
  // this one is encoded: a shared cache must not hand one to every client.
  const bool compressible = compresses(host, document_path, response_request);
  if (compressible && coding.empty() && variants != nullptr) {
    if (std::optional<FileData> variant =
            compressed_variant(*record, document_path, request.accept_encoding,
                               response_request.if_none_match, *variants, source, coding)) {
      record = std::move(variant);
    }
  }
  // The document's own name picks the content type, whichever bytes are sent.
  Response response = make_response(SelectedBody{200, std::move(*record), std::move(document_path)},
                                    response_request, now);
  add_document_fields(response, coding, host.precompressed || compressible, nullptr);
  document_target = std::move(target);
  return response;
}

// Everything after the host is chosen: credentials, redirect, status,
// document. Throws ResourceShortage when a file cannot be opened for want of
// descriptors or memory; that comes before the credential check's outcome,
// so a shortage never reads as wrong credentials.
Response answer_for_host(std::string_view text, const Request& request,
                         const TargetParts& target_parts, bool intrusion,
                         const ResponseRequest& response_request, const Config& config,
                         const HostConfig& host, const HandlerServices& services,
                         const DocumentSource& source,
                         std::optional<std::string>& document_target) {
  const TimePoint now = source.now;
  // A malformed head is refused before anything it asks for, a redirect or
  // the credentials included: its meaning is not certain.
  if (request.malformed_field_name) {
    return make_response(load_status_page(400, host.resources, source), response_request, now);
  }
  bool unauthorized = false;
  std::string user;
  if (!host.authfile.empty()) {
    const AuthOutcome outcome =
        authenticate(request.authorization, host.authfile, *services.auth_files, *services.files,
                     now, services.may_wait);
    log_debug(auth_log_message(outcome));
    unauthorized = outcome != AuthOutcome::authorized;
    if (!unauthorized) user = basic_user(request.authorization);
  }

  if (!host.redirect_to.empty()) {
    std::string redirect_to = host.redirect_to;
    if (redirect_to.find(host_placeholder) != std::string::npos) {
      const std::optional<std::string> name = redirect_host_name(request.requested_host);
      if (!name) {
        log_debug("Redirect: the request's host is not a host name");
        return make_response(load_status_page(400, host.resources, source), response_request, now);
      }
      redirect_to = with_host_name(redirect_to, *name);
    }
    std::string location = host.redirect_keep_path ? keep_path_location(redirect_to, request.target)
                                                   : std::move(redirect_to);
    Response redirect =
        get_redirect_response(host.redirect_permanent, std::move(location), get_base_headers(now));
    redirect.user = std::move(user);
    return redirect;
  }

  std::uint16_t status = unauthorized ? 401 : status_open;
  // The path names its file once decoded; the traversal test runs on the
  // decoded path too, so %2e%2e and %2F..%2F are refused like .. and //.
  const std::optional<std::string> decoded = percent_decode(target_parts.path);
  if (intrusion || (decoded && intrusion_try_detected(*decoded))) {
    log_warning([&] { return "Intrusion try detected: " + loggable_request(text); });
    status = 400;
  } else if (!decoded) {
    log_debug("Malformed percent escape in the target");
    status = 400;
  }

  const std::string_view requested = decoded ? std::string_view(*decoded) : target_parts.path;
  std::string target = index_target(requested, host.index_pages);
  log_debug([&] { return "GET-Request: " + escape_client_text_for_log(target); });
  std::string document_path = make_document_path(host.root, target);
  log_debug(
      [&] { return "Requested document path: " + escape_client_text_for_log(document_path); });

  if (status == status_open) {
    // The load in select_body settles whether the document exists.
    if (may_serve_document(request.method, target, document_path)) {
      status = 200;
    } else {
      log_warning([&] {
        return "Requested document not found: " + escape_client_text_for_log(document_path);
      });
      status = 404;
    }
  }

  Response response =
      status == 200 && shapes_documents(host, config)
          ? answer_document(request, target_parts, requested, std::move(target),
                            std::move(document_path), response_request, host, source,
                            services.variants, document_target)
          : make_response(select_body(status, std::move(document_path), host.resources, source),
                          response_request, now);
  response.user = std::move(user);
  return response;
}

Response answer(const Request& request, const Arrival& arrival, const Config& config,
                const HandlerServices& services, DocumentTags* tags) {
  const std::string_view text = request.text;
  log_debug([&] { return loggable_request(text); });

  // Only the target is tested: header lines such as Origin and Referer
  // legitimately carry "//".
  const bool intrusion = intrusion_try_detected(request.target);

  const std::string host_key = complete_host(request.requested_host, arrival.default_port);
  log_debug([&] { return "Requested host: " + escape_client_text_for_log(host_key); });

  const TargetParts target_parts = cut_query(request.target);
  if (target_parts.had_query) {
    log_debug([&] {
      return "Search params (NOT used at the moment!): " +
             escape_client_text_for_log(target_parts.query);
    });
    log_debug("Removed search params from document.");
  }

  const HostChoice choice = choose_host(config, host_key, arrival.listener_port);
  if (!choice.found) log_debug("Host not found");
  if (request.malformed_field_name) log_debug("Malformed header field name");
  const TimePoint now = services.clock();
  const DocumentSource source{*services.files, *services.etags, now, tags, services.may_wait};
  const ResponseRequest response_request = response_request_of(request, config, services);
  std::optional<std::string> document_target;
  Response response;
  // A client over its request rate gets 429 before anything else is
  // looked at: refusing must cost less than answering.
  if (tags != nullptr && tags->retry_after > 0) {
    log_debug([&] {
      return "Too many requests from the client, Retry-After: " + std::to_string(tags->retry_after);
    });
    const std::string_view resources =
        choice.host != nullptr ? std::string_view(choice.host->resources) : std::string_view();
    try {
      response = make_too_many_requests(load_status_page(429, resources, source), response_request,
                                        tags->retry_after, now);
    } catch (const ResourceShortage&) {
      response = make_too_many_requests(built_in_status_page(429, now), response_request,
                                        tags->retry_after, now);
    }
  } else if (choice.host == nullptr) {
    const std::uint16_t status = request.malformed_field_name ? 400 : 404;
    response = make_response(built_in_status_page(status, now), response_request, now);
  } else {
    try {
      response = answer_for_host(text, request, target_parts, intrusion, response_request, config,
                                 *choice.host, services, source, document_target);
    } catch (const ResourceShortage& shortage) {
      log_warning([&] { return shortage_message(shortage.error); });
      response = shortage_answer(choice.host->resources, response_request, source);
      document_target.reset();
    }
  }
  add_header_rules(response, config, choice.host, document_target, target_parts.path);
  if (choice.host != nullptr) response.host_position = choice.host->position;
  return response;
}

// The answer when handling failed in an unforeseen way: 503 when memory ran
// out (the request may well succeed later), 400 for anything else (a fault
// surfacing as an exception). The connection must still get a well-formed
// answer and must never take the worker down with it.
Response failure_answer(std::uint16_t status, const Request& request, const Clock& clock) {
  try {
    TimePoint now;
    try {
      now = clock();
    } catch (...) {
      now = system_now();
    }
    // A HEAD gets the head alone, as always.
    const bool head_only = request.method == "HEAD";
    return make_response(built_in_status_page(status, now), {{}, {}, head_only}, now);
  } catch (...) {
    // Nothing of the normal assembly worked; a fixed answer still does.
    return fixed_answer(status);
  }
}

// The port number of a listener's port text ("+0443" is 443) as the TLS
// table's keys write it; empty for a text that is no port.
std::string decimal_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 16) return {};
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

// On a TLS port with "http3", every answer tells the client where HTTP/3 is:
// the same port number over UDP (RFC 7838).
void announce_http3(Response& response, const Arrival& arrival, const Config& config) {
  const auto ssl = config.ssl.find(decimal_port(arrival.listener_port));
  if (ssl == config.ssl.end() || !ssl->second.http3) return;
  response.fields.push_back(
      {"Alt-Svc", "h3=\":" + ssl->first + "\"; ma=" + std::to_string(h3_alt_svc_max_age)});
}

Response answer_or_failure(const Request& request, const Arrival& arrival, const Config& config,
                           const HandlerServices& services, DocumentTags* tags) {
  try {
    return answer(request, arrival, config, services, tags);
  } catch (const TagPending&) {
    throw;
  } catch (const MustWait&) {
    throw;
  } catch (const std::bad_alloc&) {
    try {
      log_warning([&] { return shortage_message(ENOMEM); });
    } catch (...) {
    }
    return failure_answer(503, request, services.clock);
  } catch (const ResourceShortage& shortage) {
    try {
      log_warning([&] { return shortage_message(shortage.error); });
    } catch (...) {
    }
    return failure_answer(503, request, services.clock);
  } catch (const std::exception& error) {
    try {
      log_warning([&] { return "Request failed: " + escape_client_text_for_log(error.what()); });
    } catch (...) {
    }
  } catch (...) {
    try {
      log_warning("Request failed");
    } catch (...) {
    }
  }
  return failure_answer(400, request, services.clock);
}

// Every request gets an answer, whatever the bytes: nothing may escape to
// the connection worker. With `tags`, a pass may instead stop for a tag
// (TagPending), which the caller turns into the document to hash.
Response answer_always(const Request& request, const Arrival& arrival, const Config& config,
                       const HandlerServices& services, DocumentTags* tags) {
  Response response = answer_or_failure(request, arrival, config, services, tags);
  try {
    announce_http3(response, arrival, config);
  } catch (...) {
    // Without the announcement the answer is still whole; the client stays
    // on TCP.
  }
  return response;
}

// A file body of at most loop_body_bytes becomes bytes in the answer, read
// from the page cache alone. A larger one stays the file, sent from it by
// the loop, when all its pages are in the page cache. One not cached, or a
// file that has shrunk since it was opened, throws MustWait: a worker then
// answers from the file as usual.
void read_body_here(Response& response, const FileSystem& files) {
  FileSlice* const slice = std::get_if<FileSlice>(&response.body);
  if (slice == nullptr) return;
  if (slice->length > loop_body_bytes) {
    if (!files.in_page_cache(slice->file.get(), slice->offset, slice->length)) throw MustWait{};
    return;
  }
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(slice->length));
  } catch (const std::bad_alloc&) {
    throw MustWait{};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    int error = 0;
    const long count = files.read_at(slice->file.get(), std::span(bytes).subspan(done),
                                     slice->offset + done, error);
    if (count <= 0) throw MustWait{};
    done += static_cast<std::size_t>(count);
  }
  response.body = std::move(bytes);
}

const HandlerServices& process_services() {
  static const HandlerServices services;
  return services;
}

}  // namespace

Response handle_request(const Request& request, const Arrival& arrival, const Config& config,
                        const HandlerServices& services) {
  return answer_always(request, arrival, config, services, nullptr);
}

HandlerOutcome handle_request(const Request& request, const Arrival& arrival, const Config& config,
                              const HandlerServices& services, DocumentTags& tags) {
  tags.wanted.reset();
  HandlerOutcome outcome = MustWait{};
  {
    // The pass keeps its lines with the request: written once it answers,
    // handed on when it must stop.
    const KeepLogLines keep(tags.log);
    try {
      Response response = answer_always(request, arrival, config, services, &tags);
      if (!services.may_wait) read_body_here(response, *services.files);
      outcome = std::move(response);
    } catch (const TagPending&) {
      // Only a load that stored its document throws TagPending.
      outcome = std::move(*tags.wanted);
    } catch (const MustWait&) {
      outcome = MustWait{};
    }
  }
  if (std::holds_alternative<Response>(outcome)) write_kept_lines(tags.log);
  return outcome;
}

Response handle_request(const Request& request, std::string_view default_port,
                        std::string_view listener_port) {
  return handle_request(request, Arrival{default_port, listener_port}, CONFIG, process_services());
}

HandlerOutcome handle_request(const Request& request, std::string_view default_port,
                              std::string_view listener_port, DocumentTags& tags) {
  return handle_request(request, Arrival{default_port, listener_port}, CONFIG, process_services(),
                        tags);
}

}  // namespace tolvar
