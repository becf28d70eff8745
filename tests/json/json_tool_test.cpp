// json_tool commands on files in a temporary folder.
#include "json_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace livekeep {
namespace {

// Each test gets its own folder, named from the run's random seed and the test name, so no two
// runs share files. TearDown deletes the folder with everything in it.
class JsonToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        ("json_tool_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The file is written in binary so bytes such as a BOM and UTF-8 text reach the disk unchanged.
  // Returns the full path to pass as a command argument.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  int run(const std::vector<std::string>& args) {
    // Both streams are emptied so each call's checks see only that command's output.
    out_.str("");
    err_.str("");
    return run_json_tool(args, out_, err_);
  }

  std::filesystem::path folder_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// get prints the value plus a newline, and a missing path prints only the newline with status 0.
// check prints the code and position and returns 1 on failure: the broken text has 9 characters
// and reports position 10. pretty uses CR LF and tabs, skips a leading UTF-8 BOM and leaves '/' in
// values unescaped.
TEST_F(JsonToolTest, Commands) {
  const std::string reply = write(
      "reply.json", R"({"data":{"room":{"owner":{"nickname":"主播"},"id":7345678901234567890}}})");
  const std::string broken = write("broken.json", R"({"a":[1,2)");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"get", reply, "data.room.owner.nickname"}, 0, "主播\n"},
      {{"get", reply, "data.room.id"}, 0, "7345678901234567890\n"},
      {{"get", reply, "data.nothing"}, 0, "\n"},
      {{"check", reply}, 0, "0 0\n"},
      {{"check", broken}, 1, "-5 10\n"},
      {{"pretty", write("small.json", R"({"a":[1,{"b":"x/y"}]})")},
       0,
       "{\r\n\t\"a\":[1,{\r\n\t\t\t\"b\":\"x/y\"\r\n\t\t}]\r\n}\n"},
      {{"pretty", write("bom.json", "\xEF\xBB\xBF{\"k\":1}")}, 0, "{\r\n\t\"k\":1\r\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(out_.str(), c.out);
  }
}

// No arguments, too few, too many, an unknown command or an unreadable file all give status 2, a
// message on the error stream and nothing on standard output.
TEST_F(JsonToolTest, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"get"},
      {"get", "x"},
      {"frob", "x"},
      {"check", "a", "b"},
      {"check", (folder_ / "missing.json").string()}};
  for (const auto& args : bad) {
    EXPECT_EQ(run(args), 2);
    EXPECT_FALSE(err_.str().empty());
    EXPECT_TRUE(out_.str().empty());
  }
}

}  // namespace
}  // namespace livekeep
