/*
 * Checks how an Authorization value is judged against a file of user:value lines, where the value
 * is Base64 of the password or a crypt hash. Table tests hand text straight to check_credentials
 * and parse_auth_file, while the others write a file into a TempDir and go through authenticate or
 * read_auth_file. Where caching matters, a CountingFileSystem, an AuthFileCache and an explicit
 * now are passed along, so that opens and reads can be counted and a file can look old or fresh
 * without waiting. Those tests depend on order: the change time is set before the first check, and
 * the counts are reset just before the checks they measure.
 */
#include "site/authentication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base64.hpp"
#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "support/counting_file_system.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// Base64 of the credentials below, made with coreutils base64:
//   alice:secret YWxpY2U6c2VjcmV0   secret c2VjcmV0
//   alice:wrong  YWxpY2U6d3Jvbmc=   pa     cGE=      pa:ss cGE6c3M=
//   bob:pa:ss    Ym9iOnBhOnNz       pw     cHc=
//   carol:pw     Y2Fyb2w6cHc=       one    b25l      two   dHdv
//   dave:one     ZGF2ZTpvbmU=       dave:two ZGF2ZTp0d28=
//   alice        YWxpY2U=           :secret OnNlY3JldA==
//   0xFF ":x"    /zp4
struct AuthCase {
  std::string name;
  // The whole field value, scheme included; an empty string stands for a request without the
  // field.
  std::string authorization;
  // The text of the file, or nullopt for one that could not be read; an empty string is a file
  // that was read and has no lines.
  std::optional<std::string> file;
  AuthOutcome expected;
};

// The first six bytes are dropped unexamined and the rest is decoded. "Basic" has five, so it is a
// first attempt, while "Basic " has six and is wrong. After "Bearer YWxp..." loses six bytes a
// space is left in front of the Base64, which spoils it. The password ends at its own first colon:
// bob:pa:ss is checked as "pa", which matches cGE= but not cGE6c3M=. The 0xFF user stands in the
// file with the Base64 of "x", so that row fails on its encoding and not for lack of a line.
TEST(Authentication, CheckAgainstFileText) {
  // Declared optional so that it can fill the file member as it is; the line holds the Base64 of
  // "secret".
  const std::optional<std::string> alice = "alice:c2VjcmV0\n";
  const AuthCase cases[] = {
      {"no Authorization", "", alice, AuthOutcome::first_attempt},
      {"five bytes", "Basic", alice, AuthOutcome::first_attempt},
      {"five bytes and no file", "Basic", std::nullopt, AuthOutcome::first_attempt},
      {"right", "Basic YWxpY2U6c2VjcmV0", alice, AuthOutcome::authorized},
      {"right without final LF", "Basic YWxpY2U6c2VjcmV0", "alice:c2VjcmV0",
       AuthOutcome::authorized},
      {"right on a later line", "Basic YWxpY2U6c2VjcmV0", "\nbob:cGE=\nalice:c2VjcmV0\n",
       AuthOutcome::authorized},
      {"wrong password", "Basic YWxpY2U6d3Jvbmc=", alice, AuthOutcome::wrong},
      {"unknown user", "Basic Y2Fyb2w6cHc=", alice, AuthOutcome::wrong},
      {"scheme bytes not examined", "XXXXX YWxpY2U6c2VjcmV0", alice, AuthOutcome::authorized},
      {"longer scheme shifts the Base64", "Bearer YWxpY2U6c2VjcmV0", alice, AuthOutcome::wrong},
      {"password cut at its colon", "Basic Ym9iOnBhOnNz", "bob:cGE=\n", AuthOutcome::authorized},
      {"whole password with colon never matches", "Basic Ym9iOnBhOnNz", "bob:cGE6c3M=\n",
       AuthOutcome::wrong},
      {"CR LF line never matches", "Basic Y2Fyb2w6cHc=", "carol:cHc=\r\n", AuthOutcome::wrong},
      {"LF line matches", "Basic Y2Fyb2w6cHc=", "carol:cHc=\n", AuthOutcome::authorized},
      {"user on two lines, first", "Basic ZGF2ZTpvbmU=", "dave:b25l\ndave:dHdv\n",
       AuthOutcome::authorized},
      {"user on two lines, second", "Basic ZGF2ZTp0d28=", "dave:b25l\ndave:dHdv\n",
       AuthOutcome::authorized},
      {"line with two colons", "Basic YWxpY2U6c2VjcmV0", "alice:c2VjcmV0:x\n", AuthOutcome::wrong},
      {"spaces are part of the fields", "Basic YWxpY2U6c2VjcmV0", "alice: c2VjcmV0\n",
       AuthOutcome::wrong},
      {"file holds the plain password", "Basic YWxpY2U6c2VjcmV0", "alice:secret\n",
       AuthOutcome::wrong},
      {"user compared case-sensitively", "Basic YWxpY2U6c2VjcmV0", "Alice:c2VjcmV0\n",
       AuthOutcome::wrong},
      {"empty user", "Basic OnNlY3JldA==", ":c2VjcmV0\n", AuthOutcome::authorized},
      {"no colon in the credentials", "Basic YWxpY2U=", "alice:\n", AuthOutcome::wrong},
      {"nothing after the scheme", "Basic ", alice, AuthOutcome::wrong},
      {"missing padding", "Basic YWxpY2U6d3Jvbmc", alice, AuthOutcome::wrong},
      {"extra padding", "Basic YWxpY2U6c2VjcmV0=", alice, AuthOutcome::wrong},
      {"not Base64", "Basic !!!!", alice, AuthOutcome::wrong},
      {"not UTF-8", "Basic /zp4", "\xff:eA==\n", AuthOutcome::wrong},
      {"unreadable file", "Basic YWxpY2U6c2VjcmV0", std::nullopt, AuthOutcome::wrong},
      {"empty file", "Basic YWxpY2U6c2VjcmV0", "", AuthOutcome::wrong},
  };
  for (const AuthCase& c : cases) {
    // Names the row in a failure message, since all rows share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_credentials(c.authorization, c.file), c.expected);
  }
}

// The texts are compared whole, so rewording a message means changing it here too.
TEST(Authentication, LogMessages) {
  EXPECT_EQ(auth_log_message(AuthOutcome::first_attempt),
            "User not authorized: First attempt, not asked for password/username");
  EXPECT_EQ(auth_log_message(AuthOutcome::authorized), "User authorized");
  EXPECT_EQ(auth_log_message(AuthOutcome::wrong), "User not authorized: Wrong password/username");
}

// This overload takes no cache, so a rewritten file counts at once. Nothing sets the file's times
// here: the second check must see bob's line even though it follows the write immediately.
TEST(Authentication, ReadsTheFileAnewOnEveryCheck) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:c2VjcmV0\n").string();
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file), AuthOutcome::authorized);
  dir.write("auth.txt", "bob:cGE=\n");
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file), AuthOutcome::wrong);
  EXPECT_EQ(authenticate("Basic Ym9iOnBh", file), AuthOutcome::authorized);
}

// A settled file is parsed once per version: later checks, right or wrong,
// neither open nor read it; a new version is read on the next check.
TEST(Authentication, AFileIsParsedOncePerVersion) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:c2VjcmV0\n").string();
  test::CountingFileSystem files;
  // Thirteen days before now, which makes the version settled; a change only 200 ms old, as in the
  // next test, does not.
  files.set_changed(test::utc_time(2026, 12, 1, 0, 0, 0));
  const TimePoint now = test::utc_time(2026, 12, 14, 0, 0, 0);
  AuthFileCache cache;
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file, cache, files, now),
            AuthOutcome::authorized);
  // Shows that the counter does see this file being read, without which the zeros below would
  // prove nothing.
  EXPECT_GT(files.reads(), 0);
  files.reset_counts();
  // One wrong pair and one right pair, because a refusal must not send the check back to the file
  // either.
  for (const std::string credentials : {"Basic YWxpY2U6d3Jvbmc=", "Basic YWxpY2U6c2VjcmV0"}) {
    authenticate(credentials, file, cache, files, now);
  }
  EXPECT_EQ(files.opens(), 0);
  EXPECT_EQ(files.reads(), 0);

  dir.write("auth.txt", "bob:cGE=\n");
  // The reported change time stays where set_changed put it, so the modification time is moved
  // explicitly to mark the rewritten file as a new version.
  test::set_mtime(file, 1'800'000'000);
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file, cache, files, now), AuthOutcome::wrong);
  EXPECT_EQ(authenticate("Basic Ym9iOnBh", file, cache, files, now), AuthOutcome::authorized);
}

// With a change this recent, a further write could leave the same times behind, so the cached
// parse is not relied on.
TEST(Authentication, AnUnsettledFileIsReadOnEveryCheck) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:c2VjcmV0\n").string();
  test::CountingFileSystem files;
  const TimePoint changed = test::utc_time(2026, 12, 14, 0, 0, 0);
  files.set_changed(changed);
  AuthFileCache cache;
  for (int check = 0; check < 3; ++check) {
    // Reset inside the loop, so that each pass has to show its own single open instead of a total
    // of three.
    files.reset_counts();
    EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file, cache, files, changed + 200ms),
              AuthOutcome::authorized);
    EXPECT_EQ(files.opens(), 1);
  }
}

// Running out of descriptors says nothing about the password. The credentials here are right, so
// answering wrong would turn away a valid user; the exception keeps this case apart from a file
// that is missing or unreadable.
TEST(Authentication, ShortageIsNotAnAnswer) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:c2VjcmV0\n").string();
  test::CountingFileSystem files;
  // EMFILE is the error of a process that has no file descriptors left.
  files.fail_open(file, EMFILE);
  AuthFileCache cache;
  EXPECT_THROW(authenticate("Basic YWxpY2U6c2VjcmV0", file, cache, files, system_now()),
               ResourceShortage);
  // The reader has to throw too: if it returned nullopt, check_credentials would turn that into
  // wrong.
  EXPECT_THROW(read_auth_file(file, files), ResourceShortage);
}

TEST(Authentication, FilesThatCannotBeRead) {
  const test::TempDir dir;
  const std::string good = dir.write("auth.txt", "alice:c2VjcmV0\n").string();
  // The first line alone would authorize alice. The Latin-1 bytes on the second line make the
  // whole file count as unreadable, not just their own line.
  const std::string not_utf8 = dir.write("latin1.txt", "alice:c2VjcmV0\n\xe9t\xe9\n").string();
  // Written for the sake of its parent, which gives the directory row something to open.
  dir.write("folder/x", "");
  const struct {
    std::string name;
    // A std::string, so that the last row keeps its embedded NUL. Passed on as a plain C string,
    // that path would end at the NUL and open the good file, giving authorized.
    std::string path;
    AuthOutcome expected;
  } cases[] = {
      {"readable", good, AuthOutcome::authorized},
      {"missing", (dir.path() / "missing.txt").string(), AuthOutcome::wrong},
      {"directory", (dir.path() / "folder").string(), AuthOutcome::wrong},
      {"not UTF-8", not_utf8, AuthOutcome::wrong},
      {"NUL cuts nothing", good + "\0.missing"s, AuthOutcome::wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", c.path), c.expected);
  }
}

// The length of the field is decided on before the file matters: the same missing path with full
// credentials would give wrong, as the table above shows.
TEST(Authentication, FirstAttemptDoesNotNeedTheFile) {
  EXPECT_EQ(authenticate("", "/nonexistent/auth.txt"), AuthOutcome::first_attempt);
  EXPECT_EQ(authenticate("Basic", "/nonexistent/auth.txt"), AuthOutcome::first_attempt);
}

// Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
// blocking open would hang the test instead of failing it.
TEST(Authentication, FifoIsNotWaitedOn) {
  const test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_auth_file(fifo), std::nullopt);
}

TEST(Authentication, ReadsWholeFile) {
  const test::TempDir dir;
  // With the 16 bytes added below the text is 10016 bytes long, and alice's entry is at the very
  // end, where a read that stopped early would lose it.
  std::string text(10000, 'a');
  text += "\nalice:c2VjcmV0\n";
  const std::string file = dir.write("auth.txt", text).string();
  EXPECT_EQ(read_auth_file(file), text);
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file), AuthOutcome::authorized);
}

// Crypt hashes of "secret": $5$ and $6$ made with `openssl passwd -5/-6 -salt
// saltsalt secret`, the bcrypt and yescrypt ones with Python's crypt module.
const std::string sha256_crypt = "$5$saltsalt$0IyaXrmV7.sGNS6tirgqHLqX/G.FBvgkYA.lpPdS5sA";
// The first 12 characters, $6$saltsalt$, are the method and salt; the parser test cuts there to
// insert a rounds field.
const std::string sha512_crypt =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
    "H91p5hVO1";
// 60 characters: 7 for method and cost, 22 of salt and 31 of digest.
const std::string bcrypt_2b = "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
// Differs from bcrypt_2b in the one letter of its prefix, so both have the same length and accept
// the same password.
const std::string bcrypt_2y = "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
const std::string yescrypt = "$y$j9T$abcdefghijklmnop$3dL1LkYnZM.OVXuVdnnaKVDlLYT92dRwOzDZ5XiVCe.";

// A hash must be recomputed from the password, so sending the hash text itself fails. crypt takes
// a C string and would stop at a NUL, so "secret", NUL, "x" has to be refused separately. A user
// may have lines of both kinds, and a match on either one is enough: d3Jvbmc= is the Base64 of
// "wrong".
TEST(Authentication, CryptLinesAreCheckedWithCrypt) {
  const AuthCase cases[] = {
      {"SHA-256 crypt", "Basic YWxpY2U6c2VjcmV0", "alice:" + sha256_crypt + "\n",
       AuthOutcome::authorized},
      {"SHA-512 crypt", "Basic YWxpY2U6c2VjcmV0", "alice:" + sha512_crypt + "\n",
       AuthOutcome::authorized},
      {"bcrypt $2b$", "Basic YWxpY2U6c2VjcmV0", "alice:" + bcrypt_2b + "\n",
       AuthOutcome::authorized},
      {"bcrypt $2y$", "Basic YWxpY2U6c2VjcmV0", "alice:" + bcrypt_2y + "\n",
       AuthOutcome::authorized},
      {"yescrypt", "Basic YWxpY2U6c2VjcmV0", "alice:" + yescrypt + "\n", AuthOutcome::authorized},
      {"a wrong password", "Basic YWxpY2U6d3Jvbmc=", "alice:" + bcrypt_2b + "\n",
       AuthOutcome::wrong},
      {"another user's hash", "Basic Ym9iOnBh", "alice:" + sha512_crypt + "\n", AuthOutcome::wrong},
      {"the hash itself as password", "Basic " + base64_encode("alice:" + sha256_crypt),
       "alice:" + sha256_crypt + "\n", AuthOutcome::wrong},
      {"a NUL after the right password", "Basic " + base64_encode("alice:secret\0x"s),
       "alice:" + sha256_crypt + "\n", AuthOutcome::wrong},
      {"beside a Base64 line of the same user", "Basic YWxpY2U6c2VjcmV0",
       "alice:d3Jvbmc=\nalice:" + bcrypt_2y + "\n", AuthOutcome::authorized},
      {"a Base64 line still works beside a crypt one", "Basic YWxpY2U6d3Jvbmc=",
       "alice:d3Jvbmc=\nalice:" + bcrypt_2y + "\n", AuthOutcome::authorized},
      {"a line ending in CR never matches", "Basic YWxpY2U6c2VjcmV0",
       "alice:" + sha256_crypt + "\r\n", AuthOutcome::wrong},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_credentials(c.authorization, c.file), c.expected);
  }
}

TEST(Authentication, LinesThatCanNeverMatchAreNamed) {
  const std::string text =
      "alice:c2VjcmV0\n"                          // 1 Base64
      "bob:$1$saltsalt$9xy1btjgzLYfb7hivXtC//\n"  // 2 MD5 crypt
      "carol:" +
      bcrypt_2b.substr(0, 40) + "\n" +               // 3 truncated
      "dave:" + sha512_crypt.substr(0, 60) + "\n" +  // 4 truncated
      "# no colon, no entry\n"                       // 5
      "erin:" +
      std::string(max_auth_line_bytes, 'A') + "\n" +                          // 6 too long
      "frank:" + yescrypt + "\n" +                                            // 7 good
      "gina:$6$rounds=5000$saltsalt$" + sha512_crypt.substr(12) + "\n" +      // 8
      "hugo:$2b$4$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n" +  // 9
      "ivan:$y$j9T$$3dL1LkYnZM.OVXuVdnnaKVDlLYT92dRwOzDZ5XiVCe.\n";           // 10
  std::vector<AuthLineProblem> problems;
  const AuthUsers users = parse_auth_file(text, &problems);
  EXPECT_EQ(problems, (std::vector<AuthLineProblem>{
                          {2, "an unknown kind of hash"},
                          {3, "a malformed $2b$ hash (truncated?)"},
                          {4, "a malformed $6$ hash (truncated?)"},
                          {6, "longer than 8192 bytes"},
                          {9, "a malformed $2b$ hash (truncated?)"},
                          {10, "a malformed $y$ hash (truncated?)"},
                      }));
  std::vector<std::string> kept;
  for (const auto& entry : users) kept.push_back(entry.first);
  // Sorted so that the test does not depend on the order in which the users are iterated.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"alice", "frank", "gina"}));
}

// A correct pair checked against a crypt line is remembered for the file's
// version, under a digest; a wrong one never is, and a new version starts
// with none.
TEST(Authentication, CorrectCryptPairsAreRememberedPerVersion) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:" + bcrypt_2b + "\n").string();
  test::CountingFileSystem files;
  files.set_changed(test::utc_time(2026, 12, 1, 0, 0, 0));
  const TimePoint now = test::utc_time(2026, 12, 14, 0, 0, 0);
  AuthFileCache cache;
  // The s suffix keeps the NUL; without it the literal would end there and the digest would cover
  // just "alice". The NUL marks where the name ends, so that "ab" with "c" and "a" with "bc" give
  // different digests.
  const std::string right = sha256_hex("alice\0secret"s);
  const std::string wrong = sha256_hex("alice\0wrong"s);
  EXPECT_EQ(authenticate("Basic YWxpY2U6d3Jvbmc=", file, cache, files, now), AuthOutcome::wrong);
  EXPECT_EQ(authenticate("Basic YWxpY2U6c2VjcmV0", file, cache, files, now),
            AuthOutcome::authorized);
  // Same file state and same now as the checks above, so this yields the version whose verdicts
  // they filled.
  const AuthFileVersion first = cache.get_version(file, files, now);
  ASSERT_NE(first.verdicts, nullptr);
  EXPECT_TRUE(first.verdicts->holds(right, now + 1s));
  EXPECT_FALSE(first.verdicts->holds(wrong, now + 1s));

  dir.write("auth.txt", "alice:" + bcrypt_2y + "\n");
  // The two bcrypt lines are equally long, so the size cannot tell the versions apart; the new
  // modification time does.
  test::set_mtime(file, 1'800'000'000);
  const AuthFileVersion second = cache.get_version(file, files, now);
  ASSERT_NE(second.verdicts, nullptr);
  // The pair is still correct for the new hash, yet it has to be checked afresh.
  EXPECT_FALSE(second.verdicts->holds(right, now + 1s));
}

TEST(Authentication, VerdictsExpireAndStayBounded) {
  AuthVerdicts verdicts;
  const TimePoint now = test::utc_time(2026, 12, 14, 0, 0, 0);
  verdicts.remember("first", now);
  // The end of the lifetime is exclusive: one nanosecond before it the pair still holds, and at
  // the exact moment it no longer does.
  EXPECT_TRUE(verdicts.holds("first", now + auth_verdict_lifetime - 1ns));
  EXPECT_FALSE(verdicts.holds("first", now + auth_verdict_lifetime));
  EXPECT_FALSE(verdicts.holds("other", now));
  // Starts at 1, so it adds max_auth_verdicts - 1 pairs; with "first" the limit is reached but not
  // passed. Being remembered a second later, they also expire later than "first".
  for (std::size_t i = 1; i < max_auth_verdicts; ++i) {
    verdicts.remember("pair " + std::to_string(i), now + 1s);
  }
  verdicts.remember("last", now + 2s);
  // Asked at now, when "first" would still be within its lifetime, so the answer comes from its
  // removal and not from its expiry.
  EXPECT_FALSE(verdicts.holds("first", now)) << "the soonest to expire goes first";
  // Next in line to expire, and still there: making room for one pair costs one pair.
  EXPECT_TRUE(verdicts.holds("pair 1", now + 2s));
  EXPECT_TRUE(verdicts.holds("last", now + 2s));
}

// Lines that can never match are warned about once per version of the file,
// naming their numbers but nothing of their content.
TEST(Authentication, ProblemsAreWarnedOncePerVersion) {
  const test::TempDir dir;
  const std::string file = dir.write("auth.txt", "alice:$9$x\nbob:cGE=\n").string();
  test::CountingFileSystem files;
  const TimePoint changed = test::utc_time(2026, 12, 14, 0, 0, 0);
  files.set_changed(changed);
  AuthFileCache cache;
  // The warnings go to standard output, so capturing has to start before the first check.
  testing::internal::CaptureStdout();
  // Unsettled: the file is read on every check, yet warned about once.
  for (int check = 0; check < 3; ++check) {
    authenticate("Basic Ym9iOnBh", file, cache, files, changed + 200ms);
  }
  // Just as long as the old text and just as unmatchable, so a second warning can come only from
  // the file being a new version.
  dir.write("auth.txt", "alice:$9$y\nbob:cGE=\n");
  test::set_mtime(file, 1'800'000'000);
  authenticate("Basic Ym9iOnBh", file, cache, files, changed + 200ms);
  const std::string output = testing::internal::GetCapturedStdout();
  // Four checks over two versions give two warnings; bob's good line keeps working beside the bad
  // one and is not mentioned.
  EXPECT_EQ(test::occurrences(output, "Authentication file " + file +
                                          ": line 1 can never match: an unknown kind of hash"),
            2u);
  // Both bad values begin with $9$, so finding none of it shows that the log does not repeat them.
  EXPECT_EQ(test::occurrences(output, "$9$"), 0u);
}

}  // namespace
}  // namespace tolvar
