/*
 * Tests ConfigFile, which keeps config.json in a home folder: it loads recording settings and
 * streamer rows from the file and writes them back in a fixed CR LF, TAB-indented UTF-8 layout,
 * while the settings and rows stay GBK in memory. load_config hands each row to an adder callback
 * and reports counts and read failures in a ConfigLoad. save_config asks a callback for the rows
 * at the moment it writes and reports the outcome in a ConfigSave. The same ConfigFile object
 * carries state from load to save: once a load finds the file unreadable, a later save either
 * first copies it to config.json.bak, once, or leaves it untouched. Further tests cover concurrent
 * saves, members the program does not manage, and the file's permissions.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "json/json_document.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using livekeep::test::TempDir;
namespace fs = std::filesystem;

// The five fields in the order the file keeps them (the struct orders them
// differently).
StreamerProfile profile(std::string nickname, std::string account, std::string userid,
                        std::string sec_uid, std::string avatar) {
  StreamerProfile p;
  p.nickname = std::move(nickname);
  p.account = std::move(account);
  p.userid = std::move(userid);
  p.sec_uid = std::move(sec_uid);
  p.avatar = std::move(avatar);
  return p;
}

// Stands in for the streamer table: keeps rows in order and drops a repeated
// userid, as the table does.
class FakeTable {
 public:
  // Returns false for a userid already seen and keeps the first row; load_config's rows_added
  // counts only the true returns, which is how tests tell it apart from rows_stored.
  bool add(const StreamerProfile& row) {
    if (!userids_.insert(row.userid).second) return false;
    rows.push_back(row);
    return true;
  }
  // The callback captures this, so the table must outlive every load_config call that uses it.
  std::function<bool(const StreamerProfile&)> adder() {
    return [this](const StreamerProfile& row) { return add(row); };
  }
  // The rows are copied when the callback runs, not when it is made, so a save sees rows added
  // after snapshot() was called.
  std::function<std::vector<StreamerProfile>()> snapshot() const {
    return [this] { return rows; };
  }

  std::vector<StreamerProfile> rows;

 private:
  // Every userid add has accepted, including the empty one, so a second row with an empty userid
  // is also dropped.
  std::set<std::string> userids_;
};

// Takes the file as raw bytes with no line-end translation; a file that cannot be opened reads as
// an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes exactly the given bytes, so a test controls every byte on disk, including a byte-order
// mark and CR LF pairs.
void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names in the folder, sorted: shows any temporary file a save left behind.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Sorting makes the result independent of directory order, so it can be compared with a fixed
  // vector.
  std::sort(names.begin(), names.end());
  return names;
}

// Settings that differ from anything a test file holds, so a load that fails
// to set them shows.
void preset(RecordingSettings& settings) {
  settings.set_save_folder("/before/load");
  settings.set_definition(kDefinitionStandard);
}

// Changes the working directory for the whole process while it lives. The destructor ignores a
// failure to go back, so it never throws.
class CurrentDirectoryGuard {
 public:
  explicit CurrentDirectoryGuard(const std::string& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentDirectoryGuard() {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  fs::path saved_;
};

// Built once and shared by all tests. The first row has a GBK nickname and a 19-digit userid kept
// as text. The second holds a quote and a backslash, which must be escaped, and three empty
// fields.
const std::vector<StreamerProfile>& two_rows() {
  static const std::vector<StreamerProfile> rows = {
      profile(utf8_to_gbk("小明"), "xm_01", "1234567890123456789", "sec-abc_DEF",
              "https://img.example.test/avatar/100x100/a.jpeg"),
      profile(R"(say "hi" \ now)", "q", "42", "", ""),
  };
  return rows;
}

TEST(ConfigFile, BackupNoticeIsTheGbkForm) {
  // The notice is kept in GBK, so it is compared with the GBK conversion of UTF-8 source text.
  EXPECT_EQ(kConfigBackupNotice, utf8_to_gbk("config.json 无法读取，已保存为 config.json.bak"));
}

// A trailing slash on the home folder adds no second slash, and "/" as home gives "/config.json"
// rather than "//config.json".
TEST(ConfigFile, PathsLieInTheHomeFolder) {
  struct Case {
    std::string home;
    std::string config;
    std::string backup;
  };
  const Case cases[] = {
      {"/srv/keep", "/srv/keep/config.json", "/srv/keep/config.json.bak"},
      {"/srv/keep/", "/srv/keep/config.json", "/srv/keep/config.json.bak"},
      {"/", "/config.json", "/config.json.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    const ConfigFile file(c.home);
    EXPECT_EQ(file.path(), c.config);
    EXPECT_EQ(file.backup_path(), c.backup);
  }
}

// The saved bytes have CR LF line ends, TAB indents and no newline after the last brace. The GBK
// settings come out as UTF-8, and without rows there is no "user" member at all. config_text must
// yield the same bytes without touching the disk.
TEST(ConfigFile, SavedFileHasTheExactLayout) {
  struct Case {
    const char* name;
    std::string save_folder;  // GBK
    std::string definition;   // GBK
    std::vector<StreamerProfile> rows;
    std::string expected;  // UTF-8
  };
  const Case cases[] = {
      {"two rows", utf8_to_gbk("/home/me/录像"), std::string(kDefinitionSuperHigh), two_rows(),
       "{\r\n"
       "\t\"config\":{\r\n"
       "\t\t\"save\":\"/home/me/录像\",\r\n"
       "\t\t\"definition\":\"超清\"\r\n"
       "\t},\r\n"
       "\t\"user\":[{\r\n"
       "\t\t\t\"nickname\":\"小明\",\r\n"
       "\t\t\t\"account\":\"xm_01\",\r\n"
       "\t\t\t\"userid\":\"1234567890123456789\",\r\n"
       "\t\t\t\"sec_uid\":\"sec-abc_DEF\",\r\n"
       "\t\t\t\"avatar\":\"https://img.example.test/avatar/100x100/a.jpeg\"\r\n"
       "\t\t},{\r\n"
       "\t\t\t\"nickname\":\"say \\\"hi\\\" \\\\ now\",\r\n"
       "\t\t\t\"account\":\"q\",\r\n"
       "\t\t\t\"userid\":\"42\",\r\n"
       "\t\t\t\"sec_uid\":\"\",\r\n"
       "\t\t\t\"avatar\":\"\"\r\n"
       "\t\t}]\r\n"
       "}"},
      {"no rows: no user member",
       "/rec",
       std::string(kDefinitionBluRay),
       {},
       "{\r\n"
       "\t\"config\":{\r\n"
       "\t\t\"save\":\"/rec\",\r\n"
       "\t\t\"definition\":\"蓝光\"\r\n"
       "\t}\r\n"
       "}"},
      {"empty settings",
       "",
       "",
       {},
       "{\r\n"
       "\t\"config\":{\r\n"
       "\t\t\"save\":\"\",\r\n"
       "\t\t\"definition\":\"\"\r\n"
       "\t}\r\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ConfigFile file(home.path());
    RecordingSettings settings;
    settings.set_save_folder(c.save_folder);
    settings.set_definition(c.definition);
    const ConfigSave saved = file.save_config(settings, [&] { return c.rows; });
    EXPECT_TRUE(saved.written);
    // No earlier load found an unreadable file, so there is nothing to back up.
    EXPECT_FALSE(saved.backup_made);
    EXPECT_EQ(read_bytes(home / "config.json"), c.expected);
    EXPECT_EQ(ConfigFile::config_text(c.save_folder, c.definition, c.rows), c.expected);
    // Only config.json is left, so the save leaves no temporary file behind.
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
  }
}

TEST(ConfigFile, SavedRowsLoadBackInOrder) {
  TempDir home;
  std::vector<StreamerProfile> rows = two_rows();
  // The third row adds a TAB, a CR LF pair, slashes and a backslash to the round trip.
  rows.push_back(profile("tab\there", "line\r\nbreak", "7", "s/e/c", "a\\b"));
  RecordingSettings saved_settings;
  saved_settings.set_save_folder(utf8_to_gbk("/home/me/录像"));
  saved_settings.set_definition(kDefinitionHigh);
  ASSERT_TRUE(ConfigFile(home.path()).save_config(saved_settings, [&] { return rows; }).written);

  RecordingSettings settings;
  preset(settings);
  FakeTable table;
  // A second ConfigFile object, so only what is on disk can carry the rows over.
  const ConfigLoad load = ConfigFile(home.path()).load_config(settings, table.adder());
  EXPECT_TRUE(load.found);
  EXPECT_FALSE(load.unreadable);
  // rows_stored counts the file's "user" entries; rows_added counts the entries the adder
  // accepted.
  EXPECT_EQ(load.rows_stored, 3);
  EXPECT_EQ(load.rows_added, 3);
  EXPECT_EQ(table.rows, rows);
  EXPECT_EQ(settings.save_folder(), saved_settings.save_folder());
  EXPECT_EQ(settings.definition(), kDefinitionHigh);
}

TEST(ConfigFile, LoadsHandEditedFiles) {
  struct Case {
    const char* name;
    std::string file;  // UTF-8 bytes on disk
    bool unreadable;
    int rows_stored;
    std::vector<StreamerProfile> rows;  // what the table took
    std::string save_folder;            // GBK
    std::string definition;             // GBK
  };
  // The definition here is UTF-8 in the file. A case expects kDefinitionBluRay, the GBK form,
  // which shows that loading converts it.
  const std::string settings_json = R"("config":{"save":"/r","definition":"蓝光"})";
  // A numeric userid 123 loads as the text "123". A character GBK cannot hold becomes "?". An
  // empty, blank or byte-order-mark-only file counts as readable with zero rows. Invalid JSON, or
  // a root that is not an object, counts as unreadable.
  const Case cases[] = {
      {"userid written as a number",
       "{" + settings_json + R"(,"user":[{"nickname":"n","userid":123}]})",
       false,
       1,
       {profile("n", "", "123", "", "")},
       "/r",
       std::string(kDefinitionBluRay)},
      {"repeated userid loads once",
       "{" + settings_json +
           R"(,"user":[{"nickname":"a","userid":"9"},{"nickname":"b","userid":"9"},)"
           R"({"nickname":"c","userid":"8"}]})",
       false,
       3,
       {profile("a", "", "9", "", ""), profile("c", "", "8", "", "")},
       "/r",
       std::string(kDefinitionBluRay)},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF{" + settings_json + R"(,"user":[{"userid":"1"}]})",
       false,
       1,
       {profile("", "", "1", "", "")},
       "/r",
       std::string(kDefinitionBluRay)},
      {"missing settings members become empty",
       R"({"user":[{"account":"acc","avatar":"x/y"}]})",
       false,
       1,
       {profile("", "acc", "", "", "x/y")},
       "",
       ""},
      {"character outside the code page",
       "{" + settings_json + R"(,"user":[{"nickname":"xกy"}]})",
       false,
       1,
       {profile("x?y", "", "", "", "")},
       "/r",
       std::string(kDefinitionBluRay)},
      {"empty file", "", false, 0, {}, "", ""},
      {"whitespace only", " \r\n\t\r\n  ", false, 0, {}, "", ""},
      {"byte-order mark and a blank line", "\xEF\xBB\xBF\r\n", false, 0, {}, "", ""},
      {"invalid JSON", "{" + settings_json + R"(,"user":[{"userid":"1"})", true, 0, {}, "", ""},
      {"array root", "[{" + settings_json + "}]", true, 0, {}, "", ""},
      {"string root", R"("just text")", true, 0, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_bytes(home / "config.json", c.file);
    RecordingSettings settings;
    preset(settings);
    FakeTable table;
    const ConfigLoad load = ConfigFile(home.path()).load_config(settings, table.adder());
    EXPECT_TRUE(load.found);
    EXPECT_EQ(load.unreadable, c.unreadable);
    EXPECT_EQ(load.rows_stored, c.rows_stored);
    EXPECT_EQ(load.rows_added, static_cast<int>(c.rows.size()));
    EXPECT_EQ(table.rows, c.rows);
    // Every case here, even an empty or unreadable file, replaces the preset folder with the
    // file's value or with empty text. Only a missing file, tested next, leaves the preset as it
    // was.
    EXPECT_EQ(settings.save_folder(), c.save_folder);
    EXPECT_EQ(settings.definition(), c.definition);
  }
}

// Without config.json, load reports not found, never calls the adder, keeps the preset settings
// and creates nothing. The first save then writes a fresh file with no backup.
TEST(ConfigFile, WithoutAFileNothingChanges) {
  TempDir home;
  RecordingSettings settings;
  preset(settings);
  ConfigFile file(home.path());
  int calls = 0;
  const ConfigLoad load = file.load_config(settings, [&](const StreamerProfile&) {
    ++calls;
    return true;
  });
  EXPECT_FALSE(load.found);
  EXPECT_FALSE(load.unreadable);
  EXPECT_EQ(load.rows_stored, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(settings.save_folder(), "/before/load");
  EXPECT_EQ(settings.definition(), kDefinitionStandard);
  EXPECT_TRUE(entries(home.path()).empty());

  const ConfigSave saved = file.save_config(settings, [] { return two_rows(); });
  EXPECT_TRUE(saved.written);
  EXPECT_FALSE(saved.backup_made);
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
}

// The first save copies only a file the load called unreadable to config.json.bak. An empty, blank
// or byte-order-mark-only file is simply overwritten, since it held nothing to lose.
TEST(ConfigFile, OnlyAnUnreadableFileIsKeptAsBackup) {
  struct Case {
    const char* name;
    std::string file;
    bool kept;
  };
  const Case cases[] = {
      {"invalid JSON", "{\"config\":{\"save\":\"/r\"", true},
      {"array root", R"([{"config":{"save":"/r"}}])", true},
      {"invalid bytes after a byte-order mark", "\xEF\xBB\xBF\xFF\xFE{{", true},
      {"empty file", "", false},
      {"whitespace only", "\r\n \t", false},
      {"byte-order mark alone", "\xEF\xBB\xBF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_bytes(home / "config.json", c.file);
    ConfigFile file(home.path());
    RecordingSettings settings;
    FakeTable table;
    EXPECT_EQ(file.load_config(settings, table.adder()).unreadable, c.kept);

    settings.set_save_folder("/new");
    settings.set_definition(kDefinitionBluRay);
    const std::vector<StreamerProfile> rows = two_rows();
    const ConfigSave first = file.save_config(settings, [&] { return rows; });
    EXPECT_TRUE(first.written);
    EXPECT_EQ(first.backup_made, c.kept);
    const std::string expected = ConfigFile::config_text("/new", kDefinitionBluRay, rows);
    EXPECT_EQ(read_bytes(home / "config.json"), expected);
    if (!c.kept) {
      EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
      continue;
    }
    // The backup holds the original bytes exactly, not a reformatted version.
    EXPECT_EQ(read_bytes(home / "config.json.bak"), c.file);
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"config.json", "config.json.bak"}));

    // The copy is made once: a later save leaves whatever the .bak holds.
    write_bytes(home / "config.json.bak", "user's own edit");
    // backup_made is false on this save because the copy has already been made.
    const ConfigSave second = file.save_config(settings, [&] { return rows; });
    EXPECT_TRUE(second.written);
    EXPECT_FALSE(second.backup_made);
    EXPECT_EQ(read_bytes(home / "config.json.bak"), "user's own edit");
    EXPECT_EQ(read_bytes(home / "config.json"), expected);
  }
}

TEST(ConfigFile, AFailedBackupLeavesTheFileAloneAndIsRetried) {
  TempDir home;
  const std::string broken = "{\"config\":{\"save\":\"/mine\",";
  write_bytes(home / "config.json", broken);
  ConfigFile file(home.path());
  RecordingSettings settings;
  FakeTable table;
  ASSERT_TRUE(file.load_config(settings, table.adder()).unreadable);

  // A folder named config.json.bak makes the backup copy fail.
  fs::create_directory(home / "config.json.bak");
  const ConfigSave blocked = file.save_config(settings, table.snapshot());
  // When the backup cannot be made, save_config writes nothing, so the unreadable content is not
  // lost.
  EXPECT_FALSE(blocked.written);
  EXPECT_FALSE(blocked.backup_made);
  EXPECT_EQ(read_bytes(home / "config.json"), broken);
  EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"config.json", "config.json.bak"}));

  fs::remove(home / "config.json.bak");
  // Once the obstacle is gone, the next save tries the backup again and then writes.
  const ConfigSave retried = file.save_config(settings, table.snapshot());
  EXPECT_TRUE(retried.written);
  EXPECT_TRUE(retried.backup_made);
  EXPECT_EQ(read_bytes(home / "config.json.bak"), broken);
  // The unreadable load cleared the settings and added no rows, so the file holds only empty
  // settings.
  EXPECT_EQ(read_bytes(home / "config.json"), ConfigFile::config_text("", "", {}));
}

// Loads a config.json that exists but cannot be read, saves, and expects the
// save to have left it in place.
void expect_unreadable_config_kept(const TempDir& home) {
  ConfigFile file(home.path());
  RecordingSettings settings;
  preset(settings);
  FakeTable table;
  const ConfigLoad load = file.load_config(settings, table.adder());
  EXPECT_TRUE(load.found);
  EXPECT_TRUE(load.unreadable);
  // An unreadable load still clears the preset settings.
  EXPECT_EQ(settings.save_folder(), "");
  EXPECT_EQ(settings.definition(), "");

  // Two attempts show that the refusal lasts across saves rather than happening once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ConfigSave saved = file.save_config(settings, [] { return two_rows(); });
    EXPECT_FALSE(saved.written);
    EXPECT_FALSE(saved.backup_made);
  }
  // No config.json.bak appears, since a file that cannot be read cannot be copied.
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigFile, AConfigFolderIsNeverReplaced) {
  TempDir home;
  fs::create_directory(home / "config.json");
  write_bytes(home / "config.json/inside", "x");
  expect_unreadable_config_kept(home);
  EXPECT_TRUE(fs::is_directory(home / "config.json"));
  EXPECT_EQ(read_bytes(home / "config.json/inside"), "x");
}

TEST(ConfigFile, AConfigWithoutReadPermissionIsNeverReplaced) {
  // The superuser ignores permission bits, so the file would be readable and the test would not
  // hold.
  if (::geteuid() == 0) GTEST_SKIP() << "read permission does not bind the superuser";
  TempDir home;
  write_bytes(home / "config.json", "{}");
  // Write-only for the owner: opening the file for reading fails.
  fs::permissions(home / "config.json", fs::perms::owner_write);
  expect_unreadable_config_kept(home);
  // Read permission comes back so read_bytes can check that the contents are unchanged.
  fs::permissions(home / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_bytes(home / "config.json"), "{}");
}

// Four threads save 20 times each, 80 saves in all. Each save's row callback numbers its snapshot
// n from 1 to 80 and checks that the file then holds n-1 users. This holds only if saves,
// including their callbacks, run one at a time in order.
TEST(ConfigFile, ConcurrentSavesEndWithTheLastSnapshot) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 20;
  constexpr int kSaves = kThreads * kSavesEach;
  const auto rows_of = [](int n) {
    std::vector<StreamerProfile> rows;
    for (int i = 0; i < n; ++i)
      rows.push_back(profile("n" + std::to_string(i), "a", std::to_string(i), "s", "http://h/p"));
    return rows;
  };

  TempDir home;
  ConfigFile file(home.path());
  RecordingSettings settings;
  settings.set_save_folder("/rec");
  settings.set_definition(kDefinitionBluRay);
  // Saves run one at a time, so whenever a save asks for its rows the file
  // must hold the snapshot of the save just before it.
  const auto rows_in_file = [&] {
    JsonDocument doc;
    doc.parse_utf8(read_bytes(home / "config.json"));
    // Before the first save no file exists, and the expected count is 0.
    return doc.count("user");
  };
  std::atomic<int> snapshots{0};
  std::atomic<int> out_of_turn{0};
  std::atomic<int> failed{0};
  const auto next_snapshot = [&] {
    // The atomic increment gives every snapshot a distinct n even across threads.
    const int n = ++snapshots;
    if (rows_in_file() != n - 1) ++out_of_turn;
    return rows_of(n);
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int s = 0; s < kSavesEach; ++s) {
          const ConfigSave saved = file.save_config(settings, next_snapshot);
          if (!saved.written) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(out_of_turn, 0);
  // Fewer than 80 snapshots would make the comparison with rows_of(kSaves) meaningless, so the
  // test stops here.
  ASSERT_EQ(snapshots, kSaves);
  const std::string text = read_bytes(home / "config.json");
  EXPECT_EQ(text, ConfigFile::config_text("/rec", kDefinitionBluRay, rows_of(kSaves)));
  JsonDocument doc;
  EXPECT_TRUE(doc.parse_utf8(text));
  EXPECT_EQ(doc.count("user"), kSaves);
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"config.json"});
}

// config.json is resolved against the home folder given to the constructor, never the working
// directory. The decoy there is neither read nor written.
TEST(ConfigFile, TheCurrentDirectoryPlaysNoPart) {
  TempDir home;
  TempDir elsewhere;
  const std::string decoy =
      ConfigFile::config_text("/decoy", "", {profile("d", "", "666", "", "")});
  write_bytes(elsewhere / "config.json", decoy);
  const std::vector<StreamerProfile> stored = {profile("h", "", "1", "", "")};
  write_bytes(home / "config.json", ConfigFile::config_text("/home", "", stored));

  CurrentDirectoryGuard in(elsewhere.path());
  ConfigFile file(home.path());
  RecordingSettings settings;
  FakeTable table;
  file.load_config(settings, table.adder());
  EXPECT_EQ(table.rows, stored);
  EXPECT_EQ(settings.save_folder(), "/home");

  // A row added after the load shows up in the next save through the snapshot callback.
  table.add(profile("new", "", "2", "", ""));
  ASSERT_TRUE(file.save_config(settings, table.snapshot()).written);
  EXPECT_EQ(read_bytes(home / "config.json"), ConfigFile::config_text("/home", "", table.rows));
  EXPECT_EQ(read_bytes(elsewhere / "config.json"), decoy);
  EXPECT_EQ(entries(elsewhere.path()), std::vector<std::string>{"config.json"});
}

// The home folder is passed as GBK, but the folder on disk has the UTF-8 name. The save landing in
// that folder shows the constructor converts the path back to UTF-8.
TEST(ConfigFile, AChineseHomeFolderIsTheUtf8FolderOnDisk) {
  TempDir dir;
  const std::string home_on_disk = dir / "主播记录";
  fs::create_directory(home_on_disk);
  ConfigFile file(utf8_to_gbk(home_on_disk));
  RecordingSettings settings;
  settings.set_save_folder(utf8_to_gbk(home_on_disk + "/download"));
  ASSERT_TRUE(file.save_config(settings, [] { return two_rows(); }).written);
  EXPECT_EQ(entries(home_on_disk), std::vector<std::string>{"config.json"});

  RecordingSettings loaded;
  FakeTable table;
  const ConfigLoad load = ConfigFile(utf8_to_gbk(home_on_disk)).load_config(loaded, table.adder());
  EXPECT_TRUE(load.found);
  EXPECT_EQ(table.rows, two_rows());
  EXPECT_EQ(loaded.save_folder(), settings.save_folder());
}

// A hand-edited nickname may hold any control byte: the file stays valid
// JSON for other tools, and the program reads back exactly what it wrote.
TEST(ConfigFile, ControlCharactersAreEscapedAndReadBackUnchanged) {
  TempDir home;
  // A lone LF reads back as CR LF by the reader's own rule, so line ends
  // come as pairs here.
  std::string odd = "a";
  // Adds every byte from 0x01 to 0x1F in order, with LF written as a CR LF pair.
  for (char c = 1; c < 0x20; ++c) odd += c == '\n' ? std::string("\r\n") : std::string(1, c);
  odd += "\x7F" "z";
  const std::vector<StreamerProfile> rows = {profile(odd, "acc\x1B", "1", "s\x01", "")};
  RecordingSettings settings;
  ASSERT_TRUE(ConfigFile(home.path()).save_config(settings, [&] { return rows; }).written);

  const std::string text = read_bytes(home / "config.json");
  // Only the layout's own TABs and line ends stay raw.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Any byte below 0x20 must be a TAB, CR or LF, which the layout itself uses, and DEL must
    // never appear raw.
    EXPECT_TRUE(byte >= 0x20 ? byte != 0x7F : (c == '\t' || c == '\r' || c == '\n')) << int(byte);
  }
  EXPECT_NE(text.find("\\u001B"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u007F"), std::string::npos) << text;

  FakeTable table;
  RecordingSettings loaded;
  ConfigFile(home.path()).load_config(loaded, table.adder());
  EXPECT_EQ(table.rows, rows);
}

// With userids 1, 2, 1, 1 the table accepts two of four, so the notice reports 4 - 2 = 2 ignored
// rows. Equal counts give empty text.
TEST(ConfigFile, DroppedDuplicateRowsAreToldOnce) {
  TempDir home;
  write_bytes(home / "config.json",
              R"({"user":[{"userid":"1"},{"userid":"2"},{"userid":"1"},{"userid":"1"}]})");
  RecordingSettings settings;
  FakeTable table;
  const ConfigLoad load = ConfigFile(home.path()).load_config(settings, table.adder());
  EXPECT_EQ(load.rows_stored, 4);
  EXPECT_EQ(load.rows_added, 2);
  EXPECT_EQ(gbk_to_utf8(duplicate_rows_notice(load)), "config.json 中有 2 个重复的主播，已忽略");
  ConfigLoad clean;
  clean.rows_stored = clean.rows_added = 3;
  EXPECT_EQ(duplicate_rows_notice(clean), "");
}

TEST(ConfigFile, AFailedSaveSaysWhyOncePerCause) {
  TempDir home;
  // A folder where the file belongs fails every save, as root too.
  fs::create_directory(home / "config.json");
  RecordingSettings settings;
  const ConfigSave failed = ConfigFile(home.path()).save_config(settings, [] { return two_rows(); });
  EXPECT_FALSE(failed.written);
  EXPECT_NE(failed.error, 0);

  auto save = [](bool written, int error) {
    ConfigSave s;
    s.written = written;
    s.error = error;
    return s;
  };
  // The notice remembers the last cause it reported. A repeat of that cause gives empty text, a
  // new cause is reported, and a successful save forgets the cause, so a later EACCES is reported
  // again.
  SaveFailureNotice notice;
  const struct {
    ConfigSave saved;
    const char* said;
  } steps[] = {
      {save(false, ENOSPC), "config.json 保存失败：磁盘已满"},
      {save(false, ENOSPC), ""},  // the same cause again
      {save(false, EACCES), "config.json 保存失败：权限不足"},
      {save(true, 0), ""},
      {save(false, EACCES), "config.json 保存失败：权限不足"},  // a new episode
  };
  for (const auto& step : steps) EXPECT_EQ(gbk_to_utf8(notice.notice_for(step.saved)), step.said);
}

TEST(ConfigFile, AFileThatCannotBeReadSaysWhy) {
  TempDir home;
  fs::create_directory(home / "config.json");
  RecordingSettings settings;
  FakeTable table;
  const ConfigLoad load = ConfigFile(home.path()).load_config(settings, table.adder());
  EXPECT_TRUE(load.unreadable);
  // read_error holds the errno of the failed read; the text shows the number, which is 21 for
  // EISDIR on Linux.
  EXPECT_EQ(load.read_error, EISDIR);
  EXPECT_EQ(gbk_to_utf8(config_read_failure_text(load)), "config.json 读取失败：系统错误 21");
  // A default ConfigLoad holds no read error, so there is no text.
  EXPECT_EQ(config_read_failure_text(ConfigLoad{}), "");
}

}  // namespace
}  // namespace livekeep

namespace livekeep {
namespace {

// The 0777 mask keeps only the nine permission bits.
unsigned permissions_of(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

// Members this program does not manage (the status API's key, webhooks, a
// user's own notes) survive every save; a file holding a secret is
// owner-only, from the save that writes it and from the load that finds it
// readable by others.
TEST(ConfigFile, KeepsOtherMembersAndHidesSecretsFromOtherUsers) {
  struct Case {
    const char* name;
    std::string extra;  // members after "user", as a user writes them
    std::string api_key;
    unsigned mode;
  };
  // An api_key or a webhooks member marks the file as holding a secret, so it must end up 0600;
  // otherwise it stays 0644.
  const Case cases[] = {
      {"nothing extra", "", "", 0644},
      {"a note", R"(,"note":{"by":"me","n":[1,2]})", "", 0644},
      {"a key", R"(,"api_key":"s3cret-钥匙")", "s3cret-钥匙", 0600},
      {"webhooks", R"(,"webhooks":[{"url":"https://example.invalid/h?token=x"}])", "", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string path = home / "config.json";
    { std::ofstream(path) << R"({"config":{"save":"/rec","definition":"超清"},"user":[]} )"; }
    std::string text = os::read_file(path).value_or("");
    // Erasing from the last '}' also drops the trailing space, so the extra members can be
    // appended inside the root object.
    text.erase(text.rfind('}'));
    ASSERT_TRUE(os::write_file_atomically(path, text + c.extra + "}"));
    ASSERT_EQ(permissions_of(path), 0644u);

    RecordingSettings settings;
    ConfigFile file(home.path());
    const ConfigLoad load = file.load_config(settings, [](const StreamerProfile&) { return true; });
    EXPECT_FALSE(load.unreadable);
    EXPECT_EQ(load.api_key, c.api_key);
    // The load itself narrows a readable-by-others file that holds a secret to owner-only.
    EXPECT_EQ(permissions_of(path), c.mode) << "at load";

    // A changed setting shows that the save rewrites the managed members while the extra ones
    // stay.
    settings.set_split_minutes(30);
    ASSERT_TRUE(file.save_config(settings, [] { return two_rows(); }).written);
    EXPECT_EQ(permissions_of(path), c.mode) << "after a save";
    JsonDocument saved;
    ASSERT_TRUE(saved.parse_utf8(os::read_file(path).value_or("")));
    EXPECT_EQ(saved.get_int("config.split_minutes"), 30);
    EXPECT_EQ(saved.count("user"), 2);
    JsonDocument expected;
    // The extra text starts with a comma, so a member x goes first to make it parse even when
    // empty. Removing x leaves only the extra members to compare.
    ASSERT_TRUE(expected.parse_utf8("{\"x\":0" + c.extra + "}"));
    expected.remove_member("", "x");
    std::vector<std::string> names;
    expected.member_names("", names);
    for (const std::string& name : names)
      EXPECT_EQ(saved.to_text(name), expected.to_text(name)) << name;
    // Read back by a fresh load, the key is the same.
    ConfigFile again(home.path());
    EXPECT_EQ(again.load_config(settings, [](const StreamerProfile&) { return true; }).api_key,
              c.api_key);
  }
}

// Webhooks are a setting: removing the last one removes the member, while a
// key the program does not manage stays, and so does the file's privacy.
TEST(ConfigFile, WebhooksFollowTheSettingsBesideAKeptKey) {
  TempDir home;
  const std::string path = home / "config.json";
  {
    std::ofstream(path) << R"({"config":{"save":"/rec"},"user":[],"api_key":"k",)"
                        << R"("webhooks":[{"url":"https://example.invalid/h"}]})";
  }
  RecordingSettings settings;
  ConfigFile file(home.path());
  file.load_config(settings, [](const StreamerProfile&) { return true; });
  ASSERT_EQ(settings.webhooks().size(), 1u);
  // The loaded webhook is removed and a new one added, so the save must write only the new one.
  ASSERT_TRUE(settings.remove_webhook("https://example.invalid/h"));
  settings.put_webhook({"https://example.invalid/new", {"part_closed"}});
  ASSERT_TRUE(file.save_config(settings, [] { return two_rows(); }).written);
  JsonDocument saved;
  ASSERT_TRUE(saved.parse_utf8(os::read_file(path).value_or("")));
  EXPECT_EQ(saved.count("webhooks"), 1);
  EXPECT_EQ(saved.get_text("webhooks[0].url"), "https://example.invalid/new");
  EXPECT_EQ(saved.get_text("api_key"), "k");

  // An empty webhook list removes the member entirely instead of writing an empty array. The
  // api_key stays, and with it the 0600 mode.
  settings.set_webhooks({});
  ASSERT_TRUE(file.save_config(settings, [] { return two_rows(); }).written);
  ASSERT_TRUE(saved.parse_utf8(os::read_file(path).value_or("")));
  EXPECT_EQ(saved.kind_of("webhooks"), kJsonNoNode);
  EXPECT_EQ(saved.get_text("api_key"), "k");
  EXPECT_EQ(permissions_of(path), 0600u);
}

}  // namespace
}  // namespace livekeep
