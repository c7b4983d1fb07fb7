/*
 * Judges one answer to a request and returns a sentence for each broken rule it finds; an empty
 * list means none was found. A Response is first serialized with write_head, and the head text and
 * the body then go to a Checker. Framing is tested first, because the later lookups rely on lines
 * that end in CR LF. The status line then selects a Shape, and the Shape decides which length,
 * range and body rules apply. Bad framing or an unknown status ends the run early, while other
 * faults accumulate.
 */
#include "fuzz/response_invariants.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "http1/head_writer.hpp"

namespace tolvar::fuzz {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view challenge_line = "WWW-Authenticate: Basic realm=User Visible Realm";

// How a status shapes the rest of the answer.
enum class Shape {
  full,           // Content-Length and the body it announces
  headless,       // neither Content-Length nor body
  partial,        // 206: a slice of a document
  unsatisfiable,  // 416: the document's length and no body
};

// `line` is the whole status line without its CR LF, so the reason phrase has to match as well as
// the code.
struct KnownStatus {
  std::string_view line;
  Shape shape;
};

// A status the handler newly sends needs an entry here with its shape, or `run` reports it as
// unknown and checks nothing further.
constexpr std::array<KnownStatus, 10> known_statuses = {{
    {"HTTP/1.1 200 OK", Shape::full},
    {"HTTP/1.1 206 Partial Content", Shape::partial},
    {"HTTP/1.1 301 Moved Permanently", Shape::headless},
    {"HTTP/1.1 302 Found", Shape::headless},
    {"HTTP/1.1 304 Not Modified", Shape::headless},
    {"HTTP/1.1 400 Bad Request", Shape::full},
    {"HTTP/1.1 401 Unauthorized", Shape::full},
    {"HTTP/1.1 404 Not Found", Shape::full},
    {"HTTP/1.1 416 Range Not Satisfiable", Shape::unsatisfiable},
    {"HTTP/1.1 503 Service Unavailable", Shape::full},
}};

// The value of every header line of `head` named `name` (exact case), in
// order.
std::vector<std::string_view> field_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  // The leading CR LF ties the name to the start of a line, so looking for "Length" does not hit
  // "Content-Length", and the status line can't match.
  const std::string prefix = std::string(crlf) + std::string(name) + ": ";
  // The search resumes one byte on, not past the line's end: the CR LF that closes one line also
  // opens the prefix of the next, so adjacent lines of the same name are both found.
  for (std::size_t at = head.find(prefix); at != std::string_view::npos;
       at = head.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    const std::size_t end = head.find(crlf, start);
    values.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return values;
}

// A decimal number of at most 19 digits; nullopt for anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen nines still fit in 64 bits, so the sum below can't overflow; twenty digits could.
  // Leading zeros pass ("007" is 7), while a sign or a space is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Checks the answer as its rules are listed in the header, collecting the
// sentences of the broken ones.
class Checker {
 public:
  // Keeps views and a reference, not copies: the request, the head and the body must outlive the
  // Checker. The faults are strings of their own and may outlast all three.
  Checker(std::string_view request, std::string_view head, const Body& body)
      : method_(method_of(request)), head_(head), body_(body) {}

  std::vector<std::string> run() {
    if (!check_framing()) return faults_;
    const std::string_view status_line = head_.substr(0, head_.find(crlf));
    const KnownStatus* status = nullptr;
    for (const KnownStatus& known : known_statuses) {
      if (known.line == status_line) status = &known;
    }
    if (status == nullptr) {
      fault("unknown status line \"" + std::string(status_line) + "\"");
      return faults_;
    }
    // Comparing the whole list catches a missing line, a repeated one and a value in another case,
    // such as "Close", in one test.
    expect(field_values(head_, "Connection") == std::vector<std::string_view>{"close"},
           "the head lacks exactly one \"Connection: close\"");
    switch (status->shape) {
      case Shape::full:
        check_full(status_line);
        break;
      case Shape::headless:
        expect(field_values(head_, "Content-Length").empty(), "a bodiless status has a length");
        expect(body_size(body_) == 0, "a bodiless status has a body");
        break;
      case Shape::partial:
        check_partial();
        break;
      case Shape::unsatisfiable:
        check_unsatisfiable();
        break;
    }
    // The two excluded shapes require exactly one Content-Range in their own checks.
    if (status->shape != Shape::partial && status->shape != Shape::unsatisfiable) {
      expect(field_values(head_, "Content-Range").empty(), "a Content-Range outside 206 and 416");
    }
    // The pattern includes the final empty line, so a field written after the challenge makes this
    // false.
    const bool challenged = head_.ends_with(std::string(crlf) + std::string(challenge_line) +
                                            std::string(crlf) + std::string(crlf));
    // Comparing two booleans tests both directions: a 401 must end in the challenge, and another
    // status must not.
    expect(challenged == (status_line == "HTTP/1.1 401 Unauthorized"),
           challenged ? "a challenge line outside 401" : "a 401 without the challenge line last");
    return faults_;
  }

 private:
  void fault(std::string sentence) { faults_.push_back(std::move(sentence)); }
  void expect(bool holds, std::string_view sentence) {
    if (!holds) fault(std::string(sentence));
  }
  bool is_get() const { return method_ == "GET"; }
  bool is_head() const { return method_ == "HEAD"; }
  // Looks at the kind of body, not its bytes: a string with the same content as the file does not
  // count.
  bool body_is_file_slice() const { return std::holds_alternative<FileSlice>(body_); }

  // The one value of a header line that must appear once.
  std::optional<std::string_view> single(std::string_view name) {
    const std::vector<std::string_view> values = field_values(head_, name);
    // Absent and repeated lines are both faults. The nullopt tells the caller that the fault is
    // already recorded, so it just skips what depends on the value.
    if (values.size() != 1) {
      fault("the head has " + std::to_string(values.size()) + " " + std::string(name) +
            " lines, not one");
      return std::nullopt;
    }
    return values.front();
  }

  std::optional<std::uint64_t> content_length() {
    const std::optional<std::string_view> text = single("Content-Length");
    if (!text) return std::nullopt;
    const std::optional<std::uint64_t> value = decimal(*text);
    if (!value) fault("Content-Length \"" + std::string(*text) + "\" is not a number");
    return value;
  }

  bool check_framing() {
    if (!head_.starts_with("HTTP/1.1 ")) {
      fault("the head does not start with \"HTTP/1.1 \"");
      return false;
    }
    // `find` gives the first empty line, so it has to be the last four bytes; one further up would
    // end the head early and turn later fields into body. The subtraction can't wrap, since
    // `ends_with` has already held.
    if (!head_.ends_with("\r\n\r\n") || head_.find("\r\n\r\n") != head_.size() - 4) {
      fault("the head does not end at its first empty line");
      return false;
    }
    for (std::size_t i = 0; i < head_.size(); ++i) {
      if (head_[i] == '\n' && (i == 0 || head_[i - 1] != '\r')) {
        fault("an LF without CR at offset " + std::to_string(i));
        return false;
      }
      if (head_[i] == '\r' && (i + 1 == head_.size() || head_[i + 1] != '\n')) {
        fault("a CR without LF at offset " + std::to_string(i));
        return false;
      }
    }
    return true;
  }

  // The length line is required for HEAD too, but there it is not compared with the body:
  // "Content-Length: 3" with an empty body is right for HEAD and a fault for GET.
  void check_full(std::string_view status_line) {
    const std::optional<std::uint64_t> length = content_length();
    if (is_head()) {
      expect(body_size(body_) == 0, "a HEAD answer has a body");
      return;
    }
    if (length) {
      expect(*length == body_size(body_), "Content-Length " + std::to_string(*length) +
                                              " but a body of " + std::to_string(body_size(body_)) +
                                              " bytes");
    }
    // Only a 200 must come from a file; the other full answers may carry generated text.
    if (status_line == "HTTP/1.1 200 OK") {
      expect(body_is_file_slice(), "a document's body is not a slice of its file");
    }
  }

  void check_partial() {
    expect(is_get(), "206 answers a request that is not GET");
    expect(body_is_file_slice(), "a 206 body is not a slice of the document's file");
    const std::optional<std::uint64_t> length = content_length();
    const std::optional<std::string_view> range = single("Content-Range");
    if (!length || !range) return;
    // bytes FIRST-LAST/COMPLETE
    constexpr std::string_view unit = "bytes ";
    // In "bytes 2-5/10" the dash is at 7 and the slash at 9, which gives 2, 5 and 10. The unit
    // holds no dash, so `dash` is at least 6, and `dash < slash` keeps the second length from
    // wrapping. "bytes -5/10" fails because its first number is empty.
    const std::size_t dash = range->find('-');
    const std::size_t slash = range->find('/');
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> complete;
    if (range->starts_with(unit) && dash != std::string_view::npos &&
        slash != std::string_view::npos && dash < slash) {
      first = decimal(range->substr(unit.size(), dash - unit.size()));
      last = decimal(range->substr(dash + 1, slash - dash - 1));
      complete = decimal(range->substr(slash + 1));
    }
    if (!first || !last || !complete) {
      fault("Content-Range \"" + std::string(*range) + "\" is not \"bytes a-b/n\"");
      return;
    }
    // LAST is inclusive and counts from zero, so 9 is the highest value allowed for a document of
    // 10 bytes.
    expect(*first <= *last && *last < *complete,
           "Content-Range \"" + std::string(*range) + "\" is not a range inside the document");
    // A reversed range is already reported above; subtracting it would wrap and add a misleading
    // second fault. For 2-5 the size is 4.
    if (*first <= *last) {
      expect(*length == *last - *first + 1, "the Content-Length of a 206 is not the range's size");
    }
    expect(*length == body_size(body_), "the body of a 206 is not its Content-Length");
  }

  void check_unsatisfiable() {
    expect(is_get(), "416 answers a request that is not GET");
    const std::optional<std::uint64_t> length = content_length();
    if (length) expect(*length == 0, "a 416 announces a body");
    expect(body_size(body_) == 0, "a 416 has a body");
    const std::optional<std::string_view> range = single("Content-Range");
    if (range) {
      expect(range->starts_with("bytes */") && decimal(range->substr(8)).has_value(),
             "Content-Range \"" + std::string(*range) + "\" of a 416 is not \"bytes */n\"");
    }
  }

  std::string_view method_;
  std::string_view head_;
  const Body& body_;
  std::vector<std::string> faults_;
};

}  // namespace

// Accepts arbitrary bytes: a first line may end in LF, in CR LF or not at all, and without a space
// the whole line is the method. The result points into `request` and keeps its case, so "get" is
// not GET to the checks above.
std::string_view method_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.substr(0, line.find(' '));
}

std::vector<std::string> response_faults(std::string_view request, std::string_view head,
                                         const Body& body) {
  return Checker(request, head, body).run();
}

std::vector<std::string> response_faults(std::string_view request, const Response& response) {
  // The rules are about the bytes on the wire.
  const std::string head = write_head(response);
  // `head` is a local that the Checker only views; it lives until `run` has returned its own
  // strings.
  return Checker(request, head, response.body).run();
}

}  // namespace tolvar::fuzz
