/*
 * Checks how two keys that name places on disk, "tag_store" and "compress_dir", are read and
 * refused. The first two tests pass text to parse_config_text and look at the value or message
 * that comes back. The other two write a real file into a temporary directory and go through
 * load_config_file, which also finds out whether the path can be written. A refused path arrives
 * as a ConfigError whose whole text is compared, so the wording is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/yaml_config.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// Both tables are required even when empty. Without them the error would be about "hosts" or "ssl"
// and would hide the key under test.
const std::string tables = "hosts: {}\nssl: {}\n";

// Without the key the path is "" and nothing is warned about. A relative path such as "state/tags"
// stays relative: it is not joined to the folder of the configuration.
TEST(TagStoreConfig, APathIsTakenAsWritten) {
  const struct {
    std::string lines;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"tag_store: /var/lib/tolvar/tags\n", "/var/lib/tolvar/tags"},
      {"tag_store: state/tags\n", "state/tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const Config config = parse_config_text(tables + c.lines, "config.yaml");
    EXPECT_EQ(config.tag_store, c.expected);
    EXPECT_EQ(config.warnings, std::vector<std::string>{});
  }
}

// An explicit empty text is refused, so an empty tag_store in a built configuration keeps one
// meaning: the key was not given.
TEST(TagStoreConfig, AValueThatIsNotAPathNamesTheKey) {
  const struct {
    std::string lines;
    std::string message;
  } cases[] = {
      {"tag_store: [a]\n", "config.yaml: \"tag_store\" must be a path, found a sequence"},
      {"tag_store: \"\"\n", "config.yaml: \"tag_store\" must be a path, found an empty string"},
      {"tag_store:\n", "config.yaml: \"tag_store\" must be a path, found null"},
      {"tag_store: 7\n", "config.yaml: \"tag_store\" must be a path, found an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    try {
      parse_config_text(tables + c.lines, "config.yaml");
      // Reached only when nothing was thrown. It does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Checked when the file is loaded, as the access log is: a store that could
// never be written is a mistake to hear of at once, not at the first stop.
TEST(TagStoreConfig, AStoreThatCannotBeWrittenIsFatal) {
  const test::TempDir dir;
  dir.write("a-file", "x");
  std::filesystem::create_directory(dir.path() / "a-directory");
  // Mode 0500 leaves the owner reading and searching but not writing, so creating "tags" in here
  // fails with "Permission denied".
  std::filesystem::create_directory(dir.path() / "read-only");
  ::chmod((dir.path() / "read-only").c_str(), 0500);
  const struct {
    std::string name;
    std::string path;
    std::string reason;  // empty: loaded
  } cases[] = {
      {"a store to come", (dir.path() / "tags").string(), ""},
      {"an existing store", (dir.path() / "a-file").string(), ""},
      {"missing directory", (dir.path() / "missing" / "tags").string(),
       "No such file or directory"},
      {"a file for a directory", (dir.path() / "a-file" / "tags").string(), "Not a directory"},
      {"a directory for a store", (dir.path() / "a-directory").string(), "Is a directory"},
      // Root may write anywhere, so only others see this one.
      {"a directory not writable", (dir.path() / "read-only" / "tags").string(),
       ::geteuid() == 0 ? "" : "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.write("site.yaml", tables + "tag_store: " + c.path + "\n");
    try {
      EXPECT_EQ(load_config_file(config.string()).tag_store, c.path);
      // A row with a reason must not get this far, and comparing the reason with "" makes it fail.
      // A row without one that throws fails in the handler, where the message has a reason to add.
      EXPECT_EQ(c.reason, "") << "loaded";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                config.string() + ": \"tag_store\" cannot be written: " + c.path + ": " + c.reason);
    }
  }
  // Nothing is created by the check.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tags"));
}

// The folder of compressed variants is checked the same way; it must exist,
// as a cache's folder is the operator's to place.
TEST(TagStoreConfig, AVariantFolderThatCannotBeWrittenIsFatal) {
  const test::TempDir dir;
  dir.write("a-file", "x");
  std::filesystem::create_directory(dir.path() / "variants");
  std::filesystem::create_directory(dir.path() / "read-only");
  ::chmod((dir.path() / "read-only").c_str(), 0500);
  // "a-file" is good as a store above but an error here, since this key needs a folder. Likewise a
  // missing last part is fatal here, while a store may still be created.
  const struct {
    std::string name;
    std::string path;
    std::string reason;  // empty: loaded
  } cases[] = {
      {"a folder", (dir.path() / "variants").string(), ""},
      {"missing", (dir.path() / "missing").string(), "No such file or directory"},
      {"a file", (dir.path() / "a-file").string(), "Not a directory"},
      {"not writable", (dir.path() / "read-only").string(),
       ::geteuid() == 0 ? "" : "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.write("site.yaml", tables + "compress_dir: " + c.path + "\n");
    try {
      EXPECT_EQ(load_config_file(config.string()).compress_dir, c.path);
      EXPECT_EQ(c.reason, "") << "loaded";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), config.string() + ": \"compress_dir\" cannot be written: " +
                                           c.path + ": " + c.reason);
    }
  }
}

}  // namespace
}  // namespace tolvar
