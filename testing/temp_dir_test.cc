/*
 * Checks that a TempDir starts empty under the system's temporary directory, stores content under
 * the names given, and is gone once its scope ends.
 */
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tq::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshFilesAndGoneAtTheEnd) {
  struct Case {
    std::string prefix;
    std::string name;  // written inside the directory
    std::string content;
  } cases[] = {
      {"tq-test", "plain", "text"},
      {"tq-other", "nested/deeper/file", ""},
      {"tq-test", ".aws/config", "[default]\nregion = eu-west-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    {
      // path is declared outside this inner scope, so the check after it can see what the
      // destructor left.
      TempDir dir(c.prefix);
      path = dir.Path();
      EXPECT_TRUE(fs::is_directory(path));
      EXPECT_TRUE(fs::is_empty(path));
      EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), fs::temp_directory_path()));
      EXPECT_EQ(fs::path(path).filename().string().rfind(c.prefix + "-", 0), 0u);
      EXPECT_EQ(dir.File(c.name), path + "/" + c.name);
      EXPECT_EQ(dir.Write(c.name, c.content), dir.File(c.name));
      std::stringstream read;
      read << std::ifstream(dir.File(c.name)).rdbuf();
      EXPECT_EQ(read.str(), c.content);
      // Made with the same prefix while the first still exists, so only the generated suffix can
      // tell the two apart.
      TempDir other(c.prefix);
      EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
  }
}

}  // namespace
}  // namespace tq::testing
