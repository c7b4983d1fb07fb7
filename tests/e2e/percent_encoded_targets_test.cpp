#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// The head with its Date masked (test::mask_date), and its Last-Modified
// too when it is the same time, as for built-in pages, whose Last-Modified
// is the time of the answer.
std::string mask_answer_time(const std::string& head) {
  std::string masked = test::mask_date(head);
  const std::optional<std::string> date = test::header_value(head, "Date");
  if (date && test::header_value(head, "Last-Modified") == date) {
    const std::string line = "\r\nLast-Modified: " + *date + "\r\n";
    masked.replace(masked.find(line), line.size(), "\r\nLast-Modified: <date>\r\n");
  }
  return masked;
}

// Targets as browsers and curl send them, percent-encoded, through the real
// server: an escape names the byte it stands for, once; an escape that
// decodes to ".." or is not an escape at all is refused, even where the
// decoded name would exist.
TEST(PercentEncodedTargetsTest, EscapesNameTheirFilesAndBadOnesAre400) {
  test::TempDir dir;
  struct File {
    std::string name;
    std::string content;
  };
  const std::vector<File> files = {
      {"my file.html", "<p>a name with a space</p>\n"},
      {"\xe6\x97\xa5\xe6\x9c\xac.html", "<p>\xe6\x97\xa5\xe6\x9c\xac: a UTF-8 name</p>\n"},
      {"a%20b.txt", "a name that holds %20 itself\n"},
      {"a b.txt", "the name %20 stands for\n"},
      {"%zz", "a name that is a malformed escape\n"},
  };
  for (const File& file : files) {
    test::set_mtime(dir.write("www/" + file.name, file.content), 784887151);
  }
  dir.write("secret.txt", "outside the root\n");

  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "debug"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  const std::string bad_request_page = "400 Bad Request - Tolvar 2";
  struct Case {
    std::string target;
    std::string expected_head;  // the whole head, its date masked
    std::string expected_body;
  };
  const auto document = [&](std::size_t index, const std::string& content_type) {
    return std::pair{test::document_head(files[index].content, content_type), files[index].content};
  };
  const auto [space_head, space_body] = document(0, "text/html");
  const auto [utf8_head, utf8_body] = document(1, "text/html");
  const auto [percent_head, percent_body] = document(2, "text/txt");
  const std::string bad_request_head =
      "HTTP/1.1 400 Bad Request\r\n"
      "Server: tolvar/2\r\n"
      "Date: <date>\r\n"
      "Connection: close\r\n"
      "Content-Length: 26\r\n"
      "ETag: \"\"\r\n"
      "Last-Modified: <date>\r\n"
      "Content-Type: text/html\r\n\r\n";
  const std::vector<Case> cases = {
      {"/my%20file.html", space_head, space_body},
      {"/%E6%97%A5%E6%9C%AC.html", utf8_head, utf8_body},
      {"/%e6%97%a5%e6%9c%ac.html", utf8_head, utf8_body},
      // Decoded once: %25 is "%", so this names the file "a%20b.txt".
      {"/a%2520b.txt", percent_head, percent_body},
      {"/%2e%2e/secret.txt", bad_request_head, bad_request_page},
      {"/%2E%2E%2Fsecret.txt", bad_request_head, bad_request_page},
      {"/%zz", bad_request_head, bad_request_page},
      {"/my%2", bad_request_head, bad_request_page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const test::Received received = test::exchange(
        port, "GET " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: e2e\r\n\r\n");
    ASSERT_TRUE(received.closed);
    const test::SplitResponse response = test::split_response(received.bytes);
    const std::string head = mask_answer_time(response.head);
    EXPECT_EQ(head, c.expected_head);
    EXPECT_EQ(response.body, c.expected_body);
  }

  // The log names the decoded files, and the refused traversals as such.
  EXPECT_TRUE(server->wait_for_output("GET-Request: /my file.html")) << server->output();
  EXPECT_TRUE(server->wait_for_output("Intrusion try detected: GET /%2e%2e/secret.txt"))
      << server->output();
  const std::string log = server->output();
  EXPECT_EQ(log.find("Requested document not found"), std::string::npos) << log;
  EXPECT_EQ(server->errors(), "");
}

}  // namespace
}  // namespace tolvar
